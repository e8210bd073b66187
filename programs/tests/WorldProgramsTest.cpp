// world_server and world_client end to end, as separate processes on a real
// nats-server.
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "BusInbox.h"
#include "NatsServerProcess.h"
#include "TestSupport.h"
#include "tamberline/IntraIOManager.h"
#include "tamberline/NatsBridge.h"

namespace {

using nlohmann::json;
using tamberline::testing::ChildProcess;
using tamberline::testing::NatsServerProcess;
using namespace std::chrono_literals;

class WorldPrograms : public ::testing::Test {
  protected:
    void SetUp() override {
        if (std::string(TAMBERLINE_WORLD_SERVER).empty()) {
            GTEST_SKIP() << "world programs not built";
        }
        server.emplace(scratch);
    }

    // A world_server on the test's server, once it says it is ready.
    std::unique_ptr<ChildProcess> startServer(const std::vector<std::string>& extra = {}) {
        std::vector<std::string> args = {"--nats", server->url(), "--prefix", "game7"};
        args.insert(args.end(), extra.begin(), extra.end());
        auto process = std::make_unique<ChildProcess>(TAMBERLINE_WORLD_SERVER, args, scratch);
        const auto ready = process->readLine(20s);
        if (!ready || ready->rfind("world_server ready", 0) != 0) {
            throw std::runtime_error("world_server did not start");
        }
        return process;
    }

    // A bridge's options on the test's server under the programs' prefix.
    tamberline::NatsBridgeOptions onGame7(std::vector<std::string> exports,
                                          std::vector<std::string> imports) const {
        tamberline::NatsBridgeOptions options;
        options.servers = {server->url()};
        options.subjectPrefix = "game7";
        options.exportPatterns = std::move(exports);
        options.importPatterns = std::move(imports);
        return options;
    }

    std::unique_ptr<ChildProcess> client(const std::vector<std::string>& extra = {}) {
        std::vector<std::string> args = {"--nats", server->url(), "--prefix", "game7"};
        args.insert(args.end(), extra.begin(), extra.end());
        return std::make_unique<ChildProcess>(TAMBERLINE_WORLD_CLIENT, args, scratch);
    }

    // Declared before the server, so that the server is gone before its
    // directory is removed.
    tamberline::testing::ScratchDir scratchDir;
    const std::string scratch = scratchDir.path().string();
    std::optional<NatsServerProcess> server;
};

TEST_F(WorldPrograms, ClientGetsTheWorldTheTileAndThePricesThenTheServerStopsCleanly) {
    ChildProcess worldServer(TAMBERLINE_WORLD_SERVER,
                             {"--nats", server->url(), "--prefix", "game7"}, scratch);
    const auto ready = worldServer.readLine(10s);
    ASSERT_TRUE(ready);
    EXPECT_EQ(ready->rfind("world_server ready", 0), 0u) << *ready;

    auto worldClient = client();
    std::vector<json> replies;
    while (auto line = worldClient->readLine(10s)) {
        replies.push_back(json::parse(*line));  // one compact JSON value per line
    }
    EXPECT_EQ(worldClient->wait(5s), 0);
    ASSERT_EQ(replies.size(), 3u);
    EXPECT_EQ(replies[0]["world_info"]["world_seed"], 42);
    EXPECT_EQ(replies[0]["world_info"]["world_size"], 1000);
    EXPECT_EQ(replies[1]["tile"]["x"], 32);
    EXPECT_EQ(replies[1]["tile"]["y"], 32);
    EXPECT_EQ(replies[1]["status"], "success");
    EXPECT_EQ(replies[2]["source"], "economy");
    EXPECT_EQ(replies[2]["data"]["market_data"].size(), 6u);

    EXPECT_EQ(worldServer.stop(SIGTERM), 0) << "SIGTERM ends the server cleanly";
}

TEST_F(WorldPrograms, ClientWithoutAnAnswerSaysSoAndFails) {
    auto noWorldServer = client({"--timeout", "0.5"});
    EXPECT_FALSE(noWorldServer->readLine(5s)) << "nothing printed on standard output";
    EXPECT_EQ(noWorldServer->wait(5s), 1);

    const std::string nothingThere =
        "nats://127.0.0.1:" + std::to_string(tamberline::testing::freeLoopbackPort());
    ChildProcess noNats(TAMBERLINE_WORLD_CLIENT, {"--nats", nothingThere}, scratch);
    EXPECT_EQ(noNats.wait(10s), 1);
}

// Requests the modules throw on are answered with an error and the server goes
// on; under the address sanitizer this is the path that once read a dead list.
TEST_F(WorldPrograms, RequestsTheModulesThrowOnAreAnsweredAndTheServerGoesOn) {
    auto worldServer = startServer();
    tamberline::IntraIOManager::getInstance().setLogLevel(spdlog::level::warn);
    const tamberline::NatsBridgeOptions options = onGame7(
        {"economy:request", "globalmap:request"}, {"economy:response", "globalmap:response"});
    tamberline::NatsBridge bridge(options);
    auto inbox = tamberline::testing::BusInbox::join("asker", options.importPatterns);

    const struct {
        const char* topic;
        json request;
    } thrown[] = {
        {"economy:request", {{"type", 5}}},
        {"economy:request", {{"type", "trade"}, {"action", "buy"}, {"quantity", "many"}}},
        {"globalmap:request", {{"type", "get_tile"}, {"tile_x", "left"}, {"tile_y", 0}}},
    };
    int id = 0;
    for (const auto& c : thrown) {
        json request = c.request;
        request["request_id"] = ++id;
        inbox->publish(c.topic, request);
        const auto reply = inbox->next(10s);
        ASSERT_TRUE(reply) << "no answer to " << request.dump();
        EXPECT_EQ(reply->data["request_id"], id);
        EXPECT_EQ(reply->data["error"].get<std::string>().rfind("request refused: ", 0), 0u)
            << reply->data.dump();
    }
    inbox->publish("economy:request", json{{"type", "get_prices"}, {"request_id", "after"}});
    const auto prices = inbox->next(10s);
    ASSERT_TRUE(prices);
    EXPECT_EQ(prices->data["request_id"], "after");
    EXPECT_EQ(prices->data["data"]["market_data"].size(), 6u);
    inbox->leave();
    EXPECT_EQ(worldServer->stop(SIGTERM), 0);
}

// The programs take their server and credentials from the environment and from
// files, as the NATS tools do, so no secret needs to be on a command line.
TEST_F(WorldPrograms, ServerAndCredentialsComeFromTheEnvironmentAndFiles) {
    const std::string secret = "se/cr,et@9";
    server.emplace(scratch,
                   "authorization {\n  user: \"ann\"\n  password: \"" + secret + "\"\n}\n");
    ::setenv("NATS_URL", server->url().c_str(), 1);
    ::setenv("NATS_USER", "ann", 1);
    ::setenv("NATS_PASSWORD", secret.c_str(), 1);
    ChildProcess worldServer(TAMBERLINE_WORLD_SERVER, {"--prefix", "game7"}, scratch);
    ::unsetenv("NATS_URL");
    ::unsetenv("NATS_USER");
    ::unsetenv("NATS_PASSWORD");
    const auto ready = worldServer.readLine(10s);
    ASSERT_TRUE(ready);
    EXPECT_EQ(ready->rfind("world_server ready", 0), 0u) << *ready;

    std::ofstream(scratch + "/password") << secret << "\n";
    auto worldClient = client({"--user", "ann", "--password-file", scratch + "/password"});
    int lines = 0;
    while (worldClient->readLine(10s)) {
        ++lines;
    }
    EXPECT_EQ(worldClient->wait(5s), 0);
    EXPECT_EQ(lines, 3);

    auto unreadable = client({"--user", "ann", "--password-file", scratch + "/absent"});
    EXPECT_EQ(unreadable->wait(10s), 1);
    auto noPassword = client({"--user", "ann", "--timeout", "0.5"});
    EXPECT_EQ(noPassword->wait(10s), 1) << "the server refuses a user without the password";
    EXPECT_EQ(worldServer.stop(SIGTERM), 0);
}

// The bounds are on the command line, said in the ready line and hold; the stop
// line carries the services' counts, endpoint drops among them.
TEST_F(WorldPrograms, ServiceLimitsAreSaidAtStartAndHold) {
    ChildProcess worldServer(TAMBERLINE_WORLD_SERVER,
                             {"--nats", server->url(), "--prefix", "game7", "--max-markets", "7"},
                             scratch);
    const auto ready = worldServer.readLine(20s);
    ASSERT_TRUE(ready);
    EXPECT_EQ(*ready,
              "world_server ready (prefix game7; max_cached_chunks 1024, max_markets 7, "
              "max_request_bytes 65536, max_request_id_bytes 256, max_request_age_ms 5000, "
              "max_queued_per_client 1000, max_queued_requests 10000)");

    tamberline::IntraIOManager::getInstance().setLogLevel(spdlog::level::warn);
    const tamberline::NatsBridgeOptions options =
        onGame7({"economy:request"}, {"economy:response"});
    tamberline::NatsBridge bridge(options);
    auto inbox = tamberline::testing::BusInbox::join("updater", options.importPatterns);
    std::vector<json> replies;
    for (const char* item : {"gold", "silver", "coal"}) {
        inbox->publish("economy:request",
                       {{"type", "market_update"}, {"item", item}, {"supply", 9}});
        const auto reply = inbox->next(10s);
        ASSERT_TRUE(reply) << item;
        replies.push_back(reply->data);
    }
    EXPECT_EQ(replies[0]["data"]["status"], "updated");
    EXPECT_EQ(replies[1]["data"]["error"], "Market limit reached: 7 markets");
    EXPECT_EQ(replies[2]["data"]["status"], "updated");

    // A request beyond the size bound is dropped unanswered by the server's
    // bridge; an id beyond its bound is refused and not echoed.
    inbox->publish("economy:request", {{"type", "get_prices"}, {"pad", std::string(70000, 'p')}});
    inbox->publish("economy:request",
                   {{"type", "get_prices"}, {"request_id", std::string(300, 'i')}});
    const auto longId = inbox->next(10s);
    ASSERT_TRUE(longId);
    EXPECT_EQ(longId->data, json({{"error", "request refused: request_id longer than 256 bytes"}}));
    EXPECT_FALSE(inbox->next(200ms)) << "the oversized request had no answer";

    ::kill(worldServer.pid(), SIGTERM);
    const auto stopped = worldServer.readLine(10s);
    ASSERT_TRUE(stopped);
    const std::string head = "world_server stopped ";
    ASSERT_EQ(stopped->rfind(head, 0), 0u) << *stopped;
    const json stoppedWith = json::parse(stopped->substr(head.size()));
    const json& serverStats = stoppedWith["bridges"]["market"];
    EXPECT_EQ(serverStats["dropped_by_reason"]["too_large"], 1) << *stopped;
    EXPECT_EQ(serverStats["dropped_by_reason"]["lost_in_transit"], 0) << "a refusal is no gap";
    const json& services = stoppedWith["services"];
    EXPECT_EQ(services["market"]["served"], 4);
    EXPECT_EQ(services["market"]["dropped"], 0);
    EXPECT_EQ(services["map"]["dropped"], 0);
    EXPECT_EQ(worldServer.wait(10s), 0);
}

// A second server on a prefix refuses to run a second market, which would
// diverge from the first; map-only servers share the map's requests, so each
// request is answered once.
TEST_F(WorldPrograms, ASecondMarketRefusesAndMapServersShareTheWork) {
    auto first = startServer();
    ChildProcess secondMarket(TAMBERLINE_WORLD_SERVER,
                              {"--nats", server->url(), "--prefix", "game7"}, scratch);
    EXPECT_EQ(secondMarket.wait(20s), 1);
    EXPECT_FALSE(secondMarket.readLine(100ms)) << "it never said it was ready";
    auto mapOnly = startServer({"--no-market"});

    tamberline::IntraIOManager::getInstance().setLogLevel(spdlog::level::warn);
    const tamberline::NatsBridgeOptions options =
        onGame7({"globalmap:request"}, {"globalmap:response"});
    tamberline::NatsBridge bridge(options);
    auto inbox = tamberline::testing::BusInbox::join("map-asker", options.importPatterns);
    constexpr int kRequests = 20;
    for (int i = 0; i < kRequests; ++i) {
        inbox->publish("globalmap:request", {{"type", "get_world_info"}, {"request_id", i}});
    }
    std::vector<int> answers(kRequests, 0);
    for (int got = 0; got < kRequests; ++got) {
        const auto reply = inbox->next(10s);
        ASSERT_TRUE(reply) << "answers so far: " << got;
        ++answers.at(reply->data["request_id"].get<size_t>());
    }
    EXPECT_FALSE(inbox->next(300ms)) << "no request was answered twice";
    EXPECT_EQ(std::count(answers.begin(), answers.end(), 1), kRequests);
    inbox->leave();
    EXPECT_EQ(mapOnly->stop(SIGTERM), 0);
    EXPECT_EQ(first->stop(SIGTERM), 0);
}

// Two servers with the market started together: exactly one serves it, the
// other stops as a second market would.
TEST_F(WorldPrograms, OfTwoMarketsStartedTogetherExactlyOneRuns) {
    for (int trial = 0; trial < 20; ++trial) {
        const std::vector<std::string> args = {"--nats", server->url(), "--prefix",
                                               "race" + std::to_string(trial)};
        ChildProcess one(TAMBERLINE_WORLD_SERVER, args, scratch);
        ChildProcess two(TAMBERLINE_WORLD_SERVER, args, scratch);
        // Both have decided before either stops: a holder that left early
        // would free the role for a late claim.
        std::vector<ChildProcess*> running;
        for (ChildProcess* process : {&one, &two}) {
            const auto line = process->readLine(20s);
            if (line && line->rfind("world_server ready", 0) == 0) {
                running.push_back(process);
            } else {
                EXPECT_EQ(process->wait(20s), 1) << "trial " << trial;
            }
        }
        EXPECT_EQ(running.size(), 1u) << "trial " << trial;
        for (ChildProcess* process : running) {
            EXPECT_EQ(process->stop(SIGTERM), 0);
        }
    }
}

// A third party that sees every request answers each at once on the shared
// reply topics, before any server is up; the client takes only the answers
// sent to its own reply subject.
TEST_F(WorldPrograms, AnswersForgedOnTheSharedTopicsNeverReachTheClient) {
    tamberline::IntraIOManager::getInstance().setLogLevel(spdlog::level::warn);
    const tamberline::NatsBridgeOptions options = onGame7(
        {"economy:response", "globalmap:response"}, {"economy:request", "globalmap:request"});
    tamberline::NatsBridge forgerBridge(options);
    auto forger = tamberline::testing::BusInbox::join("forger", options.importPatterns);
    std::atomic<int> forged{0};
    std::atomic<bool> done{false};
    std::string replyTo;
    std::thread forging([&] {
        while (!done.load()) {
            const auto request = forger->next(100ms);
            if (!request) {
                continue;
            }
            if (forged.load() == 0) {
                replyTo = request->data.value("reply_to", "");
            }
            const std::string replyTopic =
                request->topic == "economy:request" ? "economy:response" : "globalmap:response";
            forger->publish(replyTopic,
                            {{"request_id", request->data["request_id"]}, {"forged", true}});
            forged.fetch_add(1);
        }
    });

    auto worldClient = client({"--timeout", "30"});
    for (int waited = 0; forged.load() == 0 && waited < 200; ++waited) {
        std::this_thread::sleep_for(50ms);
    }
    std::unique_ptr<ChildProcess> worldServer;
    if (forged.load() > 0) {
        worldServer = startServer();
    }
    std::vector<json> replies;
    while (auto line = worldClient->readLine(30s)) {
        replies.push_back(json::parse(*line));
    }
    done = true;
    forging.join();
    forger->leave();

    ASSERT_GT(forged.load(), 0) << "the forger saw no request";
    EXPECT_EQ(replyTo.rfind("_reply.game7.", 0), 0u) << "the request names its reply subject";
    EXPECT_EQ(worldClient->wait(5s), 0);
    ASSERT_EQ(replies.size(), 3u);
    for (const json& reply : replies) {
        EXPECT_FALSE(reply.contains("forged")) << reply.dump();
        EXPECT_FALSE(reply.contains("reply_to")) << "the client's output is as before";
    }
    EXPECT_EQ(replies[0]["world_info"]["world_seed"], 42);
    EXPECT_EQ(replies[2]["data"]["market_data"].size(), 6u);
    EXPECT_EQ(worldServer->stop(SIGTERM), 0);
}

}  // namespace
