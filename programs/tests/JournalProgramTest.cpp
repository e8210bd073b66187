// tamberline_host with a journal, as a user runs it, over a real loopback
// nats-server:
//  - the sample game, killed with SIGKILL at 20 moments (each after a number of
//    answered requests drawn from a seeded generator) while a client trades and
//    asks, and resumed after each: every request whose reply came is one the
//    journal holds as applied, and the tick hashes of the killed and resumed
//    runs equal, at every tick, those of a run never killed that was given the
//    journal's requests at their stamps;
//  - a journal truncated, corrupted, of another manifest, or holding a state the
//    module's build refuses: exit 2, a line saying why, the file byte for byte
//    as it was;
//  - a request during which its module crashed the host is refused when the
//    host resumes, with an error reply to its client, and the requests before
//    it are kept.
#include <signal.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "BusInbox.h"
#include "NatsServerProcess.h"
#include "ProgramTestSupport.h"
#include "TestSupport.h"
#include "tamberline/IntraIOManager.h"
#include "tamberline/NatsBridge.h"
#include "tamberline/StampOrder.h"

namespace {

using nlohmann::json;
using tamberline::testing::BusInbox;
using tamberline::testing::ChildProcess;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kStopped = "request refused: it stopped the module";

// examples/game.json with this build's plugins, ticking at 100 Hz with a report
// every tick.
json sampleGame() {
    std::ifstream in(std::string(JOURNAL_SOURCE_DIR) + "/examples/game.json");
    json manifest = json::parse(in);
    for (json& module : manifest["modules"]) {
        module["plugin"] =
            std::string(JOURNAL_MODULES_DIR) + "/" + module["name"].get<std::string>() + ".so";
    }
    manifest["clock"].update({{"rate_hz", 100}, {"report_every_ticks", 1}});
    manifest.erase("nats");  // the command line names the server and the prefix
    return manifest;
}

// A counter (the host tests' versioned module) beside the market, with a clock.
json counterGame(const std::string& counterPlugin) {
    json manifest = sampleGame();
    json market = manifest["modules"][2];
    manifest["modules"] =
        json::array({json{{"name", "counter"}, {"plugin", counterPlugin}}, market});
    return manifest;
}

// A client on this process's bus bridged to the host's prefix: it asks the
// modules and the clock, each reply to its own bridge, and hears the tick reports.
class Client {
  public:
    Client(const std::string& url, const std::string& prefix,
           const std::vector<std::string>& modules) {
        tamberline::IntraIOManager::getInstance().setLogLevel(spdlog::level::warn);
        tamberline::NatsBridgeOptions options;
        options.servers = {url};
        options.subjectPrefix = prefix;
        options.instanceId = tamberline::testing::uniqueId(prefix + "-client-bridge");
        std::vector<std::string> replies;
        for (const std::string& module : modules) {
            options.exportPatterns.push_back(module + ":request");
            replies.push_back(module + ":response");
        }
        options.exportPatterns.push_back("host:request");
        replies.push_back("host:response");
        options.privateReplyPatterns = replies;
        options.importPatterns = replies;
        options.importPatterns.push_back("host:tick");
        bridge = std::make_unique<tamberline::NatsBridge>(options);
        inbox = BusInbox::join(tamberline::testing::uniqueId(prefix + "-client"),
                               options.importPatterns);
    }
    ~Client() { inbox->leave(); }

    void send(const std::string& topic, const json& request) { inbox->publish(topic, request); }

    // The next reply (a tick report is kept on the way), or nullopt after `timeout`.
    std::optional<json> nextReply(std::chrono::milliseconds timeout) {
        const auto until = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < until) {
            const auto message = inbox->next(std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now()));
            if (!message) {
                break;
            }
            if (message->topic == "host:tick") {
                reports[message->data["tick"].get<uint64_t>()].push_back(message->data["hashes"]);
                continue;
            }
            return message->data;
        }
        return std::nullopt;
    }
    // The reply to the request `id`, passing over others (kept in `others`).
    std::optional<json> replyTo(const std::string& id, std::chrono::milliseconds timeout) {
        const auto until = std::chrono::steady_clock::now() + timeout;
        while (auto reply = nextReply(std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::max(until - std::chrono::steady_clock::now(),
                            std::chrono::steady_clock::duration(0))))) {
            if (reply->value("request_id", json()) == id) {
                return reply;
            }
            others.push_back(*reply);
        }
        return std::nullopt;
    }
    // Asks the clock's status until a host answers (it may still be starting).
    json waitServing() {
        for (int attempt = 0; attempt < 150; ++attempt) {
            const std::string id = "status-" + std::to_string(++asked);
            send("host:request", {{"type", "status"}, {"request_id", id}});
            if (auto reply = replyTo(id, 200ms)) {
                return *reply;
            }
        }
        ADD_FAILURE() << "no host answered";
        return json::object();
    }
    json ask(const std::string& topic, json request) {
        const std::string id = "ask-" + std::to_string(++asked);
        request["request_id"] = id;
        send(topic, request);
        const auto reply = replyTo(id, 20s);
        EXPECT_TRUE(reply) << "no reply to " << request;
        return reply.value_or(json::object());
    }

    std::map<uint64_t, std::vector<json>> reports;  // tick -> the hashes of each report of it
    std::vector<json> others;                       // replies passed over
    uint64_t asked = 0;

  private:
    std::unique_ptr<tamberline::NatsBridge> bridge;
    std::shared_ptr<BusInbox> inbox;
};

// One row of the journal: a request and where its module applied it.
struct Row {
    int64_t sequence;
    std::string module;
    std::string topic;
    json request;
    uint64_t tick;
    uint64_t place;
    std::string state;
};

std::vector<Row> journalRows(const std::string& path) {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* rows = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db,
                                 "SELECT j.seq, j.module, m.topic, m.payload, j.tick, j.place, "
                                 "j.state FROM journal j JOIN messages m ON m.seq = j.seq "
                                 "ORDER BY j.seq",
                                 -1, &rows, nullptr),
              SQLITE_OK);
    std::vector<Row> found;
    while (sqlite3_step(rows) == SQLITE_ROW) {
        const auto* payload = static_cast<const uint8_t*>(sqlite3_column_blob(rows, 3));
        const auto text = [&](int column) {
            return std::string(reinterpret_cast<const char*>(sqlite3_column_text(rows, column)));
        };
        found.push_back(Row{sqlite3_column_int64(rows, 0), text(1), text(2),
                            json::from_msgpack(payload, payload + sqlite3_column_bytes(rows, 3)),
                            static_cast<uint64_t>(sqlite3_column_int64(rows, 4)),
                            static_cast<uint64_t>(sqlite3_column_int64(rows, 5)), text(6)});
    }
    sqlite3_finalize(rows);
    sqlite3_close(db);
    return found;
}

class JournalProgram : public programtest::NatsProgramTest {
  protected:
    std::unique_ptr<ChildProcess> startHost(const std::string& manifest, const std::string& prefix,
                                            const std::vector<std::string>& extra) {
        std::vector<std::string> args = {manifest, "--nats", server->url(), "--prefix", prefix};
        args.insert(args.end(), extra.begin(), extra.end());
        return std::make_unique<ChildProcess>(JOURNAL_HOST, args, scratch);
    }
    // Exit status and every line of a host run to its end.
    std::pair<int, std::string> runHost(const std::string& arguments) {
        return tamberline::testing::runShell(std::string(JOURNAL_HOST) + " " + arguments +
                                             " 2>&1 >/dev/null");
    }
};

TEST_F(JournalProgram, KilledAtTwentyMomentsAndResumedTheGameIsTheOneNeverKilled) {
    json manifest = sampleGame();
    manifest["journal"] = {{"path", "game.journal"}, {"checkpoint_every_ticks", 25}};
    const std::string file = write("game.json", manifest);
    const std::vector<std::string> modules = {"globalmap", "settlements", "economy"};
    Client client(server->url(), "kill", modules);
    std::mt19937 random(20270103);
    const char* goods[] = {"food", "wood", "iron_ore", "coal"};
    const auto nextRequest = [&]() -> std::pair<std::string, json> {
        switch (random() % 4) {
            case 0:
                return {
                    "globalmap:request",
                    {{"type", "get_tile"}, {"tile_x", random() % 64}, {"tile_y", random() % 64}}};
            case 1:
                return {"economy:request", {{"type", "get_prices"}}};
            default:
                return {"economy:request",
                        {{"type", "trade"},
                         {"action", random() % 2 == 0 ? "buy" : "sell"},
                         {"item", goods[random() % 4]},
                         {"quantity", 1 + static_cast<int>(random() % 20)}}};
        }
    };
    std::map<std::string, json> answered;  // request_id -> its reply
    uint64_t sent = 0;
    const auto take = [&](const json& reply) {
        if (reply.contains("request_id") &&
            reply["request_id"].get<std::string>().rfind("r", 0) == 0) {
            answered[reply["request_id"].get<std::string>()] = reply;
        }
    };
    constexpr int kKills = 20;
    for (int run = 0; run <= kKills; ++run) {
        auto host =
            startHost(file, "kill",
                      run == 0 ? std::vector<std::string>{} : std::vector<std::string>{"--resume"});
        client.waitServing();
        for (const json& reply : client.others) {
            take(reply);  // the late replies of the last run, refusals of its requests in flight
        }
        client.others.clear();
        // A moment of the run decided by events: after this many replies, with
        // up to four requests in flight.
        const uint64_t killAfter = 2 + random() % 12;
        size_t inFlight = 0;
        for (uint64_t got = 0; got < killAfter;) {
            while (inFlight < 4) {
                auto [topic, request] = nextRequest();
                request["request_id"] = "r" + std::to_string(++sent);
                client.send(topic, request);
                ++inFlight;
            }
            const auto reply = client.nextReply(20s);
            ASSERT_TRUE(reply) << "run " << run << ": no reply";
            take(*reply);
            ++got;
            --inFlight;
        }
        if (run < kKills) {
            EXPECT_EQ(host->stop(SIGKILL), 128 + SIGKILL);
        } else {
            EXPECT_EQ(host->stop(SIGTERM), 0);
        }
    }
    while (auto reply = client.nextReply(300ms)) {
        take(*reply);
    }

    // Every answered request is in the journal as applied, but those refused as
    // in flight.
    const std::vector<Row> rows = journalRows((scratchDir.path() / "game.journal").string());
    std::map<std::string, const Row*> byId;
    std::vector<Row> applied;
    for (const Row& row : rows) {
        byId[row.request.value("request_id", "")] = &row;
        if (row.state == "applied") {
            applied.push_back(row);
        }
    }
    size_t refused = 0;
    for (const auto& [id, reply] : answered) {
        ASSERT_TRUE(byId.count(id)) << id << " answered but not in the journal: " << reply;
        if (reply.value("error", "") == kStopped) {
            EXPECT_EQ(byId[id]->state, "refused") << id;
            ++refused;
        } else {
            EXPECT_EQ(byId[id]->state, "applied") << id << ": " << reply;
            EXPECT_EQ(reply["stamp"]["tick"], byId[id]->tick) << id;
        }
    }
    EXPECT_GT(answered.size(), static_cast<size_t>(kKills) * 2);

    // The run never killed: a host given the journal's requests at their stamps,
    // its clock stepped from one stamp to the next.
    auto reference = startHost(write("reference.json", sampleGame()), "ref", {"--mode", "paused"});
    Client steps(server->url(), "ref", modules);
    steps.waitServing();
    tamberline::sortByStamp(applied, [&](const Row& row) {
        const size_t module = static_cast<size_t>(
            std::find(modules.begin(), modules.end(), row.module) - modules.begin());
        return tamberline::RequestStamp{row.tick, module, row.place};
    });
    uint64_t tick = 0;
    const auto stepTo = [&](uint64_t target) {
        if (target > tick) {
            EXPECT_EQ(
                steps.ask("host:request", {{"type", "step"}, {"ticks", target - tick}})["tick"],
                target);
            tick = target;
        }
    };
    for (const Row& row : applied) {
        stepTo(row.tick);
        json request = row.request;
        request.erase("reply_to");
        request.erase("request_id");
        EXPECT_EQ(steps.ask(row.topic, request)["stamp"]["tick"], row.tick);
    }
    ASSERT_FALSE(client.reports.empty());
    const uint64_t last = client.reports.rbegin()->first;
    stepTo(last);
    // A report may come in after the step's reply: a bridge takes what comes
    // from each sender in turn.
    while (steps.reports.count(last) == 0 && steps.nextReply(5s)) {
    }
    EXPECT_EQ(reference->stop(SIGTERM), 0);

    size_t compared = 0;
    for (const auto& [reportTick, hashes] : client.reports) {
        const auto never = steps.reports.find(reportTick);
        ASSERT_NE(never, steps.reports.end()) << "tick " << reportTick;
        for (const json& killed : hashes) {
            EXPECT_EQ(killed, never->second.front()) << "tick " << reportTick;
            ++compared;
        }
    }
    EXPECT_GE(compared, static_cast<size_t>(kKills));  // each life reported at least once
    std::cout << answered.size() << " answered of " << sent << " sent, " << applied.size()
              << " applied, " << refused << " refused as in flight; " << compared
              << " tick reports compared up to tick " << client.reports.rbegin()->first << "\n";
}

TEST_F(JournalProgram, AJournalTruncatedCorruptedForeignOrRefusedByItsModuleIsLeftUntouched) {
    json manifest = counterGame(JOURNAL_COUNTER);
    manifest["journal"] = {{"path", "kept.journal"}};
    const std::string file = write("counter.json", manifest);
    {
        Client client(server->url(), "bad", {"counter", "economy"});
        auto host = startHost(file, "bad", {});
        client.waitServing();
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(client.ask("counter:request", {{"type", "count"}})["count"], i + 1);
        }
        EXPECT_EQ(host->stop(SIGTERM), 0);
    }
    const fs::path kept = scratchDir.path() / "kept.journal";
    const std::string bytes = tamberline::testing::readBytes(kept);
    ASSERT_GT(bytes.size(), 4096u);

    json foreign = manifest;
    foreign["modules"][0]["config"] = {{"step", 2}};
    json refusing = counterGame(JOURNAL_COUNTER_REFUSING);
    refusing["journal"] = manifest["journal"];
    struct Case {
        const char* name;
        std::string content;  // the journal's file
        json manifest;
        const char* said;
    };
    std::string corrupted = bytes;
    for (size_t i = bytes.size() / 2; i < bytes.size() / 2 + 512; ++i) {
        corrupted[i] = static_cast<char>(0xA5);
    }
    const std::vector<Case> cases = {
        {"truncated", bytes.substr(0, bytes.size() / 2), manifest, "kept.journal"},
        {"corrupted", corrupted, manifest, "kept.journal"},
        {"foreign", bytes, foreign, "the journal of another game"},
        {"refused", bytes, refusing, "module 'counter' refused the checkpoint's state"},
    };
    for (const Case& each : cases) {
        const fs::path folder = scratchDir.path() / each.name;
        fs::create_directories(folder);
        tamberline::testing::writeInPlace(folder / "kept.journal", each.content);
        const std::string manifestFile = programtest::writeJson(folder, "game.json", each.manifest);
        const auto [status, said] = runHost(manifestFile + " --resume");
        EXPECT_EQ(status, 2) << each.name << ": " << said;
        EXPECT_NE(said.find("tamberline_host: journal refused, nothing written: "),
                  std::string::npos)
            << each.name << ": " << said;
        EXPECT_NE(said.find(each.said), std::string::npos) << each.name << ": " << said;
        EXPECT_TRUE(tamberline::testing::readBytes(folder / "kept.journal") == each.content)
            << each.name;
        EXPECT_FALSE(fs::exists(folder / "kept.journal-wal")) << each.name;
    }
    // Without --resume an existing journal is never taken over, named by the
    // manifest or by --journal.
    json plain = manifest;
    plain.erase("journal");
    for (const std::string& arguments :
         {file, write("plain.json", plain) + " --journal " + kept.string()}) {
        const auto [status, said] = runHost(arguments);
        EXPECT_EQ(status, 2) << arguments << ": " << said;
        EXPECT_NE(said.find(kept.string() + ": already exists"), std::string::npos) << said;
        EXPECT_TRUE(tamberline::testing::readBytes(kept) == bytes) << arguments;
    }
}

TEST_F(JournalProgram, ARequestThatCrashedItsModuleIsRefusedOnResumeAndTheRestIsKept) {
    json manifest = counterGame(JOURNAL_COUNTER);
    manifest["journal"] = {{"path", "crash.journal"}, {"sync", "always"}};
    const std::string file = write("crash.json", manifest);
    Client client(server->url(), "crash", {"counter", "economy"});
    // --resume with no journal yet is a new game, and says so.
    auto host = startHost(file, "crash", {"--resume"});
    client.waitServing();
    EXPECT_EQ(client.ask("counter:request", {{"type", "count"}})["count"], 1);
    EXPECT_EQ(client.ask("counter:request", {{"type", "count"}})["count"], 2);
    const json traded =
        client.ask("economy:request",
                   {{"type", "trade"}, {"action", "buy"}, {"item", "food"}, {"quantity", 5}});
    EXPECT_EQ(traded["data"]["status"], "trade_executed") << traded;
    client.send("counter:request", {{"type", "crash"}, {"request_id", "poison"}});
    EXPECT_EQ(host->wait(20s), 128 + SIGSEGV);

    auto resumed = startHost(file, "crash", {"--resume"});
    const auto refusal = client.replyTo("poison", 20s);
    ASSERT_TRUE(refusal);
    EXPECT_EQ(*refusal, (json{{"error", kStopped}, {"request_id", "poison"}}));
    // The requests before it are all there, and the game goes on.
    EXPECT_EQ(client.ask("counter:request", {{"type", "count"}})["count"], 3);
    const json prices = client.ask("economy:request", {{"type", "get_prices"}});
    EXPECT_TRUE(prices["data"].contains("market_data")) << prices;
    EXPECT_EQ(resumed->stop(SIGTERM), 0);

    std::map<std::string, size_t> states;
    for (const Row& row : journalRows((scratchDir.path() / "crash.journal").string())) {
        ++states[row.state];
    }
    EXPECT_EQ(states["refused"], 1u);
    EXPECT_EQ(states["applied"], 5u);
    EXPECT_EQ(states["in_flight"], 0u);
}

}  // namespace
