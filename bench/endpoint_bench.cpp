// Cost of creating an endpoint through the factory, with the default log settings
// (start banner on standard output and in logs/intra_io.log, the router's line in
// logs/intra_io_manager.log) against the same creation with every log off, in the
// same run. Standard output is parked on /dev/null so that the banners cost what a
// write costs, not what a terminal costs; the log files go to a scratch directory
// made for the run. Each created endpoint is destroyed outside the timed region.
// The run ends with the average and the worst creation of each case, and the
// target the default case is held to (0.5 ms on average); "kept_bytes" is the heap
// each created (and destroyed) endpoint leaves allocated.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include "BenchSupport.h"
#include "tamberline/IOFactory.h"
#include "tamberline/IntraIOManager.h"
#include "tamberline/Logging.h"

#include "QuietStdout.h"

namespace {

namespace fs = std::filesystem;

using tamberline::bench::QuietStdout;

struct Worst {
    std::map<std::string, double> seconds;  // per benchmark name
};

Worst& worst() {
    static Worst all;
    return all;
}

// Every id is used once per process: an endpoint's logger stays registered.
std::string nextId() {
    static long counter = 0;
    return "bench-endpoint-" + std::to_string(counter++);
}

void createEndpoints(benchmark::State& state, const char* name,
                     const tamberline::LogSettings& settings) {
    tamberline::setLogSettings(settings);
    QuietStdout parked;
    double slowest = 0.0;
    const std::size_t heldBefore = ::mallinfo2().uordblks;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        auto endpoint = tamberline::IOFactory::create("intra", nextId());
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        slowest = std::max(slowest, took.count());
        state.PauseTiming();
        endpoint.reset();
        state.ResumeTiming();
    }
    // Every endpoint's logger stays registered (its name claims the id for good), so
    // what a logger holds stays allocated for every endpoint ever made.
    const std::size_t heldAfter = ::mallinfo2().uordblks;
    state.counters["kept_bytes"] = benchmark::Counter(
        heldAfter > heldBefore ? static_cast<double>(heldAfter - heldBefore) : 0.0,
        benchmark::Counter::kAvgIterations);
    double& kept = worst().seconds[name];
    kept = std::max(kept, slowest);
    state.counters["worst_us"] = slowest * 1e6;
}

void BM_CreateEndpoint_LogsOff(benchmark::State& state) {
    tamberline::LogSettings off;
    off.consoleLevel = spdlog::level::off;
    off.fileLevel = spdlog::level::off;
    tamberline::IntraIOManager::getInstance().setLogLevel(spdlog::level::off);
    createEndpoints(state, "BM_CreateEndpoint_LogsOff", off);
}
BENCHMARK(BM_CreateEndpoint_LogsOff)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_CreateEndpoint_DefaultLogs(benchmark::State& state) {
    tamberline::IntraIOManager::getInstance().setLogLevel(spdlog::level::trace);
    createEndpoints(state, "BM_CreateEndpoint_DefaultLogs", tamberline::LogSettings{});
}
BENCHMARK(BM_CreateEndpoint_DefaultLogs)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Keeps the per-iteration real time of each case (the median when repeated).
class RatioReporter : public tamberline::bench::FigureReporter {
  public:
    void keep(const Run& run, bool median) override {
        Figure& slot = figures[run.run_name.function_name];
        if (median || !slot.fromMedian) {
            slot = {run.GetAdjustedRealTime(), median};
        }
    }

    void printRatios() const {
        const auto off = figures.find("BM_CreateEndpoint_LogsOff");
        const auto logged = figures.find("BM_CreateEndpoint_DefaultLogs");
        if (off == figures.end() || logged == figures.end() || off->second.microseconds <= 0.0) {
            return;
        }
        char text[400];
        std::snprintf(text, sizeof text,
                      "\nEndpoint creation: %.1f us with default logs (worst %.0f us), %.1f us "
                      "with logs off (worst %.0f us) = %.1fx (target <= 500 us: %s)\n",
                      logged->second.microseconds,
                      worst().seconds["BM_CreateEndpoint_DefaultLogs"] * 1e6,
                      off->second.microseconds, worst().seconds["BM_CreateEndpoint_LogsOff"] * 1e6,
                      logged->second.microseconds / off->second.microseconds,
                      logged->second.microseconds <= 500.0 ? "met" : "MISSED");
        GetOutputStream() << text;
    }

  private:
    struct Figure {
        double microseconds = 0.0;
        bool fromMedian = false;
    };
    std::map<std::string, Figure> figures;
};

}  // namespace

int main(int argc, char** argv) {
    // The default settings write logs/ in the working directory: use a scratch one.
    const fs::path scratch =
        fs::temp_directory_path() / ("endpoint_bench." + std::to_string(getpid()));
    fs::create_directories(scratch);
    const fs::path previous = fs::current_path();
    fs::current_path(scratch);
    RatioReporter reporter;
    const int status = tamberline::bench::runBenchmarks(argc, argv, &reporter);
    if (status == 0) {
        reporter.printRatios();
    }
    fs::current_path(previous);
    std::error_code ignored;
    fs::remove_all(scratch, ignored);
    return status;
}
