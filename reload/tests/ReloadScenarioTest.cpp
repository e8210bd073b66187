// Runs reload_scenario as its own process from a scratch working directory that has (or
// lacks) ./build/client-ui.so, and checks its output streams and exit status.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "ReloadTestSupport.h"

namespace {

namespace fs = std::filesystem;

using RunResult = tamberline::testing::ChildRun;

std::string readFile(const fs::path& file) {
    return reloadtest::readBytes(file);
}

RunResult runScenario(const fs::path& workDir, const fs::path& outputDir) {
    const std::string outFile = (outputDir / "stdout.txt").string();
    const std::string errFile = (outputDir / "stderr.txt").string();
    RunResult run = tamberline::testing::runChild(
        RELOAD_SCENARIO_PROGRAM, {},
        {workDir.string(), tamberline::testing::ChildStream::file(outFile),
         tamberline::testing::ChildStream::file(errFile)});
    run.out = readFile(outFile);
    run.err = readFile(errFile);
    return run;
}

// Each text gets its own newline, so an empty string stands for a blank line: {"a", ""} becomes
// "a", a newline and another newline.
std::string lines(const std::vector<std::string>& texts) {
    std::string joined;
    for (const std::string& text : texts) {
        joined += text + "\n";
    }
    return joined;
}

const std::string kOpening = lines({
    "🎮 ClientUI Hot-Reload Test",
    "===========================",
    "",
    "🧪 Test 1: Initial ClientUI Module Load",
});

// Builds the whole standard output of a good run, so a change to a message in the program or the
// host has to be repeated here. The reload block occurs four times, once for Test 3 and three
// times in the loop.
std::string expectedSuccessfulRun(const std::string& type, const std::string& version) {
    const std::string reload = reloadtest::reloadOutput(type, version);
    std::string expected = kOpening + "✅ ClientUI module loaded: " + type + " v" + version + "\n";
    expected += lines({"", "🧪 Test 2: ClientUI Module Information", "📋 Type: " + type,
                       "📋 Version: " + version, "", "🧪 Test 3: ClientUI Hot-Reload Simulation",
                       "⏱️ Simulating UI changes (new buttons, layout updates)..."});
    expected += reload + lines({"", "🧪 Test 4: Multiple ClientUI Hot-Reloads"});
    for (int n = 1; n <= 3; ++n) {
        expected +=
            lines({"", "🔄 ClientUI hot-reload #" + std::to_string(n) + " (UI iteration cycle)"}) +
            reload;
    }
    // The program's separator carries a newline of its own besides the one added on printing,
    // which is why an empty text follows it here.
    expected += lines(
        {"", "🧪 Test 5: Post-Reload ClientUI Verification", "📋 Final Type: " + type,
         "📋 Final Version: " + version, "✅ ClientUI module is still functional!", "",
         "🎉 ALL CLIENTUI HOT-RELOAD TESTS PASSED!", "========================================", "",
         "🏁 ClientUI Summary:", "   ✅ ClientUI module loads correctly",
         "   ✅ UI hot-reload mechanism works", "   ✅ Multiple UI reloads successful",
         "   ✅ UI state preservation simulation works",
         "   ✅ Window positions and preferences preserved",
         "   🚀 Ready for rapid UI development!"});
    return expected;
}

class ReloadScenario : public ::testing::Test {
  protected:
    // Puts a module where the program looks for it, relative to its working directory.
    void installModule(const std::string& module) {
        // copy_file throws when the target exists, so a test can install one module only.
        fs::create_directories(workDir / "build");
        fs::copy_file(module, workDir / "build" / "client-ui.so");
    }

    // The output files go beside the working directory, not into it, so the program's directory
    // holds only what a test put there.
    RunResult run() { return runScenario(workDir, scratch.path()); }

    reloadtest::ScratchDir scratch;
    // Depends on scratch being declared, and so initialised, before it.
    fs::path workDir = scratch.path() / "root";

    void SetUp() override { fs::create_directories(workDir); }
};

TEST_F(ReloadScenario, RunsToTheEndWithTheSampleModule) {
    installModule(RELOAD_SAMPLE_MODULE);

    const RunResult result = run();

    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    // One load and four reloads, each printing the sample's own texts.
    EXPECT_EQ(result.out, expectedSuccessfulRun("SampleClientUI", "1.0.0"));
}

TEST_F(ReloadScenario, CreatesAndDestroysTheModuleOncePerLoad) {
    installModule(RELOAD_FIXTURE_RECORDING);
    // The log is a file because the module runs in the child process and shares no memory with the
    // test.
    reloadtest::EventLog events(scratch.path() / "events.log");

    const RunResult result = run();

    EXPECT_EQ(result.status, 0) << result.err;
    std::vector<std::string> expected;
    // One load and four reloads make five rounds, 15 events in total. The last "destroy" and
    // "unloaded" come from the host's destructor as main returns.
    for (int load = 0; load < 5; ++load) {
        expected.insert(expected.end(), {"create", "destroy", "unloaded"});
    }
    EXPECT_EQ(events.take(), expected) << "each module is destroyed before its library closes";
}

// A rebuild loop rewrites the module in place, from nothing up to complete and cut short
// again, while the program loads and reloads it. A run may fail to load a half-written file,
// but it says why and exits; no run dies of a signal.
TEST_F(ReloadScenario, SurvivesTheModuleBeingRewrittenWhileItRuns) {
    installModule(RELOAD_SAMPLE_MODULE);
    const fs::path module = workDir / "build" / "client-ui.so";
    // The writer restores the module from this second file, which it leaves unchanged.
    fs::copy_file(module, workDir / "build" / "client-ui.so-copy");
    const std::string bytes = reloadtest::readBytes(module);
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (std::size_t round = 0; !stop; ++round) {
            // The length runs 0, 1000, 2000 and so on to 12000, then starts at 0 again in round
            // 13. substr stops at the end of the text, so a length beyond it is harmless.
            reloadtest::writeInPlace(module, bytes.substr(0, 1000 * (round % 13)));
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            fs::copy_file(workDir / "build" / "client-ui.so-copy", module,
                          fs::copy_options::overwrite_existing);
            // Every fourth round leaves the complete file in place for 40 ms instead of 4, so the
            // runs meet both whole and cut files.
            std::this_thread::sleep_for(std::chrono::milliseconds(round % 4 == 0 ? 40 : 4));
        }
    });
    std::vector<RunResult> results;
    for (int n = 0; n < 6; ++n) {
        // Results are only collected here. A failing ASSERT returns from the test at once, and
        // destroying a thread that has not been joined ends the whole test process, so the checks
        // wait until after join.
        results.push_back(run());
    }
    stop = true;
    writer.join();

    for (const RunResult& result : results) {
        ASSERT_EQ(result.signal, 0) << result.out << result.err;
        // Which outcome a run gets depends on timing, so both are accepted, but each strictly: the
        // full output with no error, or status 1 with a single line of reason. Standard output is
        // not compared on failure, because the load or any of the reloads may be the one that
        // failed.
        if (result.status == 0) {
            EXPECT_EQ(result.out, expectedSuccessfulRun("SampleClientUI", "1.0.0"));
            EXPECT_EQ(result.err, "");
        } else {
            EXPECT_EQ(result.status, 1);
            EXPECT_TRUE(reloadtest::startsWith(
                result.err, "❌ Cannot load ClientUI module: ./build/client-ui.so: "))
                << result.err;
            EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
        }
    }
}

TEST_F(ReloadScenario, FailsWithoutAModuleAtThePath) {
    // SetUp makes the working directory, but without installModule there is no build directory in
    // it.
    const RunResult result = run();

    EXPECT_EQ(result.status, 1);
    // The program stops right after the first test's heading; the reason itself is on standard
    // error.
    EXPECT_EQ(result.out, kOpening + "❌ Failed to load ClientUI module\n");
    EXPECT_TRUE(reloadtest::startsWith(result.err, "❌ Cannot load ClientUI module: "))
        << result.err;
    EXPECT_NE(result.err.find("./build/client-ui.so"), std::string::npos) << result.err;
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
}

}  // namespace
