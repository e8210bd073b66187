// Recording keeps up with the bus: small messages published through the router
// into a Recorder, against the same messages into a participant that drops them
// (the bus alone). Each recorder iteration publishes kMessages and waits until
// the last is committed to a fresh file, so its rate is the sustained one of
// publisher and writer together. Run it on one core to see both share it:
//
//   taskset -c 3 build/bin/recorder_bench --benchmark_repetitions=5
//
// Counters: dropped messages (target 0), the recorder's peak queued bytes (its
// memory bound at work), the process's peak RSS, and bytes per message on disk.
// A third case holds the target rate for a second and shows the queue it needs.
// The run ends with the recorder's rate against the bus alone and the
// 200,000 messages per second target.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "BenchSupport.h"
#include "TestSupport.h"
#include "tamberline/IIO.h"
#include "tamberline/IntraIOManager.h"
#include "tamberline/Logging.h"
#include "tamberline/Recorder.h"

namespace {

using nlohmann::json;
using tamberline::IntraIOManager;

constexpr int kMessages = 200000;
constexpr double kTargetPerSecond = 200000.0;
const std::string kTopic = "unit:move";

class Discard : public tamberline::IIntraIODelivery {
  public:
    explicit Discard(std::string instanceId) : id(std::move(instanceId)) {}
    void deliverMessage(const std::string&, const json& data, bool) override {
        benchmark::DoNotOptimize(&data);
    }
    const std::string& getInstanceId() const override { return id; }

  private:
    std::string id;
};

// The payloads are built once, so both cases measure delivery, not JSON building.
const std::vector<json>& messages() {
    static const std::vector<json> all = [] {
        std::vector<json> made;
        made.reserve(kMessages);
        for (int i = 0; i < kMessages; ++i) {
            made.push_back({{"unit", i % 100}, {"x", i}, {"y", -i}, {"tick", i / 100}});
        }
        return made;
    }();
    return all;
}

void publishAll(IntraIOManager& router, const std::string& source) {
    for (const json& data : messages()) {
        router.routeMessage(source, kTopic, data);
    }
}

void quietBus() {
    tamberline::LogSettings quiet;
    quiet.consoleLevel = spdlog::level::off;
    quiet.fileLevel = spdlog::level::off;
    tamberline::setLogSettings(quiet);
    IntraIOManager::getInstance().setLogLevel(spdlog::level::off);
}

void BM_BusAlone(benchmark::State& state) {
    quietBus();
    IntraIOManager& router = IntraIOManager::getInstance();
    router.registerInstance("discard", std::make_shared<Discard>("discard"));
    router.registerSubscription("discard", "unit:*", false);
    messages();
    for (auto _ : state) {
        publishAll(router, "bench-publisher");
    }
    router.removeInstance("discard");
    state.SetItemsProcessed(state.iterations() * kMessages);
}
BENCHMARK(BM_BusAlone)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BusIntoRecorder(benchmark::State& state) {
    quietBus();
    IntraIOManager& router = IntraIOManager::getInstance();
    tamberline::testing::ScratchDir scratch;
    messages();
    uint64_t dropped = 0;
    uint64_t written = 0;
    uint64_t fileBytes = 0;
    size_t peakQueued = 0;
    int round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        tamberline::RecorderOptions options;
        options.path = (scratch.path() / ("bench-" + std::to_string(round++) + ".db")).string();
        options.patterns = {"unit:*"};
        auto recorder = std::make_unique<tamberline::Recorder>(options);
        state.ResumeTiming();

        publishAll(router, "bench-publisher");
        if (!recorder->flush(std::chrono::minutes(5))) {
            state.SkipWithError("the recorder did not finish writing");
            break;
        }

        state.PauseTiming();
        recorder->stop();
        const tamberline::RecorderStats stats = recorder->getStats();
        dropped += stats.dropped;
        written += stats.written;
        peakQueued = std::max(peakQueued, stats.peakQueuedBytes);
        fileBytes += std::filesystem::file_size(options.path);
        recorder.reset();
        std::filesystem::remove(options.path);
        state.ResumeTiming();
    }
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    state.SetItemsProcessed(state.iterations() * kMessages);
    state.counters["dropped"] = static_cast<double>(dropped);
    state.counters["peak_queued_MiB"] = static_cast<double>(peakQueued) / (1 << 20);
    state.counters["peak_rss_MiB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
    state.counters["disk_B_per_msg"] =
        written == 0 ? 0.0 : static_cast<double>(fileBytes) / static_cast<double>(written);
}
BENCHMARK(BM_BusIntoRecorder)->Unit(benchmark::kMillisecond)->UseRealTime();

// The target load held for a second: 200,000 messages published at 200,000 per
// second (in steps of 1,000 every 5 ms). Kept up means no drops, a queue that
// stays within a few batches, and the last message committed soon after it was
// published (catch_up_ms).
void BM_RecorderAtTargetRate(benchmark::State& state) {
    quietBus();
    IntraIOManager& router = IntraIOManager::getInstance();
    tamberline::testing::ScratchDir scratch;
    const std::vector<json>& all = messages();
    constexpr int kStep = 1000;
    const auto stepTime =
        std::chrono::nanoseconds(static_cast<int64_t>(1e9 * kStep / kTargetPerSecond));
    uint64_t dropped = 0;
    size_t peakQueued = 0;
    double catchUpMs = 0;
    int round = 0;
    for (auto _ : state) {
        tamberline::RecorderOptions options;
        options.path = (scratch.path() / ("paced-" + std::to_string(round++) + ".db")).string();
        options.patterns = {"unit:*"};
        tamberline::Recorder recorder(options);
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < kMessages; i += kStep) {
            std::this_thread::sleep_until(start + stepTime * (i / kStep));
            for (int k = i; k < i + kStep; ++k) {
                router.routeMessage("bench-publisher", kTopic, all[static_cast<size_t>(k)]);
            }
        }
        const auto published = std::chrono::steady_clock::now();
        recorder.flush(std::chrono::minutes(5));
        catchUpMs = std::max(catchUpMs, std::chrono::duration<double, std::milli>(
                                            std::chrono::steady_clock::now() - published)
                                            .count());
        recorder.stop();
        const tamberline::RecorderStats stats = recorder.getStats();
        dropped += stats.dropped;
        peakQueued = std::max(peakQueued, stats.peakQueuedBytes);
        std::filesystem::remove(options.path);
    }
    state.SetItemsProcessed(state.iterations() * kMessages);
    state.counters["dropped"] = static_cast<double>(dropped);
    state.counters["peak_queued_KiB"] = static_cast<double>(peakQueued) / 1024.0;
    state.counters["catch_up_ms"] = catchUpMs;
}
BENCHMARK(BM_RecorderAtTargetRate)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

// Console output as usual, then the recorder's rate against the bus alone and
// the target; with repetitions the medians are compared.
class RatioReporter : public tamberline::bench::FigureReporter {
  public:
    void keep(const Run& run, bool /*median*/) override {
        const double perSecond = static_cast<double>(kMessages) *
                                 static_cast<double>(run.iterations) / run.real_accumulated_time;
        const std::string name = run.run_name.function_name;
        if (name == "BM_BusAlone") {
            bus = perSecond;
        } else if (name == "BM_BusIntoRecorder") {
            recorder = perSecond;
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        if (bus > 0 && recorder > 0) {
            std::printf(
                "\nRecorder: %.0f messages/s = %.2fx the bus alone (%.0f/s); "
                "target >= %.0f/s: %s\n",
                recorder, recorder / bus, bus, kTargetPerSecond,
                recorder >= kTargetPerSecond ? "met" : "MISSED");
        }
    }

  private:
    double bus = 0;
    double recorder = 0;
};

}  // namespace

int main(int argc, char** argv) {
    RatioReporter reporter;
    return tamberline::bench::runBenchmarks(argc, argv, &reporter);
}
