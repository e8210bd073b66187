// tamberline_host serving examples/world.json under the floods a hostile client
// sends, over a real loopback nats-server: every bound world_server keeps holds,
// decided by counters and answers, never by how fast anything runs; and two
// hosts on one prefix share the map and never both run the market.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "HostTestSupport.h"
#include "NatsServerProcess.h"
#include "ProgramTestSupport.h"
#include "TestSupport.h"

namespace {

using hosttest::Asker;
using hosttest::boundedWorldManifest;
using hosttest::LoggedHost;
using hosttest::peakResidentBytes;
using nlohmann::json;
using tamberline::testing::ChildProcess;
using namespace std::chrono_literals;

class HostBounds : public ::testing::Test {
  protected:
    void SetUp() override { server.emplace(scratch); }
    std::string write(const std::string& file, const json& manifest) {
        return programtest::writeJson(scratchDir.path(), file, manifest);
    }
    std::unique_ptr<ChildProcess> host(const std::string& prefix) {
        return std::make_unique<ChildProcess>(
            HOST_PROGRAM,
            std::vector<std::string>{write("world.json", boundedWorldManifest()), "--nats",
                                     server->url(), "--prefix", prefix},
            scratch);
    }
    static json stopLine(ChildProcess& process) {
        EXPECT_EQ(process.stop(SIGTERM), 0);
        const std::string head = "tamberline_host stopped ";
        while (const auto line = process.readLine(10s)) {
            if (line->rfind(head, 0) == 0) {
                return json::parse(line->substr(head.size()));
            }
        }
        ADD_FAILURE() << "no stop line";
        return json::object();
    }

    tamberline::testing::ScratchDir scratchDir;
    const std::string scratch = scratchDir.path().string();
    std::optional<tamberline::testing::NatsServerProcess> server;
};

TEST_F(HostBounds, FloodsOfLargeIdsNewMarketsAndTilesStayWithinTheBounds) {
    auto served = host("flood");
    Asker flooder(server->url(), "flood", "flooder");
    ASSERT_TRUE(flooder.askUntilAnswered("globalmap:request", {{"type", "get_world_info"}}));

    // An id of 900 kB makes a request far above the request bound: the host's
    // bridge drops it unread; one above the id bound is refused, not echoed.
    flooder.inbox->publish("globalmap:request", {{"type", "get_world_info"},
                                                 {"request_id", std::string(900 * 1024, 'i')}});
    flooder.inbox->publish("globalmap:request",
                           {{"type", "get_world_info"}, {"request_id", std::string(300, 'i')}});
    auto reply = flooder.inbox->next(10s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->data, json({{"error", "request refused: request_id longer than 256 bytes"}}));

    // A thousand updates for new items create 64 markets at most; get_prices
    // still answers, well below the payload limit.
    // (In rounds of 100, below the bridge's import queue per client.)
    int refusedUpdates = 0;
    for (int round = 0; round < 10; ++round) {
        for (int i = 0; i < 100; ++i) {
            flooder.inbox->publish("economy:request",
                                   {{"type", "market_update"},
                                    {"item", "item" + std::to_string(round * 100 + i)},
                                    {"supply", 5}});
        }
        for (int i = 0; i < 100; ++i) {
            const auto update = flooder.inbox->next(20s);
            ASSERT_TRUE(update) << "updates answered: " << round * 100 + i;
            refusedUpdates += update->data["data"].contains("error") ? 1 : 0;
        }
    }
    EXPECT_EQ(refusedUpdates, 1000 - (64 - 6)) << "the six markets at start and 58 new ones";
    Asker other(server->url(), "flood", "other", true);
    const auto prices = other.askUntilAnswered("economy:request", {{"type", "get_prices"}});
    ASSERT_TRUE(prices);
    EXPECT_EQ((*prices)["data"]["market_data"].size(), 64u) << prices->dump().substr(0, 200);

    // A burst of tile requests, each of another chunk, from one client: its
    // excess is dropped at the bridge and the service's queues, and a client
    // arriving after it is answered.
    constexpr int kBurst = 20000;
    for (int i = 0; i < kBurst; ++i) {
        flooder.inbox->publish(
            "globalmap:request",
            {{"type", "get_tile"}, {"x", (i * 37) % 1000}, {"y", (i * 91) % 1000}});
    }
    ASSERT_TRUE(flooder.bridge->flush(30s));
    EXPECT_TRUE(other.askUntilAnswered("globalmap:request", {{"type", "get_world_info"}}));
    const uint64_t peak = peakResidentBytes(served->pid());

    const json stats = stopLine(*served);
    const json& map = stats["modules"]["globalmap"];
    const json& bridge = stats["nats"];
    const json& group = bridge["groups"]["world-map"];
    EXPECT_EQ(group["dropped_by_reason"]["too_large"], 1) << stats;
    EXPECT_EQ(group["dropped_by_reason"]["lost_in_transit"], 0) << "one client's stream, whole";
    // Every request the map's bridge took was answered, dropped for its age or
    // the service's queue bounds, or still waiting when the host stopped. (The
    // bridge's count is read just before it leaves, and it may still hand over
    // what it holds meanwhile, so the service may account for more.)
    const uint64_t accounted = map["served"].get<uint64_t>() + map["expired"].get<uint64_t>() +
                               map["shed"].get<uint64_t>() + map["dropped"].get<uint64_t>() +
                               map["queued"].get<uint64_t>();
    EXPECT_GE(accounted, group["received"].get<uint64_t>()) << stats;
    EXPECT_LE(map["queued"].get<uint64_t>(), 10000u + 1000u) << "the service's bounds";
    EXPECT_GT(group["dropped_by_reason"]["import_queue_full"].get<uint64_t>() +
                  map["shed"].get<uint64_t>() + map["expired"].get<uint64_t>(),
              0u)
        << "the burst's excess fell somewhere: " << stats;
    EXPECT_EQ(stats["modules"]["economy"]["failed"], 0) << "refused updates are answers";
    EXPECT_LT(peak, 256u * 1024 * 1024) << "peak resident bytes";
    std::printf("host peak resident size under the floods: %.1f MB\n", peak / 1e6);
}

// Hosts on one prefix share the map's requests as one queue group, each answered
// once; a second host with the market is refused, and the first serves on.
TEST_F(HostBounds, HostsShareTheMapAndASecondMarketIsRefused) {
    auto first = host("share");
    Asker asker(server->url(), "share", "asker");
    ASSERT_TRUE(asker.askUntilAnswered("economy:request", {{"type", "get_prices"}}));

    ChildProcess secondMarket(HOST_PROGRAM,
                              {write("second.json", boundedWorldManifest()), "--nats",
                               server->url(), "--prefix", "share"},
                              scratch);
    EXPECT_EQ(secondMarket.wait(30s), 1);
    std::string said;
    while (auto line = secondMarket.readLine(1s)) {
        said += *line + "\n";
    }
    EXPECT_EQ(said.find("tamberline_host stopped"), std::string::npos) << said;

    json mapOnly = boundedWorldManifest();
    mapOnly["modules"].erase(1);
    mapOnly["logs"]["console"] = "info";
    LoggedHost second({write("map.json", mapOnly), "--nats", server->url(), "--prefix", "share"},
                      scratch);
    ASSERT_TRUE(second.waitFor("serving 1 module", 30s));

    constexpr int kRequests = 200;
    std::vector<int> answers(kRequests, 0);
    {
        for (int i = 0; i < kRequests; ++i) {
            asker.inbox->publish("globalmap:request",
                                 {{"type", "get_world_info"}, {"request_id", i}});
        }
        for (int got = 0; got < kRequests; ++got) {
            const auto reply = asker.inbox->next(20s);
            if (!reply) {
                ADD_FAILURE() << "answers so far: " << got;
                break;
            }
            ++answers.at(reply->data["request_id"].get<size_t>());
        }
        EXPECT_FALSE(asker.inbox->next(300ms)) << "no request was answered twice";
        EXPECT_EQ(std::count(answers.begin(), answers.end(), 1), kRequests);
    }
    const json secondStats = second.stop();
    const json firstStats = stopLine(*first);
    const uint64_t firstServed = firstStats["modules"]["globalmap"]["served"];
    const uint64_t secondServed = secondStats["modules"]["globalmap"]["served"];
    EXPECT_GT(secondServed, 0u) << "the second host took a share" << secondStats << firstStats;
    EXPECT_GT(firstServed, 0u) << "the first host took a share";
    EXPECT_EQ(firstServed + secondServed, static_cast<uint64_t>(kRequests));
    EXPECT_EQ(secondStats["nats"]["groups"]["world-map"]["received"], secondServed);
}

// SIGTERM to a host with something stuck: it ends with status 1 and a stop
// line; that line's statistics.
json stoppedStuck(ChildProcess& served) {
    ::kill(served.pid(), SIGTERM);
    EXPECT_EQ(served.wait(30s), 1);
    const auto line = served.readLine(10s);
    const std::string head = "tamberline_host stopped ";
    if (!line || line->rfind(head, 0) != 0) {
        ADD_FAILURE() << "no stop line: " << line.value_or("(nothing)");
        return json::object();
    }
    return json::parse(line->substr(head.size()));
}

// A module whose request hangs is stuck; the market beside it answers all the
// while; SIGTERM ends the host within its stop deadline, its stop line naming
// what is stuck, with status 1.
TEST_F(HostBounds, SigtermEndsAHostWithAModuleStuckInARequest) {
    json manifest = boundedWorldManifest();
    manifest["modules"][0] = {{"name", "versioned"},
                              {"plugin", HOST_VERSIONED_A},
                              {"instances", "many"},
                              {"limits", {{"process_deadline_ms", 200}}}};
    manifest["limits"]["stop_deadline_ms"] = 500;
    ChildProcess served(
        HOST_PROGRAM, {write("stuck.json", manifest), "--nats", server->url(), "--prefix", "hang"},
        scratch);
    Asker asker(server->url(), "hang", "asker", false, {"versioned", "economy"});
    ASSERT_TRUE(asker.askUntilAnswered("versioned:request", {{"type", "count"}}));
    asker.inbox->publish("versioned:request", {{"type", "hang"}, {"request_id", "h"}});
    const auto hung = asker.inbox->next(20s);
    ASSERT_TRUE(hung);
    EXPECT_EQ(hung->data["error"], "request refused: no answer within 200 ms; the module is stuck");
    asker.inbox->publish("economy:request", {{"type", "get_prices"}});
    const auto prices = asker.inbox->next(20s);
    ASSERT_TRUE(prices);
    EXPECT_TRUE(prices->data["data"].contains("market_data")) << prices->data;

    const json stats = stoppedStuck(served);
    EXPECT_EQ(stats["stuck"], json({"module 'versioned' in a call"})) << stats;
    EXPECT_EQ(stats["modules"]["versioned"]["stuck"], true);
    EXPECT_EQ(stats["modules"]["economy"]["served"], 1);
}

// A module whose part of a tick never returns (its tick call, or its saved
// state for a tick report): past its tick deadline it is stuck, its requests
// refused at once, while the clock and the market go on; SIGTERM ends the host
// within its stop deadline, the stop line naming the tick, status 1.
struct StuckTick {
    const char* name;
    const char* config;  // the ticking module's, as JSON
    const char* tick;    // the tick it is stuck in
};

class HostBoundsStuckTick : public HostBounds, public ::testing::WithParamInterface<StuckTick> {};

TEST_P(HostBoundsStuckTick, SigtermEndsAHostWithAModuleStuckInItsTick) {
    const StuckTick& c = GetParam();
    json manifest = boundedWorldManifest();
    manifest["modules"][0] = {{"name", "ticking"},
                              {"plugin", HOST_TICKING_A},
                              {"config", json::parse(c.config)},
                              {"limits", {{"tick_deadline_ms", 200}}}};
    manifest["clock"] = {{"mode", "realtime"}, {"rate_hz", 20}, {"report_every_ticks", 2}};
    manifest["limits"]["stop_deadline_ms"] = 500;
    ChildProcess served(
        HOST_PROGRAM, {write("stuck.json", manifest), "--nats", server->url(), "--prefix", "tick"},
        scratch);
    Asker asker(server->url(), "tick", "asker", false, {"ticking", "economy"});
    ASSERT_TRUE(asker.askUntilAnswered("economy:request", {{"type", "get_prices"}}));
    // By id: a reply to an earlier attempt may still come in.
    int lastId = 0;
    const auto ask = [&](const std::string& topic, json request) -> std::optional<json> {
        request["request_id"] = ++lastId;
        asker.inbox->publish(topic, request);
        while (const auto reply = asker.inbox->next(20s)) {
            if (reply->data.value("request_id", 0) == lastId) {
                return reply->data;
            }
        }
        return std::nullopt;
    };
    const std::string refused = std::string(
                                    "request refused: the module is stuck in its part of "
                                    "tick ") +
                                c.tick + ", which did not return within 200 ms";
    bool stuck = false;
    for (int attempt = 0; attempt < 200 && !stuck; ++attempt) {
        const auto reply = ask("ticking:request", {{"type", "ticks"}});
        ASSERT_TRUE(reply);
        stuck = reply->value("error", "") == refused;
        if (!stuck) {
            EXPECT_LE(reply->value("ticks", 0), std::stoi(c.tick)) << *reply;
            std::this_thread::sleep_for(50ms);
        }
    }
    ASSERT_TRUE(stuck);
    const auto prices = ask("economy:request", {{"type", "get_prices"}});
    ASSERT_TRUE(prices);
    EXPECT_TRUE(prices->at("data").contains("market_data")) << *prices;

    const json stats = stoppedStuck(served);
    EXPECT_EQ(stats["stuck"], json({"module 'ticking' in a call",
                                    std::string("module 'ticking' in its part of tick ") + c.tick}))
        << stats;
    EXPECT_EQ(stats["modules"]["ticking"]["stuck"], true);
    EXPECT_GT(stats["clock"]["tick"].get<uint64_t>(), std::stoull(c.tick)) << "the clock went on";
    EXPECT_GE(stats["modules"]["economy"]["served"].get<uint64_t>(), 1u);
}

INSTANTIATE_TEST_SUITE_P(InItsTickOrItsState, HostBoundsStuckTick,
                         ::testing::Values(StuckTick{"tick", R"({"hang_tick": 3})", "3"},
                                           StuckTick{"state", R"({"hang_save": true})", "2"}),
                         [](const ::testing::TestParamInfo<StuckTick>& info) {
                             return std::string(info.param.name);
                         });

// An initialize that never returns at start-up: SIGTERM is taken all the same,
// and the host ends within its stop deadline naming the start-up as stuck.
TEST_F(HostBounds, SigtermEndsAHostWhoseStartUpHangs) {
    const std::string calls = (scratchDir.path() / "calls").string();
    const json manifest = {{"modules",
                            {{{"name", "versioned"},
                              {"plugin", HOST_VERSIONED_INITIALIZE_HANGS},
                              {"config", {{"calls", calls}}}}}},
                           {"limits", {{"stop_deadline_ms", 300}, {"call_deadline_ms", 600000}}}};
    ChildProcess starting(HOST_PROGRAM, {write("hangs.json", manifest)}, scratch);
    // Its initialize has begun, so its signals are taken by the host by now.
    for (int i = 0; i < 2000 && !std::filesystem::exists(calls); ++i) {
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(std::filesystem::exists(calls));
    ::kill(starting.pid(), SIGTERM);
    EXPECT_EQ(starting.wait(30s), 1);
    const auto line = starting.readLine(10s);
    ASSERT_TRUE(line);
    EXPECT_EQ(*line, R"(tamberline_host stopped {"modules":{},"stuck":["start-up"]})");
}

// A plugin that starts a thread in initialize and never joins it, rebuilt and
// reloaded by SIGHUP twenty times while it serves: each image its thread runs
// in stays loaded (said once per image), the host answers between reloads,
// and SIGTERM ends it with its stop line and status 0, not by a signal.
TEST_F(HostBounds, APluginWhoseThreadOutlivesItReloadedTwentyTimesThenStopped) {
    const auto plugin = scratchDir.path() / "versioned.so";
    // Made beside it and renamed over it: the watch never sees half a file.
    const auto build = [&](const char* source) {
        const auto made = scratchDir.path() / "versioned.so.new";
        std::filesystem::copy_file(source, made, std::filesystem::copy_options::overwrite_existing);
        std::filesystem::rename(made, plugin);
    };
    build(HOST_VERSIONED_A);
    const json manifest = {{"modules",
                            {{{"name", "versioned"},
                              {"plugin", plugin.string()},
                              {"config", {{"step", 1}, {"leak_thread", true}}}}}},
                           {"logs", {{"console", "info"}}}};
    LoggedHost served({write("leaky.json", manifest), "--nats", server->url(), "--prefix", "leak"},
                      scratch);
    Asker asker(server->url(), "leak", "asker", false, {"versioned"});
    ASSERT_TRUE(asker.askUntilAnswered("versioned:request", {{"type", "count"}}));
    int lastId = 0;
    for (int i = 1; i <= 20; ++i) {
        build(i % 2 == 1 ? HOST_VERSIONED_B : HOST_VERSIONED_A);
        ASSERT_EQ(::kill(served.pid(), SIGHUP), 0);
        ASSERT_TRUE(served.waitFor("module 'versioned' reloaded from", 60s, i))
            << "reload " << i << ":\n"
            << served.output();
        asker.inbox->publish("versioned:request", {{"type", "count"}, {"request_id", ++lastId}});
        auto reply = asker.inbox->next(20s);
        while (reply && reply->data.value("request_id", 0) != lastId) {
            reply = asker.inbox->next(20s);  // an answer to an earlier attempt
        }
        ASSERT_TRUE(reply) << "reload " << i;
        EXPECT_EQ(reply->data["version"], i % 2 == 1 ? "B" : "A") << reply->data;
        EXPECT_EQ(reply->data["generation"], i) << reply->data;
    }
    const json stats = served.stop();
    EXPECT_EQ(stats["modules"]["versioned"]["reloads"], 20) << stats;
    EXPECT_EQ(stats["modules"]["versioned"]["reload_failures"], 0) << stats;
    EXPECT_FALSE(stats.contains("stuck")) << stats;
    const std::string said = served.output();
    size_t kept = 0;
    for (size_t at = said.find("its code stays loaded"); at != std::string::npos;
         at = said.find("its code stays loaded", at + 1)) {
        ++kept;
    }
    EXPECT_EQ(kept, 21u) << said;
}

}  // namespace

// A reply above the payload limit is refused with an error that names it: the
// smaller of the manifest's max_reply_bytes and the server's max_payload.
TEST_F(HostBounds, AReplyAboveTheSmallerOfBothPayloadLimitsIsRefused) {
    struct Case {
        uint64_t maxReplyBytes;
        uint64_t limit;
    };
    server.emplace(scratch, "max_payload: 8192\n");
    for (const Case& bound : {Case{1000000, 8192}, Case{2000, 2000}}) {
        SCOPED_TRACE(bound.limit);
        json manifest = boundedWorldManifest();
        manifest["limits"]["max_reply_bytes"] = bound.maxReplyBytes;
        const std::string prefix = "payload-" + std::to_string(bound.limit);
        ChildProcess served(
            HOST_PROGRAM,
            {write(prefix + ".json", manifest), "--nats", server->url(), "--prefix", prefix},
            scratch);
        Asker asker(server->url(), prefix, "asker");
        const auto info = asker.askUntilAnswered("globalmap:request", {{"type", "get_world_info"}});
        ASSERT_TRUE(info) << "a small reply passes";
        EXPECT_EQ((*info)["status"], "success") << *info;

        asker.inbox->publish("globalmap:request",
                             {{"type", "get_chunk"}, {"chunk_x", 1}, {"chunk_y", 2}});
        const auto refused = asker.inbox->next(20s);
        ASSERT_TRUE(refused);
        const std::string error = refused->data.value("error", "");
        const std::string tail =
            " bytes) is above the payload limit of " + std::to_string(bound.limit) + " bytes";
        EXPECT_EQ(error.rfind("request refused: the reply (", 0), 0u) << refused->data;
        ASSERT_GT(error.size(), tail.size());
        EXPECT_EQ(error.substr(error.size() - tail.size()), tail) << refused->data;
        const json stats = stopLine(served);
        EXPECT_EQ(stats["modules"]["globalmap"]["failed"], 1) << stats;
        EXPECT_EQ(stats["nats"]["dropped_by_reason"]["oversized"], 0)
            << "nothing dropped on the way";
    }
}
