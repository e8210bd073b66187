// The game clock's four targets, each run --runs times (median and range printed)
// by an engine host in this process, with the ratio to its target or baseline:
//
//   fast idle:   three modules whose tick does nothing (idle_tick.so), stepped
//                --idle-ticks ticks back to back; ticks per second; target >= 50,000.
//   fast game:   the sample game (examples/game.json, without NATS), stepped 1,000
//                ticks back to back; milliseconds; target <= 1 s.
//   realtime:    the sample game at 60 Hz for --realtime-seconds; how late each tick
//                started, p99 in microseconds, and the ticks skipped; target p99
//                <= 1 ms and none skipped.
//   get_tile:    --trips sequential "get_tile" round trips from this process to the
//                map module while the sample game ticks at 60 Hz, against the same
//                manifest without "clock"; p50 in microseconds; target ratio <= 1.2.
//
// Runs by hand: build/bin/clock_bench [--quick]; pin it with taskset.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "BenchSupport.h"
#include "QuietLogs.h"
#include "SampleGame.h"
#include "tamberline/IOFactory.h"
#include "tamberline/IntraIO.h"
#include "tamberline/IntraIOManager.h"
#include "tamberline/Logging.h"
#include "tamberline/Manifest.h"
#include "tamberline/ModuleHost.h"

namespace {

using nlohmann::json;
using tamberline::bench::line;
using tamberline::bench::Spread;
using tamberline::bench::spread;
using tamberline::bench::verdict;
using Clock = std::chrono::steady_clock;

struct Settings {
    int runs = 5;
    uint64_t idleTicks = 200000;
    double realtimeSeconds = 60;
    int trips = 2000;
};

int hostsMade = 0;

std::string writeManifest(const json& manifest) {
    const std::string path =
        std::string(CLOCK_BENCH_DIR) + "/clock_bench_" + std::to_string(hostsMade) + ".json";
    std::ofstream(path) << manifest.dump(2);
    return path;
}

std::unique_ptr<tamberline::ModuleHost> startHost(const json& manifest) {
    tamberline::ModuleHostOptions options;
    options.watchPlugins = false;
    options.applyLogSettings = false;
    options.endpointPrefix = "bench" + std::to_string(++hostsMade) + "-";
    return std::make_unique<tamberline::ModuleHost>(
        tamberline::readManifest(writeManifest(manifest)), options);
}

std::shared_ptr<tamberline::IIO> endpoint(const std::string& id, const std::string& topic) {
    std::shared_ptr<tamberline::IIO> io =
        tamberline::IOFactory::create("intra", id + std::to_string(hostsMade));
    if (auto* intra = dynamic_cast<tamberline::IntraIO*>(io.get())) {
        intra->setLogLevel(spdlog::level::warn);
    }
    io->subscribe(topic);
    return io;
}

// One request and its reply, matched by id.
json ask(tamberline::IIO& io, const std::string& topic, json request, int id) {
    request["request_id"] = id;
    io.publish(topic, request);
    for (;;) {
        if (io.waitForMessages(std::chrono::milliseconds(60000)) <= 0) {
            std::fprintf(stderr, "clock_bench: no reply on %s\n", topic.c_str());
            std::exit(1);
        }
        while (io.hasMessages() > 0) {
            json reply = io.pullMessage().data;
            if (reply.value("request_id", -1) == id) {
                return reply;
            }
        }
    }
}

// examples/game.json with this build's plugins, no NATS, and `clock` (null: none).
json gameManifest(const json& clock) {
    json manifest =
        tamberline::testing::sampleGame(CLOCK_BENCH_GAME_MANIFEST, CLOCK_BENCH_MODULES_DIR);
    manifest.erase("nats");
    if (clock.is_null()) {
        manifest.erase("clock");
        for (json& module : manifest["modules"]) {
            module.erase("tick_every");
        }
    } else {
        manifest["clock"] = clock;
    }
    return manifest;
}

// Seconds a step of `ticks` takes on a paused host.
double timeStep(tamberline::ModuleHost&, uint64_t ticks) {
    auto control = endpoint("bench-control-", "host:response");
    const auto started = Clock::now();
    const json reply = ask(*control, "host:request", {{"type", "step"}, {"ticks", ticks}}, 1);
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    if (reply.value("tick", uint64_t{0}) != ticks) {
        std::fprintf(stderr, "clock_bench: step answered %s\n", reply.dump().c_str());
        std::exit(1);
    }
    return seconds;
}

double fastIdle(const Settings& settings) {
    json modules = json::array();
    for (const char* name : {"one", "two", "three"}) {
        modules.push_back({{"name", name}, {"plugin", CLOCK_BENCH_IDLE_PLUGIN}});
    }
    auto host = startHost({{"modules", modules}, {"clock", {{"mode", "paused"}}}});
    return static_cast<double>(settings.idleTicks) / timeStep(*host, settings.idleTicks);
}

// Milliseconds for 1,000 ticks.
double fastGame(const Settings&) {
    auto host = startHost(gameManifest({{"mode", "paused"}, {"report_every_ticks", 10}}));
    return timeStep(*host, 1000) * 1000;
}

struct Realtime {
    double p99 = 0;
    double skipped = 0;
    double ticks = 0;
};

Realtime realtime(const Settings& settings) {
    auto host = startHost(gameManifest({{"mode", "realtime"}, {"rate_hz", 60}}));
    std::this_thread::sleep_for(std::chrono::duration<double>(settings.realtimeSeconds));
    host->stop();
    const json clock = host->getStats()["clock"];
    return {clock["lateness_us_p99"].get<double>(), clock["ticks_skipped"].get<double>(),
            clock["tick"].get<double>()};
}

// p50 of the round trips, microseconds.
double getTile(const Settings& settings, bool clocked) {
    auto host =
        startHost(gameManifest(clocked ? json{{"mode", "realtime"}, {"rate_hz", 60}} : json()));
    auto client = endpoint("bench-client-", "globalmap:response");
    std::vector<double> trips;
    for (int i = 0; i < settings.trips; ++i) {
        const auto started = Clock::now();
        ask(*client, "globalmap:request",
            {{"type", "get_tile"}, {"tile_x", 32 + i % 64}, {"tile_y", 32}}, i);
        trips.push_back(std::chrono::duration<double, std::micro>(Clock::now() - started).count());
    }
    std::nth_element(trips.begin(), trips.begin() + static_cast<std::ptrdiff_t>(trips.size() / 2),
                     trips.end());
    return trips[trips.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    Settings settings;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--quick") {
            settings = {3, 50000, 5, 500};
        } else if (arg == "--runs" && i + 1 < argc) {
            settings.runs = std::max(1, std::atoi(argv[++i]));
        } else if (arg == "--realtime-seconds" && i + 1 < argc) {
            settings.realtimeSeconds = std::atof(argv[++i]);
        } else {
            std::fprintf(stderr,
                         "usage: clock_bench [--quick] [--runs N] [--realtime-seconds S]\n");
            return 2;
        }
    }
    tamberline::bench::quietLogs();
    std::printf("clock_bench: %d runs per case; %u CPUs online to this process\n", settings.runs,
                std::thread::hardware_concurrency());

    std::vector<double> idle;
    std::vector<double> game;
    std::vector<double> lateness;
    std::vector<double> skipped;
    std::vector<double> plain;
    std::vector<double> clocked;
    std::vector<double> ratios;
    for (int run = 0; run < settings.runs; ++run) {
        idle.push_back(fastIdle(settings));
        game.push_back(fastGame(settings));
        // Each round trip case beside its baseline, one after the other in one run.
        plain.push_back(getTile(settings, false));
        clocked.push_back(getTile(settings, true));
        ratios.push_back(clocked.back() / plain.back());
    }
    const Spread idleSpread = spread(idle);
    line("fast, 3 idle modules: ticks/s", idleSpread, "ticks/s",
         verdict(idleSpread.median >= 50000, idleSpread.median / 50000, "over 50,000"));
    const Spread gameSpread = spread(game);
    line("fast, the sample game, 1,000 ticks", gameSpread, "ms",
         verdict(gameSpread.median <= 1000, gameSpread.median / 1000, "over 1 s"));
    const Spread plainSpread = spread(plain);
    const Spread clockedSpread = spread(clocked);
    const Spread ratioSpread = spread(ratios);
    line("get_tile p50, no clock (baseline)", plainSpread, "us", "");
    line("get_tile p50, the game ticking at 60 Hz", clockedSpread, "us", "");
    line("get_tile p50 ratio, clocked over baseline", ratioSpread, "x",
         verdict(ratioSpread.median <= 1.2, ratioSpread.median, "ratio"));
    for (int run = 0; run < settings.runs; ++run) {
        const Realtime figures = realtime(settings);
        lateness.push_back(figures.p99);
        skipped.push_back(figures.skipped);
        std::printf("  realtime run %d: %.0f ticks, lateness p99 %.0f us, %.0f skipped\n", run + 1,
                    figures.ticks, figures.p99, figures.skipped);
        std::fflush(stdout);
    }
    const Spread latenessSpread = spread(lateness);
    const Spread skippedSpread = spread(skipped);
    line("realtime 60 Hz: lateness of tick starts, p99", latenessSpread, "us",
         verdict(latenessSpread.median <= 1000, latenessSpread.median / 1000, "over 1 ms"));
    line("realtime 60 Hz: ticks skipped", skippedSpread, "ticks",
         skippedSpread.high == 0 ? "none in any run: met" : "MISSED");
    return 0;
}
