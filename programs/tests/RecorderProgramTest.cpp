// tamberline_recorder as a separate process: a world session recorded over a
// real nats-server, listed, played into a fresh bus, and a recorder killed
// mid-session; bad input ends it with status 2 and one line.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <nlohmann/json.hpp>

#include "BusInbox.h"
#include "NatsServerProcess.h"
#include "ProgramTestSupport.h"
#include "RecordingTestSupport.h"
#include "TestSupport.h"
#include "tamberline/IntraIOManager.h"
#include "tamberline/Logging.h"
#include "tamberline/NatsBridge.h"
#include "tamberline/Recorder.h"
#include "tamberline/Recording.h"

namespace {

using recordtest::readAll;

using nlohmann::json;
using tamberline::RecordedMessage;
using tamberline::RecordingReader;
using tamberline::testing::BusInbox;
using tamberline::testing::ChildProcess;
using tamberline::testing::NatsServerProcess;
using tamberline::testing::uniqueId;
using namespace std::chrono_literals;

class RecorderProgram : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        tamberline::LogSettings quiet;
        quiet.consoleLevel = spdlog::level::warn;
        quiet.fileLevel = spdlog::level::off;
        tamberline::setLogSettings(quiet);
    }

    void SetUp() override { server.emplace(scratch); }

    std::string file(const std::string& name) const { return scratch + "/" + name; }

    std::unique_ptr<ChildProcess> recorder(const std::vector<std::string>& args) {
        return std::make_unique<ChildProcess>(TAMBERLINE_RECORDER, args, scratch);
    }

    // Runs the program to its end; its standard output and error, line by line, and its status.
    std::pair<std::vector<std::string>, int> run(const std::vector<std::string>& args) {
        std::string command = "exec '" TAMBERLINE_RECORDER "'";
        for (const std::string& arg : args) {
            command += " '" + arg + "'";
        }
        ChildProcess child("/bin/bash", {"-c", command + " 2>&1"}, scratch);
        std::vector<std::string> lines;
        while (auto line = child.readLine(30s)) {
            lines.push_back(*line);
        }
        return {lines, child.wait(30s)};
    }

    // A recorder that has joined NATS: its first line says so.
    std::unique_ptr<ChildProcess> startRecording(const std::string& name,
                                                 const std::vector<std::string>& patterns,
                                                 const std::string& prefix) {
        std::vector<std::string> args = {"record",      "--out",    file(name), "--nats",
                                         server->url(), "--prefix", prefix};
        for (const std::string& pattern : patterns) {
            args.insert(args.end(), {"--pattern", pattern});
        }
        auto child = recorder(args);
        const auto ready = child->readLine(20s);
        EXPECT_EQ(ready.value_or("(nothing)"), "tamberline_recorder recording to " + file(name));
        return child;
    }

    // world_client asks world_server over NATS while a recorder keeps the
    // session; returns its messages once the recorder has stopped cleanly.
    std::vector<RecordedMessage> recordWorldSession(const std::string& name,
                                                    const std::string& prefix) {
        ChildProcess worldServer(TAMBERLINE_WORLD_SERVER,
                                 {"--nats", server->url(), "--prefix", prefix}, scratch);
        EXPECT_TRUE(worldServer.readLine(10s));
        auto recording = startRecording(name, {"globalmap:*", "economy:*"}, prefix);
        EXPECT_EQ(
            programtest::worldClientReplies(TAMBERLINE_WORLD_CLIENT,
                                            {"--nats", server->url(), "--prefix", prefix}, scratch)
                .size(),
            3u);
        EXPECT_EQ(worldServer.stop(SIGTERM), 0);
        // The last reply reached the client, so the recorder's import has it too;
        // SIGINT lets it write what it holds and say so.
        EXPECT_EQ(recording->stop(SIGINT), 0);
        return readAll(file(name));
    }

    tamberline::testing::ScratchDir scratchDir;
    const std::string scratch = scratchDir.path().string();
    std::optional<NatsServerProcess> server;
};

TEST_F(RecorderProgram, AWorldSessionIsRecordedListedAndPlayedIntoAFreshBusInOrder) {
    if (std::string(TAMBERLINE_WORLD_SERVER).empty()) {
        GTEST_SKIP() << "world programs not built";
    }
    const std::vector<RecordedMessage> recorded = recordWorldSession("world.db", "g1");
    ASSERT_EQ(recorded.size(), 6u);
    // The answers reach the recorder on the asker's own reply subject, apart from
    // the requests, so NATS orders each stream but not the two against each
    // other: every request is kept with exactly one answer, whatever the order.
    std::map<std::string, std::vector<std::string>> byRequest;
    for (const RecordedMessage& message : recorded) {
        byRequest[message.data.at("request_id").dump()].push_back(
            message.topic.substr(message.topic.find(':')));
    }
    ASSERT_EQ(byRequest.size(), 3u);
    for (auto& [id, kinds] : byRequest) {
        std::sort(kinds.begin(), kinds.end());
        EXPECT_EQ(kinds, (std::vector<std::string>{":request", ":response"})) << id;
    }

    auto [infoLines, infoStatus] = run({"info", file("world.db"), "--json"});
    ASSERT_EQ(infoStatus, 0);
    ASSERT_EQ(infoLines.size(), 1u);
    const json info = json::parse(infoLines[0]);
    EXPECT_EQ(info["messages"], 6);
    EXPECT_EQ(info["complete"], true);
    EXPECT_EQ(info["meta"]["dropped"], 0);
    std::map<std::string, int> counts;
    for (const json& topic : info["topics"]) {
        counts[topic["topic"]] = topic["count"];
        EXPECT_GT(topic["bytes"], 0);
    }
    EXPECT_EQ(counts, (std::map<std::string, int>{{"economy:request", 1},
                                                  {"economy:response", 1},
                                                  {"globalmap:request", 2},
                                                  {"globalmap:response", 2}}));

    auto [textLines, textStatus] = run({"info", file("world.db")});
    EXPECT_EQ(textStatus, 0);
    EXPECT_NE(std::find(textLines.begin(), textLines.end(), "messages: 6"), textLines.end());
    EXPECT_EQ(std::count_if(textLines.begin(), textLines.end(),
                            [](const std::string& l) { return l.rfind("  \"globalmap:", 0) == 0; }),
              2);

#ifdef TAMBERLINE_SQLITE3_CLI
    // The README's query, with the command-line shell.
    ChildProcess shell(TAMBERLINE_SQLITE3_CLI,
                       {file("world.db"), "select topic, count(*) from messages group by topic"});
    std::vector<std::string> rows;
    while (auto row = shell.readLine(10s)) {
        rows.push_back(*row);
    }
    EXPECT_EQ(shell.wait(10s), 0);
    EXPECT_EQ(rows, (std::vector<std::string>{"economy:request|1", "economy:response|1",
                                              "globalmap:request|2", "globalmap:response|2"}));
#endif

    // A fresh bus: this process, joined to NATS under another prefix.
    const std::string inboxId = uniqueId("fresh-bus");
    auto inbox = BusInbox::join(inboxId, {"*"});
    tamberline::NatsBridgeOptions fresh;
    fresh.servers = {server->url()};
    fresh.subjectPrefix = "fresh";
    fresh.importPatterns = {"*"};
    auto bridge = std::make_unique<tamberline::NatsBridge>(fresh);
    auto [playLines, playStatus] =
        run({"play", file("world.db"), "--fast", "--nats", server->url(), "--prefix", "fresh"});
    EXPECT_EQ(playStatus, 0);
    EXPECT_NE(
        std::find(playLines.begin(), playLines.end(), "played 6 messages from " + file("world.db")),
        playLines.end());
    for (const RecordedMessage& expected : recorded) {
        const auto got = inbox->next(10s);
        ASSERT_TRUE(got) << "missing " << expected.sequence;
        EXPECT_EQ(got->topic, expected.topic);
        EXPECT_EQ(got->data, expected.data);
    }
    EXPECT_FALSE(inbox->next(200ms)) << "nothing more";

    // Only the topics asked for; nothing from beyond the end; again and again until SIGINT.
    auto [economyLines, economyStatus] =
        run({"play", file("world.db"), "--fast", "--topic", "economy:*", "--nats", server->url(),
             "--prefix", "fresh"});
    EXPECT_EQ(economyStatus, 0);
    for (const RecordedMessage& expected : recorded) {
        if (expected.topic.rfind("economy:", 0) != 0) {
            continue;
        }
        const auto got = inbox->next(10s);
        ASSERT_TRUE(got);
        EXPECT_EQ(got->topic, expected.topic);
    }
    auto [lateLines, lateStatus] = run({"play", file("world.db"), "--start", "3600"});
    EXPECT_EQ(lateStatus, 0);
    EXPECT_EQ(lateLines.back(), "played 0 messages from " + file("world.db"));
    auto looping = recorder({"play", file("world.db"), "--loop", "--rate", "1000", "--nats",
                             server->url(), "--prefix", "fresh"});
    for (int i = 0; i < 3 * 6; ++i) {
        const auto got = inbox->next(10s);
        ASSERT_TRUE(got) << "round " << i / 6;
        EXPECT_EQ(got->topic, recorded[i % 6].topic);
    }
    EXPECT_EQ(looping->stop(SIGINT), 0);
    bridge.reset();
    inbox->leave();
}

#ifdef TAMBERLINE_RECORDER_VERIFY
// examples/world.json with its plugins taken from this build; `changeMarket`
// edits the market's configuration.
template <typename Change>
std::string worldManifest(const std::string& path, Change changeMarket) {
    std::ifstream in(std::string(TAMBERLINE_SOURCE_DIR) + "/examples/world.json");
    json manifest = json::parse(in);
    for (json& module : manifest["modules"]) {
        const bool map = module["name"] == "globalmap";
        module["plugin"] = map ? TAMBERLINE_GLOBALMAP_PLUGIN : TAMBERLINE_ECONOMY_PLUGIN;
        if (!map) {
            changeMarket(module["config"]);
        }
    }
    std::ofstream(path) << manifest.dump(2);
    return path;
}

TEST_F(RecorderProgram, VerifyPassesForTheSameModulesAndNamesTheFirstDifferenceOtherwise) {
    if (std::string(TAMBERLINE_WORLD_SERVER).empty()) {
        GTEST_SKIP() << "world programs not built";
    }
    const std::vector<RecordedMessage> recorded = recordWorldSession("world.db", "g3");
    ASSERT_EQ(recorded.size(), 6u);
    // NATS orders the requests and the answers each, not against each other,
    // so the market's two messages are found by topic.
    const auto economy = [&](const std::string& topic) {
        const auto found =
            std::find_if(recorded.begin(), recorded.end(),
                         [&](const RecordedMessage& message) { return message.topic == topic; });
        EXPECT_NE(found, recorded.end()) << topic;
        return found == recorded.end() ? RecordedMessage{} : *found;
    };
    const RecordedMessage request = economy("economy:request");
    const RecordedMessage reply = economy("economy:response");
    ASSERT_TRUE(reply.data.contains("data"));
    const std::string same = worldManifest(file("same.json"), [](json&) {});
    // The market as recorded, except that coal costs more: every item keeps its
    // recorded price, supply and demand.
    const std::string dearer = worldManifest(file("dearer.json"), [&](json& config) {
        const json& prices = reply.data.at("data").at("market_data");
        for (const auto& item : prices.items()) {
            config["markets"][item.key()] = {{"base_price", item.value()["price"]},
                                             {"initial_supply", item.value()["supply"]},
                                             {"initial_demand", item.value()["demand"]}};
        }
        config["markets"]["coal"]["base_price"] = 99.5;
    });
    const std::string requestId = request.data.at("request_id").dump();

    auto [sameLines, sameStatus] = run({"verify", file("world.db"), "--manifest", same});
    EXPECT_EQ(sameStatus, 0);
    EXPECT_EQ(sameLines.back(), "verify " + file("world.db") +
                                    ": 3 replies agree (3 requests, 0 without a recorded reply)");

    auto [dearerLines, dearerStatus] = run({"verify", file("world.db"), "--manifest", dearer});
    EXPECT_EQ(dearerStatus, 1);
    const std::vector<std::string> expected = {
        "verify " + file("world.db") +
            ": first difference: the reply of module 'economy' to recorded message " +
            std::to_string(request.sequence) + " on 'economy:request' (request_id " + requestId +
            ")",
        "  at /data/market_data/coal/price",
        "  recorded: " + reply.data.at("data").at("market_data").at("coal").at("price").dump(),
        "  new:      99.5",
    };
    ASSERT_GE(dearerLines.size(), expected.size());
    EXPECT_EQ(std::vector<std::string>(dearerLines.end() - 4, dearerLines.end()), expected);

    auto [ignoredLines, ignoredStatus] =
        run({"verify", file("world.db"), "--manifest", dearer, "--ignore", "price"});
    EXPECT_EQ(ignoredStatus, 0) << ignoredLines.back();
}
#endif

#ifdef TAMBERLINE_RECORDER_VERIFY
// A module whose initialize never returns: verify is ended by SIGTERM all the same.
TEST_F(RecorderProgram, SigtermEndsAVerifyWhoseModuleHangs) {
    {
        tamberline::RecorderOptions options;
        options.path = file("empty-verify.db");
        tamberline::Recorder recorder(options);
    }
    const std::string calls = file("calls");
    const json manifest = {{"modules",
                            {{{"name", "versioned"},
                              {"plugin", TAMBERLINE_HANGING_PLUGIN},
                              {"config", {{"calls", calls}}}}}},
                           {"limits", {{"call_deadline_ms", 600000}}}};
    std::ofstream(file("hangs.json")) << manifest.dump();
    ChildProcess verifying(TAMBERLINE_RECORDER,
                           {"verify", file("empty-verify.db"), "--manifest", file("hangs.json")},
                           scratch);
    for (int i = 0; i < 2000 && !std::filesystem::exists(calls); ++i) {
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(std::filesystem::exists(calls)) << "the module's initialize did not begin";
    ::kill(verifying.pid(), SIGTERM);
    EXPECT_EQ(verifying.wait(30s), 1);
}

// A request whose module never returns: verify says so within --timeout and
// ends within the stop deadline, the stuck module left behind, however long
// the module's own deadlines (an hour here: a wait for them would outlast the
// test).
TEST_F(RecorderProgram, VerifyEndsWhenARequestHangs) {
    {
        tamberline::RecorderOptions options;
        options.path = file("hang-verify.db");
        options.patterns = {"versioned:request"};
        tamberline::Recorder recorder(options);
        tamberline::IntraIOManager::getInstance().routeMessage(
            uniqueId("asker"), "versioned:request", {{"type", "hang"}, {"request_id", "h"}});
        recorder.stop();
    }
    const json manifest = {
        {"modules", {{{"name", "versioned"}, {"plugin", TAMBERLINE_VERSIONED_PLUGIN}}}},
        {"limits",
         {{"stop_deadline_ms", 500},
          {"call_deadline_ms", 3600000},
          {"process_deadline_ms", 3600000}}}};
    std::ofstream(file("hang.json")) << manifest.dump();
    auto [lines, status] = run(
        {"verify", file("hang-verify.db"), "--manifest", file("hang.json"), "--timeout", "0.5"});
    EXPECT_NE(status, 0);
    std::string all;
    for (const std::string& line : lines) {
        all += line + "\n";
    }
    EXPECT_NE(all.find("no reply"), std::string::npos) << all;
}
#endif

// A stop signal in the middle of info's work on a large file ends it at once,
// said so, with status 1. The moment: once its stop signals are blocked (taken
// by a thread of its own), it is frozen with SIGSTOP, sent SIGTERM, thawed.
TEST_F(RecorderProgram, SigtermEndsAnInfoInTheMiddleOfItsWork) {
    const std::string path = file("large.db");
    {
        tamberline::RecorderOptions options;
        options.path = path;
        options.patterns = {"large:*"};
        tamberline::Recorder recorder(options);
        recorder.stop();
    }
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db,
                           "WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r "
                           "LIMIT 400000) INSERT INTO messages SELECT n, n, 'large:' || (n % 5000),"
                           " NULL, x'c0' FROM r",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
    ChildProcess info("/bin/bash",
                      {"-c", "exec '" TAMBERLINE_RECORDER "' info '" + path + "' 2>&1"}, scratch);
    const std::string status = "/proc/" + std::to_string(info.pid()) + "/status";
    const auto stopSignalsBlocked = [&] {
        std::ifstream in(status);
        for (std::string line; std::getline(in, line);) {
            if (line.rfind("SigBlk:", 0) == 0) {
                return (std::stoull(line.substr(7), nullptr, 16) >> (SIGTERM - 1) & 1) != 0;
            }
        }
        return false;
    };
    bool blocked = false;
    for (int i = 0; i < 200000 && !(blocked = stopSignalsBlocked()); ++i) {
        std::this_thread::sleep_for(50us);
    }
    ASSERT_TRUE(blocked);
    ::kill(info.pid(), SIGSTOP);
    std::ifstream stat("/proc/" + std::to_string(info.pid()) + "/stat");
    std::string pid;
    std::string name;
    std::string state;
    stat >> pid >> name >> state;
    ASSERT_NE(state, "Z") << "info was done before it could be stopped";
    ::kill(info.pid(), SIGTERM);
    ::kill(info.pid(), SIGCONT);
    EXPECT_EQ(info.wait(30s), 1);
    std::string said;
    while (const auto line = info.readLine(10s)) {
        said += *line + "\n";
    }
    EXPECT_NE(said.find("tamberline_recorder: stopped by SIGTERM"), std::string::npos) << said;
}

TEST_F(RecorderProgram, AKilledRecorderLeavesAFileThatInfoReads) {
    auto recording = startRecording("killed.db", {"load:*"}, "g2");
    tamberline::NatsBridgeOptions sender;
    sender.servers = {server->url()};
    sender.subjectPrefix = "g2";
    sender.exportPatterns = {"load:*"};
    auto bridge = std::make_unique<tamberline::NatsBridge>(sender);
    auto publisher = BusInbox::join(uniqueId("load"), {});
    for (int i = 0; i < 500; ++i) {
        publisher->publish("load:" + std::to_string(i % 3), {{"i", i}});
    }
    ASSERT_TRUE(bridge->flush(10s));
    // Waits for the committed batches, then kills the recorder mid-session.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    uint64_t committed = 0;
    while (committed < 500 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
        committed = RecordingReader(file("killed.db")).summary().messages;
    }
    ASSERT_EQ(committed, 500u);
    EXPECT_EQ(recording->stop(SIGKILL), 128 + SIGKILL);

    auto [lines, status] = run({"info", file("killed.db"), "--json"});
    ASSERT_EQ(status, 0);
    const json info = json::parse(lines.at(0));
    EXPECT_EQ(info["complete"], false);
    EXPECT_EQ(info["messages"], 500);
    EXPECT_EQ(info["topics"].size(), 3u);
    const auto messages = readAll(file("killed.db"));
    for (size_t i = 0; i < messages.size(); ++i) {
        EXPECT_EQ(messages[i].data["i"], i);
    }
    bridge.reset();
    publisher->leave();
}

// A batch SQLite refuses loses its messages there and then: the recorder says
// so while it goes on, not only when it stops.
TEST_F(RecorderProgram, AFailedBatchIsSaidAtOnceWhileRecordingGoesOn) {
    const std::string name = file("locked.db");
    ChildProcess recording(
        "/bin/bash",
        {"-c", "exec '" TAMBERLINE_RECORDER "' record --out '" + name + "' --nats '" +
                   server->url() + "' --prefix g4 --pattern 'lock:*' 2>&1"},
        scratch);
    ASSERT_EQ(recording.readLine(20s).value_or("(nothing)"),
              "tamberline_recorder recording to " + name);
    sqlite3* blocker = nullptr;
    ASSERT_EQ(sqlite3_open(name.c_str(), &blocker), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(blocker, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);

    tamberline::NatsBridgeOptions sender;
    sender.servers = {server->url()};
    sender.subjectPrefix = "g4";
    sender.exportPatterns = {"lock:*"};
    auto bridge = std::make_unique<tamberline::NatsBridge>(sender);
    auto publisher = BusInbox::join(uniqueId("lock"), {});
    publisher->publish("lock:n", {{"i", 1}});
    ASSERT_TRUE(bridge->flush(10s));

    const auto said = recording.readLine(30s);
    ASSERT_TRUE(said) << "nothing said while the batch was lost";
    EXPECT_EQ(said->rfind("tamberline_recorder: a batch could not be written", 0), 0u) << *said;
    EXPECT_NE(said->find("database is locked"), std::string::npos) << *said;

    ASSERT_EQ(sqlite3_exec(blocker, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(blocker);
    EXPECT_EQ(recording.stop(SIGINT), 1);
    bridge.reset();
    publisher->leave();
}

// The recorder joins a server as the host does: the security options, the
// NATS tools' variables beneath them, and secrets only from files or variables.
class SecuredRecorder : public RecorderProgram {
  protected:
    void SetUp() override {}  // each test starts the server it needs

    // Sends `count` messages on "sec:n" through a bridge of this process with
    // `options`, and waits until the recording at `name` has committed them.
    void sendAndAwait(tamberline::NatsBridgeOptions options, const std::string& name, int count) {
        options.subjectPrefix = "sec";
        options.exportPatterns = {"sec:*"};
        auto bridge = std::make_unique<tamberline::NatsBridge>(options);
        auto publisher = BusInbox::join(uniqueId("sec"), {});
        for (int i = 0; i < count; ++i) {
            publisher->publish("sec:n", {{"i", i}});
        }
        ASSERT_TRUE(bridge->flush(10s));
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        uint64_t committed = 0;
        while (committed < static_cast<uint64_t>(count) &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(20ms);
            committed = RecordingReader(file(name)).summary().messages;
        }
        EXPECT_EQ(committed, static_cast<uint64_t>(count)) << name;
        publisher->leave();
    }

    std::unique_ptr<ChildProcess> startSecured(const std::string& name,
                                               const std::vector<std::string>& options) {
        std::vector<std::string> args = {"record", "--out", file(name), "--pattern", "sec:*"};
        args.insert(args.end(), options.begin(), options.end());
        auto child = recorder(args);
        const auto ready = child->readLine(20s);
        EXPECT_EQ(ready.value_or("(nothing)"), "tamberline_recorder recording to " + file(name));
        return child;
    }
};

TEST_F(SecuredRecorder, RecordsAnAuthenticatedServerWithAPasswordFileOrTheNatsVariables) {
    const std::string secret = "rec-Pw-7341";
    server.emplace(scratch,
                   "authorization {\n  user: \"ann\"\n  password: \"" + secret + "\"\n}\n");
    tamberline::NatsBridgeOptions sender;
    sender.servers = {server->url()};
    sender.user = "ann";
    sender.password = secret;
    std::ofstream(file("password")) << secret << "\n";

    auto fromFile = startSecured("file.db", {"--nats", server->url(), "--prefix", "sec", "--user",
                                             "ann", "--password-file", file("password")});
    sendAndAwait(sender, "file.db", 3);
    EXPECT_EQ(fromFile->stop(SIGINT), 0);

    // The variables fill what no option names; an option still asks for NATS.
    ::setenv("NATS_URL", server->url().c_str(), 1);
    ::setenv("NATS_USER", "ann", 1);
    ::setenv("NATS_PASSWORD", secret.c_str(), 1);
    auto fromVariables = startSecured("env.db", {"--prefix", "sec"});
    ::unsetenv("NATS_URL");
    ::unsetenv("NATS_USER");
    ::unsetenv("NATS_PASSWORD");
    sendAndAwait(sender, "env.db", 2);
    EXPECT_EQ(fromVariables->stop(SIGINT), 0);

    // An empty password file is refused before anything is created.
    std::ofstream(file("empty"));
    auto [lines, status] = run({"record", "--out", file("refused.db"), "--nats", server->url(),
                                "--user", "ann", "--password-file", file("empty")});
    EXPECT_EQ(status, 2);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0],
              "tamberline_recorder: the NATS password file '" + file("empty") + "' is empty");
    EXPECT_FALSE(std::filesystem::exists(file("refused.db")));
}

TEST_F(SecuredRecorder, RecordsAndPlaysOverMutualTls) {
    tamberline::testing::makeTestCertificates(scratch);
    server.emplace(scratch, "tls {\n  cert_file: \"" + file("server.pem") + "\"\n  key_file: \"" +
                                file("server.key") + "\"\n  ca_file: \"" + file("ca.pem") +
                                "\"\n  verify: true\n}\n");
    const std::string url = "tls://127.0.0.1:" + std::to_string(server->port());
    const std::vector<std::string> tls = {
        "--nats",       url,         "--prefix",         "sec",      "--tlsca",
        file("ca.pem"), "--tlscert", file("client.pem"), "--tlskey", file("client.key")};
    tamberline::NatsBridgeOptions peer;
    peer.servers = {url};
    peer.tlsCaFile = file("ca.pem");
    peer.tlsCertFile = file("client.pem");
    peer.tlsKeyFile = file("client.key");

    auto recording = startSecured("tls.db", tls);
    sendAndAwait(peer, "tls.db", 4);
    EXPECT_EQ(recording->stop(SIGINT), 0);

    // Without the client certificate the server refuses the recorder.
    auto [refusedLines, refused] = run({"record", "--out", file("none.db"), "--nats", url,
                                        "--tlsca", file("ca.pem"), "--duration", "1"});
    EXPECT_EQ(refused, 1) << (refusedLines.empty() ? "" : refusedLines.back());
    ASSERT_FALSE(refusedLines.empty());
    EXPECT_NE(refusedLines.back().find("the server asked for a client certificate"),
              std::string::npos)
        << refusedLines.back();

    // Played back to the same server, a bridge of this process receives it all.
    peer.subjectPrefix = "sec";
    peer.importPatterns = {"sec:*"};
    auto listener = std::make_unique<tamberline::NatsBridge>(peer);
    auto inbox = BusInbox::join(uniqueId("played"), {"sec:*"});
    std::vector<std::string> play = {"play", file("tls.db"), "--fast"};
    play.insert(play.end(), tls.begin(), tls.end());
    auto [lines, status] = run(play);
    EXPECT_EQ(status, 0) << (lines.empty() ? "" : lines.back());
    for (int i = 0; i < 4; ++i) {
        const auto message = inbox->next(20s);
        ASSERT_TRUE(message) << i;
        EXPECT_EQ(message->data, (json{{"i", i}}));
    }
    inbox->leave();
}

TEST_F(SecuredRecorder, HelpShowsNoSecretOfTheEnvironment) {
    ::setenv("NATS_URL", "nats://ann:Url-Secret-1@127.0.0.1:4999", 1);
    ::setenv("NATS_PASSWORD", "Env-Secret-2", 1);
    ::setenv("NATS_TOKEN", "Env-Secret-3", 1);
    std::vector<std::pair<std::string, std::vector<std::string>>> programs = {
        {TAMBERLINE_RECORDER, {"record", "--help"}}, {TAMBERLINE_RECORDER, {"play", "--help"}}};
    if (!std::string(TAMBERLINE_WORLD_SERVER).empty()) {
        programs.push_back({TAMBERLINE_WORLD_SERVER, {"--help"}});
        programs.push_back({TAMBERLINE_WORLD_CLIENT, {"--help"}});
    }
    for (const auto& [program, args] : programs) {
        ChildProcess child("/bin/bash",
                           {"-c", "exec '" + program + "' " + args[0] +
                                      (args.size() > 1 ? " " + args[1] : "") + " 2>&1"},
                           scratch);
        std::string text;
        while (auto line = child.readLine(20s)) {
            text += *line + "\n";
        }
        EXPECT_EQ(child.wait(20s), 0) << program;
        EXPECT_NE(text.find("--password-file"), std::string::npos) << program;
        EXPECT_EQ(text.find("Secret"), std::string::npos) << program << ":\n" << text;
    }
    ::unsetenv("NATS_URL");
    ::unsetenv("NATS_PASSWORD");
    ::unsetenv("NATS_TOKEN");
}

TEST_F(RecorderProgram, BadInputEndsWithStatusTwoAndOneClearLine) {
    std::ofstream(file("text.db")) << "this is not a recording, only some text";
    { std::ofstream existing(file("existing.db")); }
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"info", file("text.db")},
         "tamberline_recorder: " + file("text.db") +
             ": not a recording (reading the file header: file is not a database)"},
        {{"play", file("absent.db"), "--fast"},
         "tamberline_recorder: " + file("absent.db") +
             ": cannot open: unable to open database file"},
        {{"record", "--out", file("new.db"), "--pattern", "?x", "--duration", "1"},
         "tamberline_recorder: bad pattern '?x': "},
        {{"play", file("text.db"), "--topic", "?y"}, "tamberline_recorder: bad pattern '?y': "},
        {{"record", "--out", file("existing.db"), "--duration", "1"},
         "tamberline_recorder: " + file("existing.db") +
             ": already exists; a recording is never overwritten"},
        {{"play", file("text.db"), "--rate", "0"}, "--rate: Value 0 not in range"},
        {{"play", file("text.db"), "--rate", "2", "--fast"}, "--rate excludes --fast"},
        {{"verify", file("text.db"), "--manifest", file("absent.json")},
         "tamberline_recorder: " + file("text.db") + ": not a recording"},
#ifdef TAMBERLINE_RECORDER_VERIFY
        {{"verify", file("empty.db"), "--manifest", file("absent.json")}, "tamberline_recorder: "},
#endif
    };
    ASSERT_EQ(run({"record", "--out", file("empty.db"), "--duration", "0.01"}).second, 0);
    for (const auto& [args, start] : cases) {
        auto [lines, status] = run(args);
        EXPECT_EQ(status, 2) << args[0] << " " << args[1];
        ASSERT_FALSE(lines.empty()) << args[1];
        EXPECT_EQ(lines[0].rfind(start, 0), 0u) << lines[0];
    }
    EXPECT_FALSE(std::filesystem::exists(file("new.db")));
    EXPECT_EQ(std::filesystem::file_size(file("existing.db")), 0u);
}

}  // namespace
