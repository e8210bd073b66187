#include "tamberline/LogThrottle.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using std::chrono::milliseconds;
using tamberline::details::LogThrottle;

// Events at the given times (ms) through one throttle: each written line as
// "<time>+<held back>", the others left out.
std::vector<std::string> linesOf(LogThrottle throttle, const std::vector<int>& times) {
    const LogThrottle::Clock::time_point start{std::chrono::hours(1)};
    std::vector<std::string> lines;
    for (const int at : times) {
        uint64_t heldBack = 99;
        if (throttle.admit(start + milliseconds(at), heldBack)) {
            lines.push_back(std::to_string(at) + "+" + std::to_string(heldBack));
        }
    }
    return lines;
}

TEST(LogThrottle, WritesTheFirstLinesOfEachIntervalAndCountsTheRestOnTheNext) {
    struct Case {
        const char* what;
        uint32_t burst;
        std::vector<int> times;
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases = {
        {"one a second, the next counting the held back",
         1,
         {0, 10, 20, 999, 1000, 1500, 2600},
         {"0+0", "1000+3", "2600+1"}},
        {"a burst of three, then held back until the interval ends",
         3,
         {0, 1, 2, 3, 4, 1000, 1001, 1002, 1003},
         {"0+0", "1+0", "2+0", "1000+2", "1001+0", "1002+0"}},
        {"quiet events are all written", 1, {0, 1000, 2000}, {"0+0", "1000+0", "2000+0"}},
        {"a burst of zero is a burst of one", 0, {0, 1}, {"0+0"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(linesOf(LogThrottle(c.burst, std::chrono::seconds(1)), c.times), c.lines)
            << c.what;
    }
}

}  // namespace
