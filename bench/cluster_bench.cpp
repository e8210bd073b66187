// get_chunk throughput of 1, 2 and 4 tamberline_host processes serving
// examples/world.json's map on a loopback cluster of three nats-servers, in one
// run. The hosts attach to the two nodes the client is not on, in turn, so that
// the client's requests cross the routes and the servers spread them over
// every host of the queue group; the client keeps a fixed number of requests
// in flight (enough for four hosts) and counts the answers, reading only their
// frames' headers. After a warm-up in which every host has answered and cached
// the map's 256 chunks, five windows of three seconds each are counted.
//
// Pin it, with what it starts, to quiet cores: `taskset -c 0-5 cluster_bench`.
// Each configuration reports the median, min and max answers per second of the
// windows and the spread over the hosts; the summary prints the ratios to one
// host.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "BenchSupport.h"
#include "NatsCluster.h"
#include "NatsServerProcess.h"
#include "NatsWireClient.h"
#include "TestSupport.h"

namespace {

using nlohmann::json;
using tamberline::testing::ChildProcess;
using tamberline::testing::NatsWireClient;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kTopic = "globalmap:request";
constexpr int kInFlight = 64;
constexpr int kWindows = 5;
constexpr auto kWindow = 3s;

// The cluster every configuration runs on, and the folder of its files.
struct Cluster {
    tamberline::testing::ScratchDir scratch;
    std::string folder = scratch.path().string();
    tamberline::testing::NatsCluster servers{folder};
};

Cluster& cluster() {
    static Cluster shared;
    return shared;
}

// examples/world.json with this build's plugins; `withMarket` false leaves the
// map alone, for the hosts after the first.
std::string manifest(bool withMarket) {
    std::ifstream in(TAMBERLINE_WORLD_MANIFEST);
    json world = json::parse(in);
    for (json& module : world["modules"]) {
        module["plugin"] =
            module["name"] == "globalmap" ? TAMBERLINE_GLOBALMAP_PLUGIN : TAMBERLINE_ECONOMY_PLUGIN;
    }
    if (!withMarket) {
        world["modules"].erase(1);
    }
    const auto path =
        std::filesystem::path(cluster().folder) / (withMarket ? "world.json" : "map.json");
    std::ofstream(path) << world;
    return path.string();
}

// Keeps kInFlight requests out and counts the answers, by sender.
struct Load {
    explicit Load(NatsWireClient& asker) : client(asker) {
        for (int chunk = 0; chunk < 256; ++chunk) {
            frames.push_back(client.encode(kTopic, {{"type", "get_chunk"},
                                                    {"chunk_x", chunk % 16},
                                                    {"chunk_y", chunk / 16},
                                                    {"request_id", chunk}}));
        }
    }
    // Answers counted until `until`.
    uint64_t run(Clock::time_point until) {
        uint64_t answers = 0;
        while (Clock::now() < until) {
            while (outstanding < kInFlight) {
                client.sendFrame(kTopic, frames[next++ % frames.size()], client.replySubject());
                ++outstanding;
            }
            const auto reply = client.next(1000ms, false);
            if (!reply) {
                outstanding = 0;  // lost on the way: start the window again
                ++stalls;
                continue;
            }
            --outstanding;
            ++answers;
            ++bySender[reply->originProcess];
        }
        return answers;
    }

    NatsWireClient& client;
    std::vector<std::vector<uint8_t>> frames;
    size_t next = 0;
    int outstanding = 0;
    uint64_t stalls = 0;
    std::map<uint64_t, uint64_t> bySender;
};

struct Figures {
    double median = 0, low = 0, high = 0;
};
std::map<int, Figures> figures;

void BM_GetChunkThroughput(benchmark::State& state) {
    const int hosts = static_cast<int>(state.range(0));
    const std::string prefix = "bench-" + std::to_string(hosts);
    std::vector<std::unique_ptr<ChildProcess>> served;
    for (int i = 0; i < hosts; ++i) {
        served.push_back(std::make_unique<ChildProcess>(
            TAMBERLINE_HOST_PROGRAM,
            std::vector<std::string>{manifest(i == 0), "--nats", cluster().servers.url(1 + i % 2),
                                     "--prefix", prefix},
            cluster().folder));
    }
    NatsWireClient client(cluster().servers.url(0), prefix);
    Load load(client);
    // Until every host has answered, and for a few seconds more so that each
    // has every chunk cached.
    const auto giveUp = Clock::now() + 60s;
    while (load.bySender.size() < static_cast<size_t>(hosts) && Clock::now() < giveUp) {
        load.run(Clock::now() + 200ms);
    }
    if (load.bySender.size() < static_cast<size_t>(hosts)) {
        state.SkipWithError("not every host answered");
        return;
    }
    load.run(Clock::now() + 3s);
    load.bySender.clear();
    load.stalls = 0;

    std::vector<double> rates;
    for (auto _ : state) {
        for (int window = 0; window < kWindows; ++window) {
            const auto start = Clock::now();
            const uint64_t answers = load.run(start + kWindow);
            rates.push_back(answers / std::chrono::duration<double>(Clock::now() - start).count());
        }
    }
    std::sort(rates.begin(), rates.end());
    Figures& mine = figures[hosts];
    mine = {rates[rates.size() / 2], rates.front(), rates.back()};
    state.counters["chunks_per_s"] = mine.median;
    state.counters["min_per_s"] = mine.low;
    state.counters["max_per_s"] = mine.high;
    state.counters["stalls"] = static_cast<double>(load.stalls);
    std::string spread;
    for (const auto& [sender, answers] : load.bySender) {
        (void)sender;
        spread += " " + std::to_string(answers);
    }
    std::fprintf(stderr,
                 "%d host(s): %.0f get_chunk/s (median of %d windows, %.0f-%.0f), per host:%s\n",
                 hosts, mine.median, kWindows, mine.low, mine.high, spread.c_str());
    for (auto& host : served) {
        host->stop(SIGTERM, 10s);
    }
}

void BM_Summary(benchmark::State& state) {
    tamberline::bench::loopWithoutWork(state);
    const double one = figures[1].median;
    if (one <= 0) {
        state.SkipWithError("no figure for one host");
        return;
    }
    for (int hosts : {2, 4}) {
        const double ratio = figures[hosts].median / one;
        state.counters["hosts_" + std::to_string(hosts) + "_over_1"] = ratio;
        std::fprintf(stderr, "%d hosts / 1 host: %.2f (efficiency %.0f %%)\n", hosts, ratio,
                     100.0 * ratio / hosts);
    }
}

BENCHMARK(BM_GetChunkThroughput)
    ->ArgName("hosts")
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);
BENCHMARK(BM_Summary)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
