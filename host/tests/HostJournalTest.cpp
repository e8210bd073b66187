// The host's journal under threads: eight clients asking two modules at once
// while the clock runs fast and takes a checkpoint every few ticks, then a host
// resumed from that journal going on from every count (ThreadSanitizer runs it).
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "HostTestSupport.h"
#include "TestSupport.h"
#include "tamberline/Manifest.h"
#include "tamberline/ModuleHost.h"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

std::unique_ptr<tamberline::ModuleHost> journaledHost(const std::string& manifest, bool resume) {
    tamberline::ModuleHostOptions options;
    options.watchPlugins = false;
    options.applyLogSettings = false;
    options.resume = resume;
    options.endpointPrefix = tamberline::testing::uniqueId("journaled") + "-";
    return std::make_unique<tamberline::ModuleHost>(tamberline::readManifest(manifest), options);
}

// The reply to `request` (given the id `id`) on the module's reply topic.
json ask(hosttest::Client& client, json request, const std::string& id) {
    request["request_id"] = id;
    client.send(request);
    while (std::optional<json> reply = client.next(20s)) {
        if (reply->value("request_id", "") == id) {
            return *reply;
        }
    }
    ADD_FAILURE() << "no reply to " << request.dump();
    return json::object();
}

TEST(HostJournalConcurrency, ClientsTicksAndCheckpointsAtOnceResumeToTheSameCounts) {
    tamberline::testing::ScratchDir scratch;
    const std::string plugin = std::string(HOST_FIXTURES) + "/versioned_a.so";
    const json manifest{
        {"modules",
         {{{"name", "left"}, {"plugin", plugin}}, {{"name", "right"}, {"plugin", plugin}}}},
        {"clock", {{"mode", "fast"}}},
        {"journal", {{"path", "game.journal"}, {"checkpoint_every_ticks", 3}}}};
    const std::string file = (scratch.path() / "game.json").string();
    std::ofstream(file) << manifest;
    constexpr int kClients = 8;
    constexpr int kEach = 60;
    {
        auto host = journaledHost(file, false);
        std::vector<std::thread> clients;
        for (int c = 0; c < kClients; ++c) {
            clients.emplace_back([c] {
                const std::string module = c % 2 == 0 ? "left" : "right";
                hosttest::Client client(module + ":request", module + ":response");
                for (int i = 0; i < kEach; ++i) {
                    const json reply = ask(client, {{"type", "count"}},
                                           std::to_string(c) + "-" + std::to_string(i));
                    EXPECT_TRUE(reply.contains("stamp")) << reply;
                }
            });
        }
        for (std::thread& client : clients) {
            client.join();
        }
        const json journal = host->getStats()["journal"];
        EXPECT_EQ(journal["requests"], kClients * kEach) << journal;
        EXPECT_GT(journal["checkpoints"].get<uint64_t>(), 0u) << journal;
    }  // a clean stop: its last checkpoint holds every count

    auto resumed = journaledHost(file, true);
    for (const char* module : {"left", "right"}) {
        hosttest::Client client(std::string(module) + ":request",
                                std::string(module) + ":response");
        EXPECT_EQ(ask(client, {{"type", "count"}}, "after")["count"], kClients / 2 * kEach + 1)
            << module;
    }
    const json journal = resumed->getStats()["journal"];
    EXPECT_EQ(journal["resumed"]["refused_in_flight"], 0) << journal;
}

}  // namespace
