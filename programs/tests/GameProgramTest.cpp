// The sample game (examples/game.json) as a user runs it: tamberline_host, a
// real loopback nats-server, game_client and tamberline_recorder.
//  - two runs in fast mode give the same tick hashes for 1,000 ticks, one on one
//    CPU and one on four, and a third that swaps the market in the middle;
//  - pause holds the tick, step 5 moves it by exactly 5, resume goes on, over NATS;
//  - a session recorded while a client trades at random moments verifies, and a
//    changed yield fails at the first tick whose state differs.
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "NatsServerProcess.h"
#include "ProgramTestSupport.h"
#include "SampleGame.h"
#include "TestSupport.h"
#include "tamberline/Recording.h"

namespace {

using nlohmann::json;
using tamberline::testing::ChildProcess;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// examples/game.json with this build's plugins and the given clock settings.
json gameManifest(const json& clock) {
    json manifest = tamberline::testing::sampleGame(
        std::string(GAME_SOURCE_DIR) + "/examples/game.json", GAME_MODULES_DIR);
    manifest["clock"].update(clock);
    return manifest;
}

using tamberline::testing::waitUntil;

// The CPUs this process may run on, as taskset's list.
std::vector<int> allowedCpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> cpus;
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (CPU_ISSET(cpu, &set)) {
                cpus.push_back(cpu);
            }
        }
    }
    return cpus;
}

std::string cpuList(const std::vector<int>& cpus, size_t count) {
    std::string list;
    for (size_t i = 0; i < count && i < cpus.size(); ++i) {
        list += (list.empty() ? "" : ",") + std::to_string(cpus[i]);
    }
    return list;
}

class GameProgram : public programtest::NatsProgramTest {
  protected:
    // The host, as `cpus` (a taskset list, or empty for all) lets it run.
    std::unique_ptr<ChildProcess> startHost(const std::string& manifest, const std::string& prefix,
                                            const std::vector<std::string>& extra,
                                            const std::string& cpus = "") {
        std::vector<std::string> args = {manifest, "--nats", server->url(), "--prefix", prefix};
        args.insert(args.end(), extra.begin(), extra.end());
        if (cpus.empty()) {
            return std::make_unique<ChildProcess>(GAME_HOST, args, scratch);
        }
        args.insert(args.begin(), {"-c", cpus, GAME_HOST});
        return std::make_unique<ChildProcess>(GAME_TASKSET, args, scratch);
    }
    // game_client's lines, and its exit status.
    std::pair<int, std::vector<std::string>> client(const std::string& prefix,
                                                    const std::vector<std::string>& command) {
        std::vector<std::string> args = {"--nats", server->url(), "--prefix", prefix};
        args.insert(args.end(), command.begin(), command.end());
        ChildProcess process(GAME_CLIENT, args, scratch);
        std::vector<std::string> lines;
        while (auto line = process.readLine(60s)) {
            lines.push_back(*line);
        }
        return {process.wait(30s), lines};
    }
    json control(const std::string& prefix, const json& request) {
        auto [status, lines] = client(prefix, {"control", request.dump()});
        EXPECT_EQ(status, 0);
        return lines.empty() ? json::object() : json::parse(lines.back());
    }
    std::unique_ptr<ChildProcess> startRecorder(const std::string& file, const std::string& prefix,
                                                const std::vector<std::string>& patterns,
                                                const std::vector<std::string>& extra = {}) {
        std::vector<std::string> args = {"record",      "--out",    file,  "--nats",
                                         server->url(), "--prefix", prefix};
        for (const std::string& pattern : patterns) {
            args.insert(args.end(), {"--pattern", pattern});
        }
        args.insert(args.end(), extra.begin(), extra.end());
        auto recorder = std::make_unique<ChildProcess>(GAME_RECORDER, args, scratch);
        EXPECT_TRUE(recorder->readLine(20s));  // "recording to ..."
        return recorder;
    }
    // The host has sent everything before it exits; the server passes it on to
    // the recorder on a connection of its own, which gets a moment for the last
    // messages (the counts checked after it tell when that was not enough).
    static void stopRecorder(ChildProcess& recorder) {
        std::this_thread::sleep_for(500ms);
        EXPECT_EQ(recorder.stop(SIGTERM), 0);
    }
    // The tick reports of a recording: tick -> hashes.
    static std::map<uint64_t, json> reportsOf(const std::string& file) {
        tamberline::RecordingReader reader(file);
        std::map<uint64_t, json> reports;
        reader.forEach(0, [&](const tamberline::RecordedMessage& message) {
            if (message.topic == "host:tick") {
                reports[message.data["tick"].get<uint64_t>()] = message.data["hashes"];
            }
            return true;
        });
        return reports;
    }
    std::pair<int, std::string> verify(const std::string& recording, const std::string& manifest) {
        return run(std::string(GAME_RECORDER) + " verify " + recording + " --manifest " + manifest);
    }
    // Exit status and standard output of a shell command.
    static std::pair<int, std::string> run(const std::string& line) {
        return tamberline::testing::runShell(line + " 2>/dev/null");
    }

    // 1,000 ticks recorded: in fast mode (the host pauses itself at the end), or
    // stepped 500 at a time with the market swapped in between.
    std::map<uint64_t, json> thousandTicks(const std::string& name, const std::string& cpus,
                                           bool reloadInTheMiddle) {
        const fs::path modules = scratchDir.path() / name;
        fs::create_directories(modules);
        json manifest = gameManifest({{"report_every_ticks", 10}});
        for (json& module : manifest["modules"]) {
            const fs::path copy = modules / (module["name"].get<std::string>() + ".so");
            fs::copy_file(module["plugin"].get<std::string>(), copy);
            module["plugin"] = copy.string();
        }
        const std::string file = (scratchDir.path() / (name + ".db")).string();
        auto recorder = startRecorder(file, name, {"host:tick"});
        auto host = startHost(write(name + ".json", manifest), name,
                              reloadInTheMiddle
                                  ? std::vector<std::string>{"--mode", "paused"}
                                  : std::vector<std::string>{"--mode", "fast", "--ticks", "1000"},
                              cpus);
        if (reloadInTheMiddle) {
            EXPECT_EQ(control(name, {{"type", "step"}, {"ticks", 500}})["tick"], 500);
            // The same build again, renamed onto the plugin: the host's watch reloads it.
            const fs::path economy = modules / "economy.so";
            fs::copy_file(GAME_MODULES_DIR "/economy.so", modules / "economy.so.new");
            fs::rename(modules / "economy.so.new", economy);
            EXPECT_TRUE(waitUntil(
                [&] {
                    return control(name, {{"type", "status"}})["modules"]["economy"]["reloads"] ==
                           1;
                },
                30s));
            EXPECT_EQ(control(name, {{"type", "step"}, {"ticks", 500}})["tick"], 1000);
        } else {
            EXPECT_EQ(client(name, {"summary", "--tick", "1000"}).first, 0);
        }
        EXPECT_EQ(host->stop(SIGTERM), 0);
        stopRecorder(*recorder);
        return reportsOf(file);
    }
};

TEST_F(GameProgram, TheSameInputsGiveTheSameTickHashesOnOneCpuOrFourAndAcrossAReload) {
    const std::vector<int> cpus = allowedCpus();
    ASSERT_FALSE(cpus.empty());
    const auto one = thousandTicks("one", cpuList(cpus, 1), false);
    const auto four = thousandTicks("four", cpuList(cpus, 4), false);
    const auto reloaded = thousandTicks("reloaded", "", true);
    ASSERT_EQ(one.size(), 100u);
    EXPECT_EQ(one.rbegin()->first, 1000u);
    EXPECT_EQ(one.begin()->second.size(), 3u);  // every module has a state
    for (const auto& [tick, hashes] : one) {
        EXPECT_EQ(four.at(tick), hashes) << "tick " << tick << ", four CPUs";
        EXPECT_EQ(reloaded.at(tick), hashes) << "tick " << tick << ", market reloaded at 500";
    }
    // The game moved: the settlements' and the market's states change over the ticks.
    EXPECT_NE(one.at(10)["settlements"], one.at(1000)["settlements"]);
    EXPECT_NE(one.at(10)["economy"], one.at(1000)["economy"]);
}

TEST_F(GameProgram, PauseStepAndResumeOverNats) {
    auto host = startHost(write("game.json", gameManifest({{"rate_hz", 20}})), "ctl",
                          {"--mode", "realtime"});
    // Running: the tick moves on by itself.
    const uint64_t first = control("ctl", {{"type", "status"}})["tick"];
    EXPECT_TRUE(waitUntil(
        [&] {
            return control("ctl", {{"type", "status"}})["tick"].get<uint64_t>() > first;
        },
        30s));
    const json paused = control("ctl", {{"type", "pause"}});
    EXPECT_EQ(paused["mode"], "paused");
    const uint64_t tick = paused["tick"];
    std::this_thread::sleep_for(1s);  // twenty ticks' time
    EXPECT_EQ(control("ctl", {{"type", "status"}})["tick"], tick);
    EXPECT_EQ(control("ctl", {{"type", "step"}, {"ticks", 5}})["tick"], tick + 5);
    const json status = control("ctl", {{"type", "status"}});
    EXPECT_EQ(status["tick"], tick + 5);
    EXPECT_EQ(status["mode"], "paused");
    EXPECT_EQ(control("ctl", {{"type", "resume"}})["mode"], "realtime");
    EXPECT_TRUE(waitUntil(
        [&] {
            return control("ctl", {{"type", "status"}})["tick"].get<uint64_t>() > tick + 5;
        },
        30s));
    EXPECT_EQ(host->stop(SIGTERM), 0);
    // The stop line carries the clock's figures.
    bool stopLine = false;
    while (auto line = host->readLine(10s)) {
        if (line->rfind("tamberline_host stopped ", 0) == 0) {
            const json stats = json::parse(line->substr(24));
            EXPECT_GT(stats["clock"]["tick"].get<uint64_t>(), tick + 5);
            EXPECT_TRUE(stats["clock"].contains("ticks_skipped"));
            stopLine = true;
        }
    }
    EXPECT_TRUE(stopLine);
}

TEST_F(GameProgram, ARecordedSessionVerifiesAndAChangedYieldFailsAtTheFirstDifferingTick) {
    const json manifest = gameManifest({{"rate_hz", 50}, {"report_every_ticks", 1}});
    const std::string manifestFile = write("game.json", manifest);
    const std::string file = (scratchDir.path() / "session.db").string();
    auto recorder = startRecorder(file, "rec", {"*"});
    auto host = startHost(manifestFile, "rec", {});
    control("rec", {{"type", "status"}});  // serving: no trade is sent again unanswered
    // Trades at random moments of the wall clock, so at random ticks and places.
    auto [traded, lines] = client("rec", {"trade", "--count", "40", "--spread", "60"});
    EXPECT_EQ(traded, 0);
    ASSERT_EQ(client("rec", {"summary"}).first, 0);
    EXPECT_EQ(host->stop(SIGTERM), 0);
    stopRecorder(*recorder);
    ASSERT_GE(reportsOf(file).size(), 2u);

    auto [agreed, report] = verify(file, manifestFile);
    EXPECT_EQ(agreed, 0) << report;
    EXPECT_NE(report.find("tick reports agree"), std::string::npos) << report;

    json changed = manifest;
    for (json& module : changed["modules"]) {
        if (module["name"] == "settlements") {
            module["config"]["yields"] = {{"plains", {{"food", 0.031}}}};
        }
    }
    auto [failed, difference] = verify(file, write("changed.json", changed));
    EXPECT_EQ(failed, 1) << difference;
    // The settlements produce more from the first tick on: its report shows it.
    EXPECT_EQ(difference.rfind("verify " + file + ": first differing tick: 1 (the tick report)", 0),
              0u)
        << difference;
    EXPECT_NE(difference.find("module 'settlements'"), std::string::npos) << difference;

    // Played again at a thousand ticks a second, every message goes out.
    const uint64_t messages = tamberline::RecordingReader(file).summary().messages;
    auto [played, playLine] =
        run(std::string(GAME_RECORDER) + " play " + file + " --tick-rate 1000");
    EXPECT_EQ(played, 0);
    EXPECT_EQ(playLine, "played " + std::to_string(messages) + " messages from " + file + "\n");

    // The market's prices over the recorded ticks, as a chart and its numbers.
    if (std::string(GAME_MARKET_CHART).empty()) {
        return;  // no picture programs in this build
    }
    const std::string csv = (scratchDir.path() / "prices.csv").string();
    EXPECT_EQ(run(std::string(GAME_MARKET_CHART) + " --recording " + file + " --out " +
                  (scratchDir.path() / "prices.png").string() + " --csv " + csv)
                  .first,
              0);
    std::ifstream rows(csv);
    std::string row;
    size_t foodRows = 0;
    while (std::getline(rows, row)) {
        foodRows += row.find(",food,") != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(foodRows, reportsOf(file).size());  // a price and a report every tick
    EXPECT_TRUE(fs::file_size(scratchDir.path() / "prices.png") > 0);
}

TEST_F(GameProgram, ARecordingStartedMidGameVerifiesFromTheHostsCheckpoint) {
    const std::string manifestFile =
        write("game.json", gameManifest({{"rate_hz", 50}, {"report_every_ticks", 1}}));
    auto host = startHost(manifestFile, "mid", {});
    control("mid", {{"type", "status"}});
    EXPECT_EQ(client("mid", {"trade", "--count", "10", "--spread", "20"}).first, 0);
    // Two recorders join the running game; one does not ask for the checkpoint.
    const std::string file = (scratchDir.path() / "joined.db").string();
    const std::string bare = (scratchDir.path() / "bare.db").string();
    auto recorder = startRecorder(file, "mid", {"*"});
    auto without = startRecorder(bare, "mid", {"*"}, {"--no-checkpoint"});
    EXPECT_TRUE(waitUntil(
        [&] { return tamberline::RecordingReader(file).summary().meta.contains("checkpoint"); },
        30s));
    EXPECT_EQ(client("mid", {"trade", "--count", "20", "--spread", "30"}).first, 0);
    EXPECT_EQ(host->stop(SIGTERM), 0);
    stopRecorder(*recorder);
    stopRecorder(*without);

    const json checkpoint = tamberline::RecordingReader(file).summary().meta["checkpoint"];
    EXPECT_GT(checkpoint["tick"].get<uint64_t>(), 0u);
    EXPECT_EQ(checkpoint["states"].size(), 3u);
    auto [agreed, report] = verify(file, manifestFile);
    EXPECT_EQ(agreed, 0) << report;
    // The 20 trades, and the prices game_client asks first, before a trade goes once.
    EXPECT_NE(report.find("21 replies agree"), std::string::npos) << report;
    EXPECT_NE(report.find("from the host's checkpoint at tick " + checkpoint["tick"].dump()),
              std::string::npos)
        << report;
    EXPECT_FALSE(tamberline::RecordingReader(bare).summary().meta.contains("checkpoint"));
    auto [differed, difference] = verify(bare, manifestFile);
    EXPECT_EQ(differed, 1) << difference;
    EXPECT_NE(difference.find("first differing tick"), std::string::npos) << difference;
}

}  // namespace
