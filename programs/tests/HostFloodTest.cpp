// tamberline_host serving examples/world.json, as it is, under the floods a
// hostile client sends over a real loopback nats-server: half a minute of
// get_tile leaves its memory bounded, and after a burst no request older than
// the age bound is served while a new client is answered. Decided by the
// process's peak memory and the order of the replies, never by a stopwatch.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "HostTestSupport.h"
#include "NatsServerProcess.h"
#include "NatsWireClient.h"
#include "ProgramTestSupport.h"
#include "TestSupport.h"

#if defined(__SANITIZE_ADDRESS__)
#define HOST_FLOOD_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define HOST_FLOOD_ASAN 1
#endif
#endif

namespace {

// Under AddressSanitizer, which looks for faults and not at memory, the host
// is about ten times slower and takes minutes to read through what the server
// kept for it after half a minute of flood: a shorter one finds the same faults.
#ifdef HOST_FLOOD_ASAN
constexpr int kFloodSeconds = 5;
#else
constexpr int kFloodSeconds = 30;
#endif

using hosttest::LoggedHost;
using nlohmann::json;
using tamberline::testing::NatsWireClient;
using namespace std::chrono_literals;

class HostFlood : public ::testing::Test {
  protected:
    void SetUp() override {
        manifest = hosttest::boundedWorldManifest();
        path = programtest::writeJson(scratchDir.path(), "world.json", manifest);
    }
    std::unique_ptr<LoggedHost> host(const std::string& prefix) {
        return std::make_unique<LoggedHost>(
            std::vector<std::string>{path, "--nats", server.url(), "--prefix", prefix}, scratch);
    }
    // The answer to a get_world_info, asked again every second meanwhile.
    static std::optional<json> answer(NatsWireClient& client, const std::string& id) {
        const auto reply = hosttest::askUntilAnswered(
            client, "globalmap:request", {{"type", "get_world_info"}, {"request_id", id}}, 1s);
        return reply ? std::optional<json>(reply->data) : std::nullopt;
    }

    tamberline::testing::ScratchDir scratchDir;
    const std::string scratch = scratchDir.path().string();
    tamberline::testing::NatsServerProcess server{scratch};
    json manifest;
    std::string path;
};

// Floods from a thread of its own until stopped: requests over the whole map,
// every other one naming a new reply subject (a flooder posing as many
// clients), the others one reply subject of the flooder's own.
class Flooder {
  public:
    Flooder(const std::string& url, const std::string& prefix,
            std::function<json(uint64_t)> request)
        : client(url, prefix) {
        // Encoded beforehand, so that the flood outruns the host.
        std::vector<std::vector<uint8_t>> frames;
        for (uint64_t n = 0; n < 4096; ++n) {
            frames.push_back(client.encode(kTopic, request(n)));
        }
        thread = std::thread([this, frames = std::move(frames)]() mutable {
            const std::string own = client.replySubject();
            for (uint64_t n = 0; flooding.load(); ++n) {
                client.sendFrame(kTopic, frames[n % frames.size()],
                                 n % 2 == 0 ? client.freshReplySubject() : own);
                sent = n + 1;
            }
            client.flush(10s);
        });
    }
    ~Flooder() { stop(); }
    uint64_t stop() {
        flooding = false;
        if (thread.joinable()) {
            thread.join();
        }
        return sent;
    }

  private:
    static constexpr const char* kTopic = "globalmap:request";
    NatsWireClient client;
    std::atomic<bool> flooding{true};
    std::atomic<uint64_t> sent{0};
    std::thread thread;
};

TEST_F(HostFlood, HalfAMinuteOfTilesStaysUnder256MegabytesAndAClientIsAnsweredAfter) {
    auto served = host("tiles");
    NatsWireClient normal(server.url(), "tiles");
    ASSERT_TRUE(answer(normal, "before")) << served->output();
    uint64_t sent = 0;
    {
        Flooder flooder(server.url(), "tiles", [](uint64_t n) {
            return json{{"type", "get_tile"},
                        {"tile_x", static_cast<int>(n % 1000)},
                        {"tile_y", static_cast<int>((n / 1000) % 1000)},
                        {"request_id", n}};
        });
        // The flood's length is the attack's; nothing is decided by it. (Whether
        // a client is answered during it depends on how fast the host reads
        // compared with the flooder, and is measured by world_flood_bench.)
        std::this_thread::sleep_for(std::chrono::seconds(kFloodSeconds));
        sent = flooder.stop();
    }
    EXPECT_TRUE(answer(normal, "after")) << "a normal client after the flood";
    const uint64_t peak = hosttest::peakResidentBytes(served->pid());
    const json stats = served->stop();
    const json& map = stats["modules"]["globalmap"];
    std::printf("%d s get_tile flood: %llu requests sent, host peak resident size %.1f MB, %s\n",
                kFloodSeconds, static_cast<unsigned long long>(sent), peak / 1e6,
                map.dump().c_str());
    EXPECT_GT(peak, 0u);
#ifndef HOST_FLOOD_ASAN
    // (AddressSanitizer keeps freed memory in quarantine on purpose.)
    EXPECT_LT(peak, 256u * 1024 * 1024) << "peak resident bytes";
#endif
    EXPECT_GT(sent, map["served"].get<uint64_t>()) << "the flood outran the host: " << stats;
}

// A two-second burst of get_chunk, each request naming a new reply subject,
// queues more than the host can serve within the age bound. Once every request
// of the burst is older than the bound (its length past the burst, and a
// margin for what was still on its way), a new client asks: its answer comes,
// and no answer to the burst is sent after it, since the host serves in the
// order its replies leave and all of the burst was too old by then.
TEST_F(HostFlood, AfterABurstNoRequestOlderThanTheAgeBoundIsServedAndANewClientIsAnswered) {
    const auto bound = std::chrono::milliseconds(manifest["limits"]["max_request_age_ms"]);
    auto served = host("burst");
    NatsWireClient observer(server.url(), "burst", true);
    {
        NatsWireClient warm(server.url(), "burst");
        ASSERT_TRUE(answer(warm, "warm")) << served->output();
    }
    uint64_t sent = 0;
    {
        Flooder flooder(server.url(), "burst", [](uint64_t n) {
            return json{{"type", "get_chunk"},
                        {"chunk_x", static_cast<int>(n % 16)},
                        {"chunk_y", static_cast<int>((n / 16) % 16)},
                        {"request_id", n}};
        });
        std::this_thread::sleep_for(2s);
        sent = flooder.stop();
    }
    // Reads the observer all along: the map's answers are large.
    std::atomic<bool> reading{true};
    std::vector<std::string> order;  // the reply subjects, in the order they came
    std::thread reader([&] {
        while (reading.load()) {
            if (auto reply = observer.next(100ms, false)) {
                order.push_back(reply->subject);
            }
        }
    });
    std::this_thread::sleep_for(bound + 2s);
    NatsWireClient newcomer(server.url(), "burst");
    const auto answered = answer(newcomer, "newcomer");
    EXPECT_TRUE(answered) << "a new client is answered after the burst";

    const json stats = served->stop();
    // Everything the host sent has reached the server, which hands it to the
    // observer before it answers the observer's flush.
    const bool flushed = observer.flush(10s);
    reading = false;
    reader.join();
    ASSERT_TRUE(flushed);
    while (auto reply = observer.next(0ms, false)) {
        order.push_back(reply->subject);
    }
    const auto at = std::find(order.begin(), order.end(), newcomer.replySubject());
    ASSERT_NE(at, order.end()) << "the newcomer's answer passed the observer";
    size_t afterNewcomer = 0;
    for (auto later = at + 1; later != order.end(); ++later) {
        afterNewcomer += *later == newcomer.replySubject() ? 0 : 1;
    }
    const json& map = stats["modules"]["globalmap"];
    std::printf("2 s get_chunk burst: %llu sent, %zu answers seen, %s\n",
                static_cast<unsigned long long>(sent), order.size(), map.dump().c_str());
    EXPECT_EQ(afterNewcomer, 0u) << "answers to the burst served after the newcomer's";
    EXPECT_GT(map["expired"].get<uint64_t>(), 0u)
        << "the burst queued requests that grew older than the bound: " << stats;
}

}  // namespace
