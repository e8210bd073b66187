// verify's comparison: where two replies first differ, and what --ignore leaves out.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "RecordingVerifier.h"

namespace {

using nlohmann::json;
using tamberline::verify::firstDifference;
using tamberline::verify::withoutIgnored;

TEST(VerifyComparison, FirstDifferenceNamesThePathAndBothSides) {
    struct Case {
        const char* what;
        json recorded;
        json now;
        std::optional<std::string> path;  // nullopt: equal
        std::optional<json> recordedSide;
        std::optional<json> newSide;
    };
    const std::vector<Case> cases = {
        {"equal, integer against float", {{"a", 1}}, {{"a", 1.0}}, std::nullopt, {}, {}},
        {"scalar at the top", 1, 2, "", json(1), json(2)},
        {"kinds differ", {{"a", {1}}}, {{"a", "1"}}, "/a", json({1}), json("1")},
        {"first key in order", {{"b", 1}, {"c", 1}}, {{"b", 2}, {"c", 2}}, "/b", json(1), json(2)},
        {"member only recorded",
         {{"a", 1}, {"gone", 2}},
         {{"a", 1}},
         "/gone",
         json(2),
         std::nullopt},
        {"member only new", {{"a", 1}}, {{"a", 1}, {"new", 3}}, "/new", std::nullopt, json(3)},
        {"array element", {{"l", {1, 2, 3}}}, {{"l", {1, 5, 3}}}, "/l/1", json(2), json(5)},
        {"array shorter now", {{"l", {1, 2}}}, {{"l", {1}}}, "/l/1", json(2), std::nullopt},
        {"array longer now", {{"l", {1}}}, {{"l", {1, 2}}}, "/l/1", std::nullopt, json(2)},
        {"escaped key", {{"a/b~c", 1}}, {{"a/b~c", 2}}, "/a~1b~0c", json(1), json(2)},
    };
    for (const Case& c : cases) {
        const auto found = firstDifference(c.recorded, c.now);
        ASSERT_EQ(found.has_value(), c.path.has_value()) << c.what;
        if (found) {
            EXPECT_EQ(found->path, *c.path) << c.what;
            EXPECT_EQ(found->recorded, c.recordedSide) << c.what;
            EXPECT_EQ(found->now, c.newSide) << c.what;
        }
    }
}

TEST(VerifyComparison, IgnoredMembersGoAtAnyDepthAndPointersNameOne) {
    const json reply = {{"tick", 1},
                        {"data", {{"tick", 2}, {"items", {{{"tick", 3}, {"n", 1}}}}, {"keep", 4}}}};
    EXPECT_EQ(withoutIgnored(reply, {"tick"}),
              json({{"data", {{"items", {{{"n", 1}}}}, {"keep", 4}}}}));
    EXPECT_EQ(withoutIgnored(reply, {"/data/tick"}),
              json({{"tick", 1}, {"data", {{"items", {{{"tick", 3}, {"n", 1}}}}, {"keep", 4}}}}));
    EXPECT_EQ(
        withoutIgnored(reply, {"/nothing/here", "/data/items/0/n", "absent"}),
        json({{"tick", 1}, {"data", {{"tick", 2}, {"items", {{{"tick", 3}}}}, {"keep", 4}}}}));
}

}  // namespace
