// world_server and world_client end to end, as separate processes on a real
// nats-server.
#include <signal.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "NatsServerProcess.h"
#include "TestSupport.h"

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

}  // namespace
