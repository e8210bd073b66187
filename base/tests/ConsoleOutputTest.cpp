// The console lines of both modules and of the reload host reach the destination the
// host set, and only it.
#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "TestSupport.h"
#include "tamberline/ClientUIDynamicModule.h"
#include "tamberline/ConsoleOutput.h"
#include "tamberline/EconomyModule.h"
#include "tamberline/Error.h"
#include "tamberline/GlobalMapModule.h"

namespace {

using tamberline::ConsoleOutput;
using tamberline::ConsoleStream;
using tamberline::testing::OutputCapture;
using Line = std::pair<ConsoleStream, std::string>;

// Restores the default destination after each test.
class ConsoleOutputTest : public ::testing::Test {
  protected:
    // The destination is process-wide and the callback from record() holds this fixture's pointer,
    // so it must be replaced before the fixture is destroyed. TearDown runs even when an ASSERT
    // ended the test early.
    void TearDown() override { tamberline::setConsoleOutput(ConsoleOutput{}); }

    // Sends every line into `lines`.
    void record() {
        ConsoleOutput output;
        output.destination = ConsoleOutput::Destination::Callback;
        // Appends without a lock, so lines must be written by one thread at a time.
        output.callback = [this](ConsoleStream stream, const std::string& line) {
            lines.emplace_back(stream, line);
        };
        tamberline::setConsoleOutput(output);
    }

    // Both streams share this list in order of arrival, which lets the tests check lines by index.
    std::vector<Line> lines;
};

// A little of everything that writes console lines: the map's start and chunk lines,
// the market's start line, a reload host's load, hot reload and refused load.
void runEveryWriter() {
    // The order of the steps matters: the tests expect the map's start line, its chunk line, the
    // market's line and then the host's load.
    tamberline::GlobalMapModule map;
    map.initialize(tamberline::GlobalMapModule::scenarioConfig());
    map.process({{"type", "get_chunk"}, {"chunk_x", 0}, {"chunk_y", 0}});
    tamberline::EconomyModule market;
    market.initialize(nullptr);
    ClientUIDynamicModule host;
    // A failed ASSERT returns from this helper only; the calling test carries on.
    ASSERT_TRUE(host.load(RELOAD_SAMPLE_MODULE));
    ASSERT_TRUE(host.hotReload(RELOAD_SAMPLE_MODULE));
    ClientUIDynamicModule refused;
    // Kept last so that its failure is the final line recorded.
    ASSERT_FALSE(refused.load("/nonexistent/client-ui.so"));
}

TEST_F(ConsoleOutputTest, CallbackReceivesEveryLineWithItsStreamAndNothingIsPrinted) {
    record();
    OutputCapture capture;
    runEveryWriter();
    EXPECT_EQ(capture.out(), "");
    EXPECT_EQ(capture.err(), "");

    // Ends the test before lines[3] could be read past the end, for instance when runEveryWriter
    // stopped early.
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[0], Line(ConsoleStream::Output,
                             "[GlobalMapModule] 🗺️ GlobalMap initialized - World seed: 42, "
                             "Size: 1000x1000"));
    EXPECT_EQ(lines[1],
              Line(ConsoleStream::Output, "[GlobalMapModule] 🗺️ Generated chunk (0, 0)"));
    EXPECT_EQ(lines[2], Line(ConsoleStream::Output, "💰 Economy Module initialized with 6 markets"));
    EXPECT_EQ(lines[3],
              Line(ConsoleStream::Output, "✅ ClientUI module loaded: SampleClientUI v1.0.0"));
    EXPECT_EQ(lines.back().first, ConsoleStream::Error) << "a refused load is a failure line";
    // Searching backwards from position 0 can match only at the start, so a result of 0 means the
    // line has this prefix.
    EXPECT_EQ(lines.back().second.rfind("❌ Cannot load ClientUI module: ", 0), 0u)
        << lines.back().second;
    // The saved state of a hot reload is described output: kept, and routed like the rest.
    const auto saved = std::count_if(lines.begin(), lines.end(), [](const Line& line) {
        return line.second.rfind("📋 Saved UI state: {", 0) == 0;
    });
    // One, because runEveryWriter hot reloads once and its plain loads save no state.
    EXPECT_EQ(saved, 1);
}

TEST_F(ConsoleOutputTest, OffWritesNothingAnywhere) {
    ConsoleOutput off;
    off.destination = ConsoleOutput::Destination::Off;
    tamberline::setConsoleOutput(off);
    OutputCapture capture;
    runEveryWriter();
    EXPECT_EQ(capture.out(), "");
    EXPECT_EQ(capture.err(), "");
}

TEST_F(ConsoleOutputTest, DefaultPrintsEachLineOnItsStandardStream) {
    OutputCapture capture;
    runEveryWriter();
    // The expected prefix joins three lines with their newlines, so it checks order and line ends
    // as well as text.
    EXPECT_EQ(
        capture.out().rfind("[GlobalMapModule] 🗺️ GlobalMap initialized - World seed: 42, "
                            "Size: 1000x1000\n[GlobalMapModule] 🗺️ Generated chunk (0, 0)\n"
                            "💰 Economy Module initialized with 6 markets\n",
                            0),
        0u)
        << capture.out();
    // Searched for anywhere, since the host's load line is printed before it.
    EXPECT_NE(capture.out().find("✅ ClientUI hot-reload completed!\n"), std::string::npos);
    // A match at position 0 also shows that the successful steps before the refused load wrote
    // nothing to standard error.
    EXPECT_EQ(capture.err().rfind("❌ Cannot load ClientUI module: /nonexistent/client-ui.so", 0),
              0u)
        << capture.err();
}

TEST_F(ConsoleOutputTest, CallbackWithoutAFunctionIsRefusedAndChangesNothing) {
    record();
    ConsoleOutput missing;
    missing.destination = ConsoleOutput::Destination::Callback;
    EXPECT_THROW(tamberline::setConsoleOutput(missing), std::invalid_argument);
    EXPECT_THROW(tamberline::setConsoleOutput(missing), tamberline::InvalidArgument);
    tamberline::writeConsoleLine(ConsoleStream::Output, "still recorded");
    EXPECT_EQ(lines, std::vector<Line>{Line(ConsoleStream::Output, "still recorded")});
    EXPECT_EQ(tamberline::getConsoleOutput().destination, ConsoleOutput::Destination::Callback);
}

TEST_F(ConsoleOutputTest, ACallbackMayReplaceTheDestinationWhileItRuns) {
    int calls = 0;
    ConsoleOutput once;
    once.destination = ConsoleOutput::Destination::Callback;
    // Replacing the destination from inside works because writeConsoleLine has released the mutex
    // by then, and its own shared pointer keeps this running callback alive after the swap.
    once.callback = [&calls](ConsoleStream, const std::string&) {
        ++calls;
        ConsoleOutput off;
        off.destination = ConsoleOutput::Destination::Off;
        tamberline::setConsoleOutput(off);
    };
    tamberline::setConsoleOutput(once);
    tamberline::writeConsoleLine(ConsoleStream::Output, "first");
    tamberline::writeConsoleLine(ConsoleStream::Output, "second");
    // "first" raises calls to 1 and switches to Off; "second" then finds Off and never reaches the
    // callback.
    EXPECT_EQ(calls, 1);
}

}  // namespace
