// How long a normal client waits for the map of world_server, and of
// tamberline_host serving examples/world.json (when built), while another
// client floods it, and just after a flood, on a nats-server started on a free
// loopback port; each program in turn, in one run (argument 0: world_server,
// 1: the host). The flooder sends get_tile requests over the whole map as fast as its
// raw client can, each naming its own reply subject; the normal client asks
// get_world_info, naming another.
//
//   Quiet:         the normal client alone (the baseline);
//   DuringFlood:   asked while the flood goes on;
//   AfterBurst:    asked as soon as a 2 s burst has ended;
//   *_SharedReply: the same with requests that name no reply subject, as older
//                  clients send them: all of them wait in one queue.
// Each reports the worst wait in ms; the last prints, for each program, the
// ratios to its quiet wait and to the target of 1000 ms.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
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
constexpr int kWorldServer = 0;
constexpr int kHost = 1;
#ifdef TAMBERLINE_HOST_PROGRAM
constexpr int kPrograms = 2;
#else
constexpr int kPrograms = 1;
#endif
const char* const kProgramNames[] = {"world_server", "tamberline_host"};

std::string replySubject() {
    std::random_device device;
    char token[33];
    std::snprintf(token, sizeof token, "%08x%08x%08x%08x", device(), device(), device(), device());
    return std::string("_reply.") + kPrefix + "." + token;
}

// The program under test, on `url`: world_server, or the host serving
// examples/world.json with this build's plugins.
tamberline::testing::ChildProcess start(int program, const std::string& url,
                                        const std::string& scratch) {
#ifdef TAMBERLINE_HOST_PROGRAM
    if (program == kHost) {
        std::ifstream in(TAMBERLINE_WORLD_MANIFEST);
        json world = json::parse(in);
        for (json& module : world["modules"]) {
            module["plugin"] = module["name"] == "globalmap" ? TAMBERLINE_GLOBALMAP_PLUGIN
                                                             : TAMBERLINE_ECONOMY_PLUGIN;
        }
        const std::string path = scratch + "/world.json";
        std::ofstream(path) << world;
        return {TAMBERLINE_HOST_PROGRAM, {path, "--nats", url, "--prefix", kPrefix}, scratch};
    }
#endif
    (void)program;
    return {TAMBERLINE_WORLD_SERVER, {"--nats", url, "--prefix", kPrefix}, scratch};
}

struct Setup {
    explicit Setup(int program)
        : scratch(scratchDir.path().string()),
          server(scratch),
          worldServer(start(program, server.url(), scratch)) {
        if (program == kWorldServer) {
            const auto ready = worldServer.readLine(20s);
            if (!ready || ready->rfind("world_server ready", 0) != 0) {
                throw std::runtime_error("world_server did not start");
            }
        }
        requestSubject = wire::topicSubject(kPrefix, kRequestTopic);
        natsConnection_ConnectTo(&flooder, server.url().c_str());
        natsConnection_ConnectTo(&asker, server.url().c_str());
        natsConnection_SubscribeSync(&privateReplies, asker, askerReply.c_str());
        natsConnection_SubscribeSync(&sharedReplies, asker,
                                     wire::topicSubject(kPrefix, kResponseTopic).c_str());
        natsConnection_Flush(asker);
        // The host says nothing when it serves: it has once it answers.
        if (!ask(true, "ready")) {
            throw std::runtime_error(std::string(kProgramNames[program]) + " never answered");
        }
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

// One program's setup at a time, so that the other one loads no core meanwhile.
Setup& setup(int program) {
    static std::unique_ptr<Setup> current;
    static int currentProgram = -1;
    if (program != currentProgram) {
        current.reset();
        current = std::make_unique<Setup>(program);
        currentProgram = program;
    }
    return *current;
}

struct Waits {
    double quietMs = 0, duringMs = 0, afterMs = 0, duringSharedMs = 0, afterSharedMs = 0;
};
Waits waits[kPrograms];

void report(benchmark::State& state, double worst, double& figure) {
    figure = worst;
    state.counters["worst_wait_ms"] = worst;
}

bool timedAsk(benchmark::State& state, int program, bool privateReply, double& worst) {
    Setup& s = setup(program);
    const auto wait = s.ask(privateReply, "ask-" + std::to_string(++s.asked));
    if (!wait) {
        state.SkipWithError("no answer within 30 s");
        return false;
    }
    worst = std::max(worst, *wait);
    return true;
}

void quiet(benchmark::State& state, int program) {
    double worst = 0;
    for (auto _ : state) {
        if (!timedAsk(state, program, true, worst)) {
            return;
        }
    }
    report(state, worst, waits[program].quietMs);
}

void duringFlood(benchmark::State& state, int program, bool privateReply, double& figure) {
    Setup& s = setup(program);
    s.startFlood(privateReply);
    std::this_thread::sleep_for(500ms);  // the flood is in full swing
    double worst = 0;
    for (auto _ : state) {
        if (!timedAsk(state, program, privateReply, worst)) {
            break;
        }
    }
    s.stopFlood();
    std::this_thread::sleep_for(6s);  // what is left of it expires
    report(state, worst, figure);
}

void afterBurst(benchmark::State& state, int program, bool privateReply, double& figure) {
    Setup& s = setup(program);
    double worst = 0;
    for (auto _ : state) {
        s.startFlood(privateReply);
        std::this_thread::sleep_for(2s);
        s.stopFlood();
        if (!timedAsk(state, program, privateReply, worst)) {
            break;
        }
        state.PauseTiming();
        std::this_thread::sleep_for(6s);
        state.ResumeTiming();
    }
    report(state, worst, figure);
}

void summary(benchmark::State& state) {
    tamberline::bench::loopWithoutWork(state);
    for (int program = 0; program < kPrograms; ++program) {
        const Waits& w = waits[program];
        const std::string name = program == kWorldServer ? "world_server_" : "host_";
        state.counters[name + "during_over_quiet"] = w.duringMs / w.quietMs;
        state.counters[name + "after_over_quiet"] = w.afterMs / w.quietMs;
        state.counters[name + "during_over_target"] = w.duringMs / 1000.0;
        state.counters[name + "after_over_target"] = w.afterMs / 1000.0;
        state.counters[name + "shared_during_over_target"] = w.duringSharedMs / 1000.0;
        state.counters[name + "shared_after_over_target"] = w.afterSharedMs / 1000.0;
        std::fprintf(stderr,
                     "%s: worst wait quiet %.1f ms, during a flood %.1f ms, after a 2 s burst "
                     "%.1f ms (shared reply subject: %.1f and %.1f ms); target 1000 ms\n",
                     kProgramNames[program], w.quietMs, w.duringMs, w.afterMs, w.duringSharedMs,
                     w.afterSharedMs);
    }
    if (kPrograms == 2) {
        state.counters["host_after_over_world_server_after"] =
            waits[kHost].afterMs / waits[kWorldServer].afterMs;
    }
}

}  // namespace

int main(int argc, char** argv) {
    const auto ms = [](benchmark::internal::Benchmark* bench, int iterations) {
        bench->Iterations(iterations)->UseRealTime()->Unit(benchmark::kMillisecond);
    };
    for (int program = 0; program < kPrograms; ++program) {
        const std::string name = kProgramNames[program];
        Waits& w = waits[program];
        ms(benchmark::RegisterBenchmark(("BM_Quiet/" + name).c_str(), quiet, program), 20);
        ms(benchmark::RegisterBenchmark(("BM_DuringFlood/" + name).c_str(), duringFlood, program,
                                        true, std::ref(w.duringMs)),
           20);
        ms(benchmark::RegisterBenchmark(("BM_AfterBurst/" + name).c_str(), afterBurst, program,
                                        true, std::ref(w.afterMs)),
           3);
        ms(benchmark::RegisterBenchmark(("BM_DuringFlood_SharedReply/" + name).c_str(), duringFlood,
                                        program, false, std::ref(w.duringSharedMs)),
           5);
        ms(benchmark::RegisterBenchmark(("BM_AfterBurst_SharedReply/" + name).c_str(), afterBurst,
                                        program, false, std::ref(w.afterSharedMs)),
           2);
    }
    benchmark::RegisterBenchmark("BM_Summary", summary)->Iterations(1);
    return tamberline::bench::runBenchmarks(argc, argv, nullptr);
}
