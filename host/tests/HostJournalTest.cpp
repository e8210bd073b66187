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

// A saveState that never returns in the journal's checkpoint: past the
// module's tick deadline that checkpoint is skipped (the one before stays the
// resume point), said once, while the module is stuck and the clock and the
// other module go on; the later checkpoints it keeps from being taken are not
// said again, and once its call has returned a reload cures it.
TEST(HostJournalCheckpoint, ASaveStatePastItsDeadlineSkipsTheCheckpointAndTheClockGoesOn) {
    tamberline::testing::ScratchDir scratch;
    const std::string plugin = std::string(HOST_FIXTURES) + "/ticking_a.so";
    const std::string release = (scratch.path() / "release").string();
    const json manifest{{"modules",
                         {{{"name", "steady"}, {"plugin", plugin}},
                          {{"name", "hung"},
                           {"plugin", plugin},
                           {"config", {{"hang_save", true}, {"release", release}}},
                           {"limits", {{"tick_deadline_ms", 100}}}}}},
                        {"clock", {{"mode", "paused"}}},
                        {"journal", {{"path", "game.journal"}, {"checkpoint_every_ticks", 2}}}};
    const std::string file = (scratch.path() / "game.json").string();
    std::ofstream(file) << manifest;
    auto host = journaledHost(file, false);
    const uint64_t before = host->getStats()["journal"]["checkpoints"];
    hosttest::Client control("host:request", "host:response");
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(ask(control, {{"type", "step"}, {"ticks", 2}}, "first")["tick"], 2);
    EXPECT_EQ(ask(control, {{"type", "step"}, {"ticks", 4}}, "then")["tick"], 6);
    const std::string said =
        ::testing::internal::GetCapturedStdout() + ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(host->getStats()["journal"]["checkpoints"], before);
    hosttest::Client steady("steady:request", "steady:response");
    EXPECT_EQ(ask(steady, {{"type", "ticks"}}, "steady")["ticks"], 6);
    hosttest::Client hung("hung:request", "hung:response");
    EXPECT_EQ(ask(hung, {{"type", "ticks"}}, "hung")["error"],
              "request refused: the module is stuck in its saveState for a checkpoint, which did "
              "not return within 100 ms");
    size_t lines = 0;
    for (size_t at = said.find("no checkpoint at tick"); at != std::string::npos;
         at = said.find("no checkpoint at tick", at + 1)) {
        ++lines;
    }
    EXPECT_EQ(lines, 1u) << said;
    EXPECT_NE(said.find("no checkpoint at tick 2 (a resume goes on from the one before): "
                        "saveState of module 'hung' did not return within 100 ms; the module "
                        "is stuck"),
              std::string::npos)
        << said;

    std::ofstream(release) << "go";
    // The reload waits for the call given up on to return.
    ASSERT_TRUE(hosttest::waitUntil([&] { return host->reload("hung"); }, 20s));
    EXPECT_EQ(ask(control, {{"type", "step"}, {"ticks", 2}}, "cured")["tick"], 8);
    EXPECT_GT(host->getStats()["journal"]["checkpoints"].get<uint64_t>(), before);
}

}  // namespace
