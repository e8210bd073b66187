// The engine host's two costs a player could feel, each beside its baseline in the
// same run:
//
//   swap pause:  the market plugin (build/modules/economy.so) served in-process by
//                ModuleHost while a client thread asks "get_prices" one request
//                after another; the main thread reloads the plugin. A reload's
//                pause is the longest round trip of the requests in flight during
//                it; the baseline is the round trip of the same requests with no
//                reload. p50 and p99 in microseconds; target p99 <= 10 ms.
//   get_tile:    1000 sequential "get_tile" round trips from this process, over
//                its own NatsBridge and a loopback nats-server, to world_server and
//                to tamberline_host serving examples/world.json, each a separate
//                process, beside the floor: the same request echoed by a process
//                that only bridges it. p50 and p99 in microseconds; target p50 <= 0.5 ms.
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "BenchSupport.h"
#include "TestSupport.h"
#include "tamberline/IOFactory.h"
#include "tamberline/IntraIOManager.h"
#include "tamberline/Logging.h"
#include "tamberline/Manifest.h"
#include "tamberline/ModuleHost.h"
#ifdef HOST_BENCH_WITH_NATS
#include <nats/nats.h>

#include "BusInbox.h"
#include "NatsServerProcess.h"
#include "tamberline/NatsBridge.h"
#endif

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Both figures are in microseconds. The zero defaults are what a benchmark without samples leaves
// behind for its summary.
struct Percentiles {
    double p50 = 0;
    double p99 = 0;
};

// Takes the samples by value, so sorting leaves the caller's order alone. Each percentile is a
// measured sample picked by integer index, with no interpolation: 200 samples give p50 at index
// 100 and p99 at index 198, the second longest.
Percentiles percentiles(std::vector<double> micros) {
    // Without this return, size() - 1 would wrap around and the indexing would read outside an
    // empty vector.
    if (micros.empty()) {
        return {};
    }
    std::sort(micros.begin(), micros.end());
    return {micros[micros.size() / 2],
            micros[std::min(micros.size() - 1, micros.size() * 99 / 100)]};
}

void report(benchmark::State& state, const Percentiles& figures) {
    state.counters["p50_us"] = figures.p50;
    state.counters["p99_us"] = figures.p99;
}

// The bus manager's level is set on its own, besides the general log settings. Each benchmark that
// uses the bus gets here before creating endpoints, directly or through MarketHost.
void quietBus() {
    tamberline::LogSettings settings;
    settings.consoleLevel = spdlog::level::warn;
    settings.fileLevel = spdlog::level::off;
    tamberline::setLogSettings(settings);
    tamberline::IntraIOManager::getInstance().setLogLevel(spdlog::level::warn);
}

// ---------------------------------------------------------------- swap pause

// One request at a time from its own thread, each round trip timed.
class Asker {
  public:
    explicit Asker(const std::string& id) : io(tamberline::IOFactory::create("intra", id)) {
        // The subscription comes before the thread starts, so the first request already has
        // somewhere for its reply to go.
        io->subscribe("economy:response");
        thread = std::thread([this] { run(); });
    }
    // The join waits for a request still in flight. It also works after stop(), which leaves a
    // joinable thread behind.
    ~Asker() {
        asking = false;
        thread.join();
    }
    struct Trip {
        Clock::time_point sent;
        double micros;
    };
    // Ends the asking and hands back a copy of the trips. The vector has no lock, so it may be
    // read only after the join; the request in flight at that moment is finished and recorded
    // first if its reply arrives.
    std::vector<Trip> stop() {
        asking = false;
        thread.join();
        // Joining a thread that is not joinable throws, and from a destructor that would end the
        // program. This empty thread gives the destructor something to join.
        thread = std::thread([] {});
        return trips;
    }

  private:
    void run() {
        while (asking) {
            const auto sent = Clock::now();
            io->publish("economy:request", json{{"type", "get_prices"}});
            // A result of zero or less ends the thread without recording a trip, so the list holds
            // answered requests only.
            if (io->waitForMessages(10s) <= 0) {
                return;
            }
            // The content of the reply is not looked at. Taking it off the queue keeps the next
            // wait from returning at once on an old message.
            io->pullMessage();
            trips.push_back(
                {sent, std::chrono::duration<double, std::micro>(Clock::now() - sent).count()});
        }
    }

    std::unique_ptr<tamberline::IIO> io;
    // Written by the benchmark's thread and read by the asker's, hence atomic.
    std::atomic<bool> asking{true};
    std::vector<Trip> trips;
    // Started in the constructor's body, when the members that run() uses already exist.
    std::thread thread;
};

struct MarketHost {
    MarketHost() {
        quietBus();
        const auto plugin = scratch.path() / "economy.so";
        std::filesystem::copy_file(HOST_BENCH_ECONOMY_PLUGIN, plugin);
        const auto manifest = scratch.path() / "market.json";
        // The temporary stream closes at the end of this statement, so the manifest is complete on
        // disk before readManifest opens it.
        std::ofstream(manifest) << json{{"modules",
                                         {{{"name", "economy"},
                                           {"plugin", "economy.so"},
                                           {"request_topic", "economy:request"},
                                           {"reply_topic", "economy:response"}}}}};
        tamberline::ModuleHostOptions options;
        options.watchPlugins = false;
        options.applyLogSettings = false;
        static int hosts = 0;
        // The counter gives each host in the process its own endpoint names: "bench-host-1-" for
        // the first, "bench-host-2-" for the next.
        options.endpointPrefix = "bench-host-" + std::to_string(++hosts) + "-";
        host.emplace(tamberline::readManifest(manifest.string()), options);
    }
    // Declared before the host, so it is destroyed after it: the directory holding the plugin copy
    // outlives the host that loads it.
    tamberline::testing::ScratchDir scratch;
    std::optional<tamberline::ModuleHost> host;
};

// Filled by the two benchmarks below and read by the summary, which therefore has to run after
// them.
Percentiles pauseFigures, plainFigures;

void BM_SwapPause_MarketReload(benchmark::State& state) {
    MarketHost market;
    // Declared after the market, so every way out, the early return included, joins the asking
    // thread before the host is destroyed.
    Asker asker("bench-asker-reload");
    std::this_thread::sleep_for(20ms);  // the asker is under way before the first reload
    std::vector<std::pair<Clock::time_point, Clock::time_point>> windows;
    for (auto _ : state) {
        const auto start = Clock::now();
        if (!market.host->reload("economy")) {
            state.SkipWithError("a reload failed");
            return;
        }
        windows.emplace_back(start, Clock::now());
        // This sleep counts towards the iteration time the library prints. The pause itself is
        // read from the counters.
        std::this_thread::sleep_for(2ms);  // requests between reloads
    }
    const auto trips = asker.stop();
    std::vector<double> pauses;
    for (const auto& [from, to] : windows) {
        double longest = 0;
        for (const auto& trip : trips) {
            // Trips keep their length as fractional microseconds; the cast brings it back to clock
            // ticks so the return time can be compared with the window.
            const auto back =
                trip.sent + std::chrono::duration_cast<Clock::duration>(
                                std::chrono::duration<double, std::micro>(trip.micros));
            // A trip counts with its full length if it overlaps the reload at all. For a reload
            // from 100 to 400 us, a trip sent at 50 that takes 200 is back at 250 and counts as
            // 200; one that takes 30 is back at 80 and does not count.
            if (back >= from && trip.sent <= to) {
                longest = std::max(longest, trip.micros);
            }
        }
        pauses.push_back(longest);
    }
    pauseFigures = percentiles(pauses);
    report(state, pauseFigures);
    state.counters["requests"] = static_cast<double>(trips.size());
    state.counters["reloads"] =
        market.host->getStats()["modules"]["economy"]["reloads"].get<double>();
}

// Same host and same asker, but the loop only sleeps: 200 iterations leave the asker at least 400
// ms. These percentiles run over single trips, while the reload's run over the longest trip of
// each reload.
void BM_SwapPause_NoReloadBaseline(benchmark::State& state) {
    MarketHost market;
    Asker asker("bench-asker-plain");
    for (auto _ : state) {
        std::this_thread::sleep_for(2ms);
    }
    std::vector<double> micros;
    for (const auto& trip : asker.stop()) {
        micros.push_back(trip.micros);
    }
    plainFigures = percentiles(micros);
    report(state, plainFigures);
}

void BM_SwapPause_Summary(benchmark::State& state) {
    tamberline::bench::loopWithoutWork(state);
    state.counters["pause_p50_us"] = pauseFigures.p50;
    state.counters["pause_p99_us"] = pauseFigures.p99;
    state.counters["pause_over_plain_p99"] = pauseFigures.p99 / plainFigures.p99;
    state.counters["target_pause_p99_us"] = 10000;
}

// A fixed count makes the library call the function once, without trial runs that would build more
// hosts and overwrite the figures. Real time is used because the work happens on other threads.
BENCHMARK(BM_SwapPause_MarketReload)->Iterations(200)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SwapPause_NoReloadBaseline)
    ->Iterations(200)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SwapPause_Summary)->Iterations(1);

// ---------------------------------------------------------------- get_tile over NATS
#ifdef HOST_BENCH_WITH_NATS

using tamberline::testing::BusInbox;
using tamberline::testing::ChildProcess;

tamberline::testing::ScratchDir& natsScratch() {
    static tamberline::testing::ScratchDir dir;
    return dir;
}

tamberline::testing::NatsServerProcess& natsServer() {
    // Evaluating the argument builds the scratch directory before the server, so at exit the
    // server is destroyed first and its directory after it.
    static tamberline::testing::NatsServerProcess server(natsScratch().path().string());
    return server;
}

// examples/world.json with this build's plugins.
std::string worldManifest() {
    std::ifstream in(HOST_BENCH_WORLD_MANIFEST);
    json manifest = json::parse(in);
    for (json& module : manifest["modules"]) {
        // Any module not named "globalmap" gets the economy plugin, so another kind of module in
        // the example would need its own case here.
        module["plugin"] =
            module["name"] == "globalmap" ? HOST_BENCH_GLOBALMAP_PLUGIN : HOST_BENCH_ECONOMY_PLUGIN;
    }
    const auto path = natsScratch().path() / "world.json";
    std::ofstream(path) << manifest;
    return path.string();
}

// Round trips of "get_tile" to a server process on `prefix`, asked on
// `requestTopic` and answered on `replyTopic`; empty when it never answered.
std::vector<double> tileTrips(const std::string& prefix, benchmark::State& state,
                              const std::string& requestTopic = "globalmap:request",
                              const std::string& replyTopic = "globalmap:response") {
    static int clients = 0;
    const std::string id = "bench-tiles-" + std::to_string(++clients);
    tamberline::NatsBridgeOptions options;
    options.servers = {natsServer().url()};
    options.subjectPrefix = prefix;
    options.instanceId = id + "-bridge";
    // Requests leave through the bridge and replies come in through it; the prefix keeps servers
    // on the shared nats-server apart.
    options.exportPatterns = {requestTopic};
    options.importPatterns = {replyTopic};
    tamberline::NatsBridge bridge(options);
    auto inbox = BusInbox::join(id, {replyTopic});
    int request = 0;
    auto ask = [&](std::chrono::milliseconds wait) {
        const int rid = ++request;
        inbox->publish(
            requestTopic,
            json{{"type", "get_tile"}, {"tile_x", 32}, {"tile_y", 32}, {"request_id", rid}});
        // Replies to earlier attempts can arrive late. If request 1 timed out and its reply turns
        // up while request 2 waits, the ids differ and it is dropped. The wait starts afresh for
        // each message. A reply without an id reads as 0, which never matches because ids start at
        // 1.
        while (auto reply = inbox->next(wait)) {
            if (reply->data.value("request_id", 0) == rid) {
                return true;
            }
        }
        return false;
    };
    // Until the server has subscribed, a request may find nobody.
    bool answered = false;
    // At most 50 attempts of 200 ms, about 10 seconds of silence, all outside the timed loop.
    for (int attempt = 0; attempt < 50 && !answered; ++attempt) {
        answered = ask(200ms);
    }
    std::vector<double> micros;
    if (answered) {
        for (auto _ : state) {
            const auto start = Clock::now();
            if (!ask(10s)) {
                state.SkipWithError("no reply to get_tile");
                // Leaves the loop rather than the function, so the inbox still leaves the bus.
                break;
            }
            micros.push_back(
                std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        }
    } else {
        state.SkipWithError("the server never answered");
    }
    inbox->leave();
    return micros;
}

Percentiles floorFigures, worldServerFigures, hostFigures, rawFigures;

// The raw NATS client's round trip in the same run: a get_tile request's bytes
// sent on a plain subject and echoed back by nats_peer's raw client, each send
// flushed as the bridges' senders do when idle.
void BM_GetTile_RawClientEcho(benchmark::State& state) {
    ChildProcess peer(HOST_BENCH_NATS_PEER,
                      {"--nats", natsServer().url(), "--prefix", "raw", "--raw"},
                      natsScratch().path().string());
    while (auto line = peer.readLine(10s)) {
        if (*line == "ready") {
            break;
        }
    }
    natsConnection* raw = nullptr;
    natsSubscription* pongs = nullptr;
    if (natsConnection_ConnectTo(&raw, natsServer().url().c_str()) != NATS_OK ||
        natsConnection_SubscribeSync(&pongs, raw, "raw_raw.pong") != NATS_OK ||
        natsConnection_Flush(raw) != NATS_OK) {
        state.SkipWithError("no raw connection");
    } else {
        const std::string request =
            json{{"type", "get_tile"}, {"tile_x", 32}, {"tile_y", 32}, {"request_id", 1}}.dump();
        std::vector<double> micros;
        for (auto _ : state) {
            const auto start = Clock::now();
            natsConnection_Publish(raw, "raw_raw.ping", request.data(),
                                   static_cast<int>(request.size()));
            natsConnection_FlushTimeout(raw, 1000);
            natsMsg* pong = nullptr;
            if (natsSubscription_NextMsg(&pong, pongs, 10000) != NATS_OK) {
                state.SkipWithError("no answer to a raw ping");
                break;
            }
            natsMsg_Destroy(pong);
            micros.push_back(
                std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        }
        if (!micros.empty()) {
            rawFigures = percentiles(micros);
            report(state, rawFigures);
        }
    }
    natsSubscription_Destroy(pongs);
    natsConnection_Destroy(raw);
    peer.stop(SIGTERM);
}

// The floor under both: the same request echoed back by a process that only
// bridges it (nats_peer), with no module behind it.
void BM_GetTile_BridgeEchoFloor(benchmark::State& state) {
    quietBus();
    ChildProcess peer(HOST_BENCH_NATS_PEER,
                      {"--nats", natsServer().url(), "--prefix", "echo", "--import", "floor:ask"},
                      natsScratch().path().string());
    // Other output lines are skipped. The loop also ends when no line comes, and then the attempts
    // in tileTrips decide whether the peer answers.
    while (auto line = peer.readLine(10s)) {
        if (*line == "ready") {
            break;
        }
    }
    floorFigures = percentiles(tileTrips("echo", state, "floor:ask", "echo:floor:ask"));
    report(state, floorFigures);
    peer.stop(SIGTERM);
}

void BM_GetTile_WorldServer(benchmark::State& state) {
    quietBus();
    ChildProcess server(HOST_BENCH_WORLD_SERVER, {"--nats", natsServer().url(), "--prefix", "ws"},
                        natsScratch().path().string());
    server.readLine(10s);  // ready
    worldServerFigures = percentiles(tileTrips("ws", state));
    report(state, worldServerFigures);
    server.stop(SIGTERM);
}

void BM_GetTile_TamberlineHost(benchmark::State& state) {
    quietBus();
    ChildProcess host(HOST_BENCH_HOST_PROGRAM,
                      {worldManifest(), "--nats", natsServer().url(), "--prefix", "th"},
                      natsScratch().path().string());
    // No ready line is awaited here; the untimed attempts in tileTrips cover the host's start.
    hostFigures = percentiles(tileTrips("th", state));
    report(state, hostFigures);
    host.stop(SIGTERM);
}

void BM_GetTile_Summary(benchmark::State& state) {
    tamberline::bench::loopWithoutWork(state);
    state.counters["host_over_floor_p50"] = hostFigures.p50 / floorFigures.p50;
    state.counters["host_over_world_server_p50"] = hostFigures.p50 / worldServerFigures.p50;
    state.counters["host_over_world_server_p99"] = hostFigures.p99 / worldServerFigures.p99;
    state.counters["target_p50_us"] = 500;
    if (rawFigures.p50 > 0) {
        state.counters["host_over_raw_p50"] = hostFigures.p50 / rawFigures.p50;
        state.counters["world_server_over_raw_p50"] = worldServerFigures.p50 / rawFigures.p50;
    }
}

BENCHMARK(BM_GetTile_WorldServer)->Iterations(1000)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GetTile_BridgeEchoFloor)
    ->Iterations(1000)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GetTile_TamberlineHost)
    ->Iterations(1000)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GetTile_RawClientEcho)->Iterations(1000)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GetTile_Summary)->Iterations(1);

#endif

}  // namespace

BENCHMARK_MAIN();
