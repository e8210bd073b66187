// How long a normal client waits for world_server's map while another client
// floods it, and just after a flood, on a nats-server started on a free loopback
// port. The flooder sends get_tile requests over the whole map as fast as its
// raw client can, each naming its own reply subject; the normal client asks
// get_world_info, naming another.
//
//   Quiet:         the normal client alone (the baseline);
//   DuringFlood:   asked while the flood goes on;
//   AfterBurst:    asked as soon as a 2 s burst has ended;
//   *_SharedReply: the same with requests that name no reply subject, as older
//                  clients send them: all of them wait in one queue.
// Each reports the worst wait in ms; the last prints the ratios to the quiet
// wait and the target of 1000 ms.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <nats/nats.h>
#include <nlohmann/json.hpp>

#include "BenchSupport.h"
#include "NatsServerProcess.h"
#include "TestSupport.h"
#include "WireFormat.h"

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace wire = tamberline::nats_wire;

constexpr const char* kPrefix = "flood";
constexpr const char* kRequestTopic = "globalmap:request";
constexpr const char* kResponseTopic = "globalmap:response";

std::string replySubject() {
    std::random_device device;
    char token[33];
    std::snprintf(token, sizeof token, "%08x%08x%08x%08x", device(), device(), device(), device());
    return std::string("_reply.") + kPrefix + "." + token;
}

struct Setup {
    Setup()
        : scratch(scratchDir.path().string()),
          server(scratch),
          worldServer(TAMBERLINE_WORLD_SERVER, {"--nats", server.url(), "--prefix", kPrefix},
                      scratch) {
        const auto ready = worldServer.readLine(20s);
        if (!ready || ready->rfind("world_server ready", 0) != 0) {
            throw std::runtime_error("world_server did not start");
        }
        requestSubject = wire::topicSubject(kPrefix, kRequestTopic);
        natsConnection_ConnectTo(&flooder, server.url().c_str());
        natsConnection_ConnectTo(&asker, server.url().c_str());
        natsConnection_SubscribeSync(&privateReplies, asker, askerReply.c_str());
        natsConnection_SubscribeSync(&sharedReplies, asker,
                                     wire::topicSubject(kPrefix, kResponseTopic).c_str());
        natsConnection_Flush(asker);
    }
    ~Setup() {
        // Where the flood went: the stop line holds the bridges' and services' counts.
        worldServer.stop(SIGTERM);
        while (auto line = worldServer.readLine(5s)) {
            std::fprintf(stderr, "%s\n", line->c_str());
        }
        natsSubscription_Destroy(privateReplies);
        natsSubscription_Destroy(sharedReplies);
        natsConnection_Destroy(asker);
        natsConnection_Destroy(flooder);
    }

    void publish(natsConnection* nc, const json& request, const std::string& reply) {
        const std::vector<uint8_t> frame =
            wire::encodeFrame(origin, 1, kRequestTopic, request);  // sequence 0: not counted
        if (reply.empty()) {
            natsConnection_Publish(nc, requestSubject.c_str(), frame.data(),
                                   static_cast<int>(frame.size()));
        } else {
            natsConnection_PublishRequest(nc, requestSubject.c_str(), reply.c_str(), frame.data(),
                                          static_cast<int>(frame.size()));
        }
    }

    // The normal client's wait for the answer carrying `id`, asked again every
    // 250 ms as world_client does every second; nullopt after 30 s.
    std::optional<double> ask(bool privateReply, const std::string& id) {
        const auto start = Clock::now();
        auto resendAt = start;
        natsSubscription* replies = privateReply ? privateReplies : sharedReplies;
        while (Clock::now() - start < 30s) {
            if (Clock::now() >= resendAt) {
                publish(asker, {{"type", "get_world_info"}, {"request_id", id}},
                        privateReply ? askerReply : "");
                natsConnection_Flush(asker);
                resendAt = Clock::now() + 250ms;
            }
            natsMsg* msg = nullptr;
            if (natsSubscription_NextMsg(&msg, replies, 20) != NATS_OK) {
                continue;
            }
            size_t offset = 0;
            const auto* bytes = reinterpret_cast<const uint8_t*>(natsMsg_GetData(msg));
            const auto size = static_cast<size_t>(natsMsg_GetDataLength(msg));
            std::optional<json> data;
            if (wire::decodeHeader(bytes, size, offset)) {
                data = wire::decodePayload(bytes + offset, size - offset);
            }
            natsMsg_Destroy(msg);
            if (data && data->is_object() && data->value("request_id", json()) == id) {
                return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
            }
        }
        return std::nullopt;
    }

    // Floods from another thread until stopFlood().
    void startFlood(bool privateReply) {
        flooding = true;
        flood = std::thread([this, privateReply] {
            const std::string reply = privateReply ? replySubject() : "";
            while (flooding.load()) {
                const int n = nextChunk++;
                publish(flooder,
                        {{"type", "get_tile"},
                         {"tile_x", n % 1000},
                         {"tile_y", (n / 1000) % 1000},
                         {"request_id", n}},
                        reply);
            }
            natsConnection_Flush(flooder);
        });
    }
    void stopFlood() {
        flooding = false;
        flood.join();
    }

    tamberline::testing::ScratchDir scratchDir;
    std::string scratch;
    tamberline::testing::NatsServerProcess server;
    tamberline::testing::ChildProcess worldServer;
    const uint64_t origin = std::random_device()();
    std::string requestSubject;
    std::string askerReply = replySubject();
    natsConnection* flooder = nullptr;
    natsConnection* asker = nullptr;
    natsSubscription* privateReplies = nullptr;
    natsSubscription* sharedReplies = nullptr;
    std::atomic<bool> flooding{false};
    std::atomic<int> nextChunk{0};
    std::thread flood;
    int asked = 0;
};

Setup& setup() {
    static Setup shared;
    return shared;
}

double quietMs = 0, duringMs = 0, afterMs = 0, duringSharedMs = 0, afterSharedMs = 0;

void report(benchmark::State& state, double worst, double& figure) {
    figure = worst;
    state.counters["worst_wait_ms"] = worst;
}

bool timedAsk(benchmark::State& state, bool privateReply, double& worst) {
    const auto wait = setup().ask(privateReply, "ask-" + std::to_string(++setup().asked));
    if (!wait) {
        state.SkipWithError("no answer within 30 s");
        return false;
    }
    worst = std::max(worst, *wait);
    return true;
}

void BM_Quiet(benchmark::State& state) {
    double worst = 0;
    for (auto _ : state) {
        if (!timedAsk(state, true, worst)) {
            return;
        }
    }
    report(state, worst, quietMs);
}

void duringFlood(benchmark::State& state, bool privateReply, double& figure) {
    Setup& s = setup();
    s.startFlood(privateReply);
    std::this_thread::sleep_for(500ms);  // the flood is in full swing
    double worst = 0;
    for (auto _ : state) {
        if (!timedAsk(state, privateReply, worst)) {
            break;
        }
    }
    s.stopFlood();
    std::this_thread::sleep_for(6s);  // what is left of it expires
    report(state, worst, figure);
}

void afterBurst(benchmark::State& state, bool privateReply, double& figure) {
    Setup& s = setup();
    double worst = 0;
    for (auto _ : state) {
        s.startFlood(privateReply);
        std::this_thread::sleep_for(2s);
        s.stopFlood();
        if (!timedAsk(state, privateReply, worst)) {
            break;
        }
        state.PauseTiming();
        std::this_thread::sleep_for(6s);
        state.ResumeTiming();
    }
    report(state, worst, figure);
}

void BM_DuringFlood(benchmark::State& state) {
    duringFlood(state, true, duringMs);
}
void BM_AfterBurst(benchmark::State& state) {
    afterBurst(state, true, afterMs);
}
void BM_DuringFlood_SharedReply(benchmark::State& state) {
    duringFlood(state, false, duringSharedMs);
}
void BM_AfterBurst_SharedReply(benchmark::State& state) {
    afterBurst(state, false, afterSharedMs);
}

void BM_Summary(benchmark::State& state) {
    tamberline::bench::loopWithoutWork(state);
    state.counters["during_over_quiet"] = duringMs / quietMs;
    state.counters["after_over_quiet"] = afterMs / quietMs;
    state.counters["during_over_target"] = duringMs / 1000.0;
    state.counters["after_over_target"] = afterMs / 1000.0;
    state.counters["shared_during_over_target"] = duringSharedMs / 1000.0;
    state.counters["shared_after_over_target"] = afterSharedMs / 1000.0;
}

BENCHMARK(BM_Quiet)->Iterations(20)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DuringFlood)->Iterations(20)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AfterBurst)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DuringFlood_SharedReply)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AfterBurst_SharedReply)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Summary)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
