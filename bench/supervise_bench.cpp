// A restart under `tamberline_host --supervise`: how long a game whose module
// crashed takes to serve again. Each run starts a supervised host on the sample
// game (examples/game.json) with a journal and a module that dies on
// {"type": "crash"} (the host tests' fragile.so), over a loopback nats-server,
// then sends that module a crash request and measures, from the send:
//
//   refusal:  the error reply to the crashing request, which the restarted,
//             resumed child sends ("request refused: it stopped the module");
//   serving:  the reply to the next request of the same module, sent once the
//             refusal came (the resumed child serves it);
//
// beside the baseline of the same run: a cold start of the same game, from the
// program's start to its first reply. Median and range over --runs (5) runs,
// the ratio to the cold start and to the 1 s target printed.
//
// Runs by hand: taskset -c 2-5 build/bin/supervise_bench [--runs N]
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ChildProcess.h"
#include "NatsServerProcess.h"
#include "QuietLogs.h"
#include "SampleGame.h"
#include "TestSupport.h"
#include "tamberline/IOFactory.h"
#include "tamberline/IntraIO.h"
#include "tamberline/NatsBridge.h"

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr auto kBound = std::chrono::seconds(30);  // a safety net, never the measure

double millisSince(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

// The sample game, this build's plugins, the fragile module and a journal.
std::string writeManifest(const fs::path& folder) {
    json manifest =
        tamberline::testing::sampleGame(SUPERVISE_BENCH_GAME_MANIFEST, SUPERVISE_BENCH_MODULES_DIR);
    manifest["modules"].push_back(
        tamberline::testing::fragileModule(SUPERVISE_BENCH_FRAGILE_PLUGIN));
    manifest.erase("nats");  // --nats makes the topics of every module cross
    manifest["logs"] = {{"console", "error"}, {"file", "off"}};
    manifest["journal"] = {{"path", (folder / "game.journal").string()}, {"sync", "batch"}};
    const fs::path path = folder / "game.json";
    std::ofstream(path) << manifest.dump(2);
    return path.string();
}

// Asks the fragile module over NATS.
class Asker {
  public:
    Asker(const std::string& url, const std::string& prefix)
        : endpoint(tamberline::IOFactory::create("intra", "supervise-bench-client")) {
        if (auto* intra = dynamic_cast<tamberline::IntraIO*>(endpoint.get())) {
            intra->setLogLevel(spdlog::level::err);
        }
        endpoint->subscribe("fragile:response");
        tamberline::NatsBridgeOptions options;
        options.servers = {url};
        options.subjectPrefix = prefix;
        options.exportPatterns = {"fragile:request"};
        options.importPatterns = {"fragile:response"};
        options.instanceId = "supervise-bench-bridge";
        bridge = std::make_unique<tamberline::NatsBridge>(options);
    }

    void send(json request, const std::string& id) {
        request["request_id"] = id;
        endpoint->publish("fragile:request", request);
    }
    // The reply to `id`, or nullopt after `bound`.
    std::optional<json> reply(const std::string& id, std::chrono::milliseconds bound) {
        const auto until = Clock::now() + bound;
        while (Clock::now() < until) {
            if (endpoint->waitForMessages(std::chrono::milliseconds(5)) > 0 ||
                endpoint->hasMessages() > 0) {
                while (endpoint->hasMessages() > 0) {
                    json data = endpoint->pullMessage().data;
                    if (data.value("request_id", json()) == id) {
                        return data;
                    }
                }
            }
        }
        return std::nullopt;
    }
    // Asks until answered (a host still starting has not subscribed yet).
    std::optional<json> askUntilAnswered(const json& request, const std::string& id) {
        const auto until = Clock::now() + kBound;
        while (Clock::now() < until) {
            send(request, id);
            if (auto answer = reply(id, std::chrono::milliseconds(20))) {
                return answer;
            }
        }
        return std::nullopt;
    }

  private:
    std::shared_ptr<tamberline::IIO> endpoint;
    std::unique_ptr<tamberline::NatsBridge> bridge;
};

struct Figures {
    std::vector<double> cold, refusal, serving;
};

bool oneRun(int run, const tamberline::testing::NatsServerProcess& server, Asker& asker,
            Figures& figures) {
    tamberline::testing::ScratchDir scratch;
    const std::string manifest = writeManifest(scratch.path());
    const std::string prefix = "bench";
    tamberline::testing::ChildOptions streams;
    streams.out = tamberline::testing::ChildStream::file((scratch.path() / "out.txt").string());
    streams.err = tamberline::testing::ChildStream::file((scratch.path() / "err.txt").string());
    const auto started = Clock::now();
    tamberline::testing::ChildProcess host(
        SUPERVISE_BENCH_HOST_PROGRAM,
        {manifest, "--supervise", "--nats", server.url(), "--prefix", prefix}, streams);
    const std::string tag = "run" + std::to_string(run);
    if (!asker.askUntilAnswered({{"type", "count"}}, tag + "-first")) {
        std::fprintf(stderr, "run %d: the host did not serve within %lld s\n", run,
                     static_cast<long long>(kBound.count()));
        return false;
    }
    figures.cold.push_back(millisSince(started, Clock::now()));

    const auto crashed = Clock::now();
    asker.send({{"type", "crash"}}, tag + "-crash");
    const std::optional<json> refused = asker.reply(tag + "-crash", kBound);
    const auto refusedAt = Clock::now();
    if (!refused || !refused->contains("error")) {
        std::fprintf(stderr, "run %d: no refusal of the crashing request: %s\n", run,
                     refused ? refused->dump().c_str() : "(nothing)");
        return false;
    }
    asker.send({{"type", "count"}}, tag + "-after");
    const std::optional<json> counted = asker.reply(tag + "-after", kBound);
    const auto servedAt = Clock::now();
    if (!counted || counted->value("count", 0) != 2) {
        std::fprintf(stderr, "run %d: the resumed module did not count on: %s\n", run,
                     counted ? counted->dump().c_str() : "(nothing)");
        return false;
    }
    figures.refusal.push_back(millisSince(crashed, refusedAt));
    figures.serving.push_back(millisSince(crashed, servedAt));
    return host.stop(SIGTERM, std::chrono::seconds(10)) == 0;
}

struct Summary {
    double median, low, high;
};

Summary summarize(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return {values[values.size() / 2], values.front(), values.back()};
}

}  // namespace

int main(int argc, char** argv) {
    int runs = 5;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::string(argv[i]) == "--runs") {
            runs = std::max(1, std::atoi(argv[i + 1]));
        }
    }
    tamberline::bench::quietLogs();

    tamberline::testing::ScratchDir scratch;
    tamberline::testing::NatsServerProcess server(scratch.path().string());
    Asker asker(server.url(), "bench");
    Figures figures;
    for (int run = 1; run <= runs; ++run) {
        if (!oneRun(run, server, asker, figures)) {
            return 1;
        }
    }
    const Summary cold = summarize(figures.cold);
    const Summary refusal = summarize(figures.refusal);
    const Summary serving = summarize(figures.serving);
    std::printf("supervised restart after a crash, %d runs, median (range) in ms\n", runs);
    std::printf("  cold start to first reply (baseline): %8.1f (%.1f .. %.1f)\n", cold.median,
                cold.low, cold.high);
    std::printf(
        "  crash to its refusal:                 %8.1f (%.1f .. %.1f)  %.2fx the cold start\n",
        refusal.median, refusal.low, refusal.high, refusal.median / cold.median);
    std::printf(
        "  crash to serving again:               %8.1f (%.1f .. %.1f)  %.2fx the cold start, "
        "target <= 1000 ms: %s (%.2fx)\n",
        serving.median, serving.low, serving.high, serving.median / cold.median,
        serving.median <= 1000 ? "met" : "NOT met", serving.median / 1000);
    return 0;
}
