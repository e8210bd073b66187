// Bus messages between two processes through the NATS bridge, side by side with
// the raw NATS client sending the very same bytes, on a nats-server started on a
// free loopback port. The other process is nats_peer: it counts a flood and
// answers pings, through its own bridge and, for the raw runs, on raw subjects.
//
//   one-way throughput: a flood of small messages, timed until the peer confirms
//                       the count (items_per_second);
//   round trip:         one ping at a time, p50 and p99 in microseconds; the raw
//                       side flushes after each publish, as the bridge's sender
//                       does whenever its queue runs empty.
// The last benchmark prints the bridge-to-raw ratios.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nats/nats.h>

#include "BenchSupport.h"
#include "BusInbox.h"
#include "NatsServerProcess.h"
#include "TestSupport.h"
#include "WireFormat.h"
#include "tamberline/IntraIOManager.h"
#include "tamberline/NatsBridge.h"

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using tamberline::testing::BusInbox;

constexpr const char* kPrefix = "bench";

json sampleMessage() {
    return {{"unit", "tank"}, {"x", 1234}, {"y", -56}, {"hp", 0.75}};
}

// Everything both sides of the comparison share, started once.
struct Setup {
    Setup()
        : scratch(scratchDir.path().string()),
          server(scratch),
          peer(TAMBERLINE_NATS_PEER,
               {"--nats", server.url(), "--prefix", kPrefix, "--import", "flood", "--import",
                "ping", "--max-pending", "1000000", "--max-import-queued", "1000000", "--raw"},
               scratch) {
        while (auto line = peer.readLine(10s)) {
            if (*line == "ready") {
                break;
            }
        }
        tamberline::IntraIOManager::getInstance().setLogLevel(spdlog::level::warn);
        tamberline::NatsBridgeOptions options;
        options.servers = {server.url()};
        options.subjectPrefix = kPrefix;
        options.exportPatterns = {"flood", "ping"};
        options.importPatterns = {"echo:*"};
        options.maxQueuedMessages = 10'000'000;
        bridge.emplace(options);
        inbox = BusInbox::join("bench", {"echo:*"});

        natsConnection_ConnectTo(&raw, server.url().c_str());
        natsConnection_SubscribeSync(&rawPong, raw, (std::string(kPrefix) + "_raw.pong").c_str());
        natsConnection_SubscribeSync(&rawCount, raw, (std::string(kPrefix) + "_raw.count").c_str());
        natsConnection_Flush(raw);
        // The raw runs send the bytes the bridge puts on the wire for the same message.
        frame = tamberline::nats_wire::encodeFrame(1, 1, "flood", sampleMessage());
    }
    ~Setup() {
        inbox->leave();
        natsSubscription_Destroy(rawPong);
        natsSubscription_Destroy(rawCount);
        natsConnection_Destroy(raw);
    }

    tamberline::testing::ScratchDir scratchDir;  // removed after the processes are gone
    std::string scratch;
    tamberline::testing::NatsServerProcess server;
    tamberline::testing::ChildProcess peer;
    std::optional<tamberline::NatsBridge> bridge;
    std::shared_ptr<BusInbox> inbox;
    natsConnection* raw = nullptr;
    natsSubscription* rawPong = nullptr;
    natsSubscription* rawCount = nullptr;
    std::vector<uint8_t> frame;
};

Setup& setup() {
    static Setup shared;
    return shared;
}

struct Figures {
    double throughput = 0;
    double p50 = 0;
    double p99 = 0;
};
Figures bridgeFigures, rawFigures;

std::optional<tamberline::Message> awaitTopic(BusInbox& inbox, const std::string& topic) {
    while (auto message = inbox.next(10s)) {
        if (message->topic == topic) {
            return message;
        }
    }
    return std::nullopt;
}

void reportPercentiles(benchmark::State& state, std::vector<double>& micros, Figures& figures) {
    std::sort(micros.begin(), micros.end());
    figures.p50 = micros[micros.size() / 2];
    figures.p99 = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
    state.counters["p50_us"] = figures.p50;
    state.counters["p99_us"] = figures.p99;
}

void BM_OneWay_Bridge(benchmark::State& state) {
    Setup& s = setup();
    const json message = sampleMessage();
    uint64_t sent = 0;
    const auto start = Clock::now();
    for (auto _ : state) {
        s.inbox->publish("flood", message);
        ++sent;
    }
    s.inbox->publish("flood", json{{"end", true}});
    const auto answer = awaitTopic(*s.inbox, "echo:flood-count");
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (!answer || answer->data["count"] != sent + 1) {
        state.SkipWithError("the peer did not confirm every message");
        return;
    }
    bridgeFigures.throughput = static_cast<double>(sent) / seconds;
    state.counters["delivered_per_s"] = bridgeFigures.throughput;
    state.counters["dropped"] = s.bridge->getStats()["dropped"].get<double>();
}

void BM_OneWay_RawClient(benchmark::State& state) {
    Setup& s = setup();
    const std::string subject = std::string(kPrefix) + "_raw.flood";
    uint64_t sent = 0;
    const auto start = Clock::now();
    for (auto _ : state) {
        natsConnection_Publish(s.raw, subject.c_str(), s.frame.data(),
                               static_cast<int>(s.frame.size()));
        ++sent;
    }
    natsConnection_PublishString(s.raw, (std::string(kPrefix) + "_raw.end").c_str(), "");
    natsMsg* count = nullptr;
    const natsStatus status = natsSubscription_NextMsg(&count, s.rawCount, 10000);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const bool complete = status == NATS_OK && std::to_string(sent) == natsMsg_GetData(count);
    natsMsg_Destroy(count);
    if (!complete) {
        state.SkipWithError("the peer did not confirm every raw message");
        return;
    }
    rawFigures.throughput = static_cast<double>(sent) / seconds;
    state.counters["delivered_per_s"] = rawFigures.throughput;
}

void BM_RoundTrip_Bridge(benchmark::State& state) {
    Setup& s = setup();
    const json message = sampleMessage();
    std::vector<double> micros;
    for (auto _ : state) {
        const auto start = Clock::now();
        s.inbox->publish("ping", message);
        if (!awaitTopic(*s.inbox, "echo:ping")) {
            state.SkipWithError("no answer to a ping");
            return;
        }
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    reportPercentiles(state, micros, bridgeFigures);
}

void BM_RoundTrip_RawClient(benchmark::State& state) {
    Setup& s = setup();
    const std::string subject = std::string(kPrefix) + "_raw.ping";
    std::vector<double> micros;
    for (auto _ : state) {
        const auto start = Clock::now();
        natsConnection_Publish(s.raw, subject.c_str(), s.frame.data(),
                               static_cast<int>(s.frame.size()));
        natsConnection_FlushTimeout(s.raw, 1000);  // as the bridge does when idle
        natsMsg* pong = nullptr;
        if (natsSubscription_NextMsg(&pong, s.rawPong, 10000) != NATS_OK) {
            state.SkipWithError("no answer to a raw ping");
            return;
        }
        natsMsg_Destroy(pong);
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    reportPercentiles(state, micros, rawFigures);
}

void BM_Summary_BridgeOverRaw(benchmark::State& state) {
    tamberline::bench::loopWithoutWork(state);
    state.counters["throughput_ratio"] = bridgeFigures.throughput / rawFigures.throughput;
    state.counters["p50_ratio"] = bridgeFigures.p50 / rawFigures.p50;
    state.counters["p99_ratio"] = bridgeFigures.p99 / rawFigures.p99;
    state.counters["target_throughput_ratio"] = 0.5;
}

// Fixed counts keep the flood within the peer's buffers and the run short.
BENCHMARK(BM_OneWay_Bridge)->Iterations(200000)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OneWay_RawClient)->Iterations(200000)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RoundTrip_Bridge)->Iterations(5000)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RoundTrip_RawClient)->Iterations(5000)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Summary_BridgeOverRaw)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
