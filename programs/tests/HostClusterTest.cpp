// tamberline_host serving examples/world.json on a loopback cluster of three
// nats-servers: hosts on different nodes share the map's requests, each answered
// once, and no bridge counts a loss the client did not have; of two hosts (or
// two world_servers) started together on two nodes, exactly one serves the market.
#include <algorithm>
#include <array>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "HostTestSupport.h"
#include "NatsCluster.h"
#include "NatsWireClient.h"
#include "ProgramTestSupport.h"
#include "TestSupport.h"

namespace {

using hosttest::askUntilAnswered;
using hosttest::LoggedHost;
using nlohmann::json;
using tamberline::testing::NatsWireClient;
using namespace std::chrono_literals;

class HostCluster : public ::testing::Test {
  protected:
    std::string write(const std::string& file, const json& manifest) {
        return programtest::writeJson(scratchDir.path(), file, manifest);
    }
    // A host of `manifest` attached to `node`, its console at info so that it
    // says when it serves.
    std::unique_ptr<LoggedHost> host(json manifest, size_t node, const std::string& prefix) {
        manifest["logs"]["console"] = "info";
        // What is counted here is who answers, not how soon: a sanitizer build
        // on two busy cores may keep a request longer than the usual age bound.
        manifest["limits"]["max_request_age_ms"] = 600000;
        const std::string path = write("host-" + std::to_string(++hosts) + ".json", manifest);
        return std::make_unique<LoggedHost>(
            std::vector<std::string>{path, "--nats", cluster.url(node), "--prefix", prefix},
            scratch);
    }

    // Trials of two programs started at one moment on two nodes, each on a
    // prefix of its own, a few at a time: `ready` is the line of the one that
    // serves the market, which a client on the third node then asks for
    // prices, and `refused` what the other says as it exits with status 1.
    void exactlyOneServesTheMarket(
        const std::string& program,
        const std::function<std::vector<std::string>(size_t node, const std::string& prefix)>&
            argsFor,
        const std::string& ready, const std::string& refused) {
        constexpr int kTrials = 20;
        constexpr int kAtOnce = 4;
        int single = 0;
        for (int first = 0; first < kTrials; first += kAtOnce) {
            std::vector<std::array<std::unique_ptr<LoggedHost>, 2>> trials;
            for (int t = first; t < first + kAtOnce; ++t) {
                const std::string prefix = "market-" + std::to_string(t);
                trials.push_back(
                    {std::make_unique<LoggedHost>(argsFor(t % 3, prefix), scratch, program),
                     std::make_unique<LoggedHost>(argsFor((t + 1) % 3, prefix), scratch, program)});
            }
            for (int t = first; t < first + kAtOnce; ++t) {
                auto& pair = trials[static_cast<size_t>(t - first)];
                const bool first0 = pair[0]->waitFor(ready, 60s);
                const bool first1 = pair[1]->waitFor(ready, 60s);
                if (first0 == first1) {
                    ADD_FAILURE() << "trial " << t << ": " << (first0 ? "both" : "neither")
                                  << " serve the market\n"
                                  << pair[0]->output() << pair[1]->output();
                    continue;
                }
                LoggedHost& loser = *pair[first0 ? 1 : 0];
                EXPECT_EQ(loser.wait(30s), 1);
                EXPECT_NE(loser.output().find(refused), std::string::npos) << loser.output();
                NatsWireClient client(cluster.url(static_cast<size_t>(t + 2)),
                                      "market-" + std::to_string(t));
                const auto prices = askUntilAnswered(client, "economy:request",
                                                     {{"type", "get_prices"}, {"request_id", t}});
                ASSERT_TRUE(prices) << "trial " << t;
                EXPECT_TRUE(prices->data["data"].contains("market_data")) << prices->data;
                ++single;
            }
        }
        EXPECT_EQ(single, kTrials);
    }

    tamberline::testing::ScratchDir scratchDir;
    const std::string scratch = scratchDir.path().string();
    tamberline::testing::NatsCluster cluster{scratch};
    int hosts = 0;
};

class HostClusterScale : public HostCluster, public ::testing::WithParamInterface<int> {};

// The hosts on every node in turn, starting with those the first client is not
// on, so that its requests cross the routes; the other client on a node with a
// host of its own.
TEST_P(HostClusterScale, HostsAnswerEachChunkOnceAndNoBridgeCountsFalseLosses) {
    const int count = GetParam();
    std::vector<std::unique_ptr<LoggedHost>> served;
    for (int i = 0; i < count; ++i) {
        served.push_back(
            host(i == 0 ? hosttest::boundedWorldManifest() : hosttest::mapOnlyManifest(),
                 static_cast<size_t>(i + 1), "scale"));
    }
    for (auto& each : served) {
        ASSERT_TRUE(each->waitFor("serving ", 60s)) << each->output();
    }

    // The second client's interest is taken first, so that it has crossed the
    // routes too by the time every host has answered the first client.
    hosttest::Asker local(cluster.url(1), "scale", "local", true, {"globalmap"});
    // Until every host has answered the first client: each one's interest has
    // crossed the routes by then.
    NatsWireClient remote(cluster.url(0), "scale");
    std::set<uint64_t> origins;
    int warmUps = 0;
    while (warmUps < 400 && origins.size() < static_cast<size_t>(count)) {
        const auto reply = askUntilAnswered(
            remote, "globalmap:request",
            {{"type", "get_world_info"}, {"request_id", "warm-" + std::to_string(warmUps)}});
        ASSERT_TRUE(reply);
        origins.insert(reply->originProcess);
        ++warmUps;
    }
    ASSERT_EQ(origins.size(), static_cast<size_t>(count));

    // A few requests in flight per client, so that none waits in a host's
    // queue long however slow the build.
    constexpr int kRemote = 120;
    constexpr int kLocal = 60;
    constexpr int kInFlight = 8;
    const auto chunk = [](const std::string& id, int i) {
        return json{{"type", "get_chunk"},
                    {"chunk_x", i % 16},
                    {"chunk_y", (i / 16) % 16},
                    {"request_id", id}};
    };
    std::map<std::string, int> answers;
    std::map<uint64_t, std::vector<uint64_t>> sequences;  // per sending host
    int remoteSent = 0, remoteGot = 0, localSent = 0, localGot = 0;
    const auto deadline = std::chrono::steady_clock::now() + 100s;
    while ((remoteGot < kRemote || localGot < kLocal) &&
           std::chrono::steady_clock::now() < deadline) {
        for (; remoteSent < kRemote && remoteSent - remoteGot < kInFlight; ++remoteSent) {
            remote.send("globalmap:request", chunk("r-" + std::to_string(remoteSent), remoteSent));
        }
        for (; localSent < kLocal && localSent - localGot < kInFlight; ++localSent) {
            local.inbox->publish("globalmap:request",
                                 chunk("l-" + std::to_string(localSent), localSent + 7));
        }
        if (const auto reply = remote.next(10ms)) {
            ASSERT_TRUE(reply->data.is_object()) << "a frame the client could not read";
            sequences[reply->originProcess].push_back(reply->sequence);
            EXPECT_EQ(reply->data.value("status", ""), "success")
                << reply->data.dump().substr(0, 200);
            ++answers[reply->data.value("request_id", "")];
            ++remoteGot;
        }
        if (const auto reply = local.inbox->next(10ms)) {
            ++answers[reply->data.value("request_id", "")];
            ++localGot;
        }
    }
    ASSERT_EQ(remoteGot, kRemote);
    ASSERT_EQ(localGot, kLocal);
    EXPECT_EQ(answers.size(), static_cast<size_t>(kRemote + kLocal));
    for (const auto& [id, times] : answers) {
        EXPECT_EQ(times, 1) << id;
    }
    // Each host numbers its replies to this client without a gap: what the
    // client got from it is all it sent.
    for (auto& [origin, numbers] : sequences) {
        std::sort(numbers.begin(), numbers.end());
        EXPECT_EQ(std::adjacent_find(numbers.begin(), numbers.end()), numbers.end());
        EXPECT_EQ(numbers.back() - numbers.front() + 1, numbers.size()) << origin;
    }
    const json localStats = local.bridge->getStats();
    EXPECT_EQ(localStats["dropped"], 0) << localStats;
    EXPECT_EQ(localStats["sequence_restarts"], 0) << localStats;

    uint64_t total = 0;
    std::string spread;
    for (auto& each : served) {
        const json stats = each->stop();
        const uint64_t mapServed = stats["modules"]["globalmap"]["served"];
        total += mapServed;
        spread += " " + std::to_string(mapServed);
        EXPECT_EQ(stats["nats"]["dropped_by_reason"]["lost_in_transit"], 0) << stats;
        EXPECT_EQ(stats["nats"]["sequence_restarts"], 0) << stats;
        EXPECT_EQ(stats["nats"]["dropped"], 0) << stats;
        EXPECT_GT(mapServed, 0u) << "every host took a share";
    }
    // Every reply any host sent is one the clients counted once.
    EXPECT_EQ(total, static_cast<uint64_t>(warmUps + kRemote + kLocal));
    std::printf("map requests served per host:%s\n", spread.c_str());
}

INSTANTIATE_TEST_SUITE_P(Hosts, HostClusterScale, ::testing::Values(2, 4),
                         [](const auto& info) { return std::to_string(info.param); });

TEST_F(HostCluster, OfTwoHostsStartedTogetherOnTwoNodesExactlyOneServesTheMarket) {
    json manifest = hosttest::boundedWorldManifest();
    manifest["logs"]["console"] = "info";
    const std::string path = write("world.json", manifest);
    exactlyOneServesTheMarket(
        HOST_PROGRAM,
        [&](size_t node, const std::string& prefix) {
            return std::vector<std::string>{path, "--nats", cluster.url(node), "--prefix", prefix};
        },
        "serving 2 module", "another host already serves module 'economy'");
}

TEST_F(HostCluster, OfTwoWorldServersStartedTogetherOnTwoNodesExactlyOneServesTheMarket) {
    exactlyOneServesTheMarket(
        HOST_WORLD_SERVER,
        [&](size_t node, const std::string& prefix) {
            return std::vector<std::string>{"--nats", cluster.url(node), "--prefix", prefix};
        },
        "world_server ready", "another market already serves prefix");
}

}  // namespace
