// Cost of one bus round trip (publish -> route -> deliver -> pull) with every
// logger off, against the cheapest thing a hand-written queue could do with the
// same payload: copy the JSON value, push it onto a mutex-guarded deque, pop it.
// The run ends with the ratio of each round trip to that baseline; on a busy
// machine ask for repetitions (--benchmark_repetitions=7) so that the ratios
// come from medians.
//
// The router is a process-wide singleton, so each route count gets its own set
// of endpoints, built when its benchmark first runs and torn down before the
// next count is built; the route list therefore holds exactly the routes named.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include "tamberline/IntraIO.h"
#include "tamberline/IntraIOManager.h"

namespace {

using tamberline::IntraIO;
using tamberline::IntraIOManager;

const nlohmann::json& payload() {
    static const nlohmann::json value = {{"source", "module-a"}, {"value", 42}};
    return value;
}

const std::string kTopic = "bench:data";

// Building an endpoint prints its start banner before its level can be set;
// a hundred banners would bury the results, so standard output is parked on
// /dev/null while endpoints are built.
class QuietStdout {
  public:
    QuietStdout() {
        std::fflush(stdout);
        saved_ = dup(STDOUT_FILENO);
        const int devNull = open("/dev/null", O_WRONLY);
        if (saved_ >= 0 && devNull >= 0) {
            dup2(devNull, STDOUT_FILENO);
        }
        if (devNull >= 0) {
            close(devNull);
        }
    }
    ~QuietStdout() {
        std::fflush(stdout);
        if (saved_ >= 0) {
            dup2(saved_, STDOUT_FILENO);
            close(saved_);
        }
    }
    QuietStdout(const QuietStdout&) = delete;
    QuietStdout& operator=(const QuietStdout&) = delete;

  private:
    int saved_ = -1;
};

// One publisher, one receiver subscribed to "bench:*", and `routes - 1` other
// endpoints with one route each that the topic does not match. The other routes
// mix the two shapes the system uses: exact request topics ("module-7:request")
// and topic families that share the published topic's prefix ("bench:7:*"), so
// the matcher has to read into the topic before it can reject. The matching
// route is registered last, so every publish walks the whole list.
class BusScene {
  public:
    explicit BusScene(int routes) : routes_(routes) {
        static int generation = 0;
        const std::string tag = std::to_string(generation++);
        QuietStdout quiet;
        IntraIOManager& router = IntraIOManager::getInstance();
        router.setLogLevel(spdlog::level::off);
        publisher_ = make(router, "bench-publisher-" + tag);
        for (int i = 1; i < routes; ++i) {
            auto other = make(router, "bench-other-" + tag + "-" + std::to_string(i));
            other->subscribe(i % 2 == 0 ? "module-" + std::to_string(i) + ":request"
                                        : "bench:" + std::to_string(i) + ":*");
        }
        receiver_ = make(router, "bench-receiver-" + tag);
        receiver_->subscribe("bench:*");
    }

    ~BusScene() {
        IntraIOManager& router = IntraIOManager::getInstance();
        for (const auto& endpoint : endpoints_) {
            router.removeInstance(endpoint->getInstanceId());
        }
    }

    BusScene(const BusScene&) = delete;
    BusScene& operator=(const BusScene&) = delete;

    int routes() const { return routes_; }
    IntraIO& publisher() { return *publisher_; }
    IntraIO& receiver() { return *receiver_; }

  private:
    std::shared_ptr<IntraIO> make(IntraIOManager& router, const std::string& id) {
        auto endpoint = router.createInstance(id);
        endpoint->setLogLevel(spdlog::level::off);
        endpoints_.push_back(endpoint);
        return endpoint;
    }

    int routes_;
    std::vector<std::shared_ptr<IntraIO>> endpoints_;
    std::shared_ptr<IntraIO> publisher_;
    std::shared_ptr<IntraIO> receiver_;
};

std::unique_ptr<BusScene>& currentScene() {
    static std::unique_ptr<BusScene> scene;
    return scene;
}

BusScene& sceneWithRoutes(int routes) {
    auto& scene = currentScene();
    if (!scene || scene->routes() != routes) {
        scene.reset();
        scene = std::make_unique<BusScene>(routes);
    }
    return *scene;
}

void BM_Baseline_CopyPushPop(benchmark::State& state) {
    std::mutex mutex;
    std::deque<nlohmann::json> queue;
    for (auto _ : state) {
        nlohmann::json copy = payload();
        {
            std::lock_guard<std::mutex> lock(mutex);
            queue.push_back(std::move(copy));
        }
        nlohmann::json pulled;
        {
            std::lock_guard<std::mutex> lock(mutex);
            pulled = std::move(queue.front());
            queue.pop_front();
        }
        benchmark::DoNotOptimize(pulled);
    }
}
BENCHMARK(BM_Baseline_CopyPushPop);

void BM_RoundTrip(benchmark::State& state) {
    BusScene& scene = sceneWithRoutes(static_cast<int>(state.range(0)));
    IntraIO& publisher = scene.publisher();
    IntraIO& receiver = scene.receiver();
    for (auto _ : state) {
        publisher.publish(kTopic, payload());
        tamberline::Message message = receiver.pullMessage();
        benchmark::DoNotOptimize(message);
    }
}
BENCHMARK(BM_RoundTrip)->ArgName("routes")->Arg(1)->Arg(100);

// Console output as usual, plus the CPU time per iteration of every benchmark
// (the median when repetitions are asked for) for the closing ratios. All of
// it runs on one thread, so CPU time is the cost itself, without the time the
// process spent waiting for a core on a busy machine.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    // Colour only on a terminal, so that redirected output stays plain text.
    RatioReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.error_occurred) {
                continue;
            }
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (run.run_type == Run::RT_Iteration || median) {
                auto& slot = nanoseconds_[run.run_name.str()];
                if (median || !slot.fromMedian) {
                    slot = {run.GetAdjustedCPUTime() * nanosecondsPer(run.time_unit), median};
                }
            }
        }
    }

    void printRatios() const {
        const auto baseline = nanoseconds_.find("BM_Baseline_CopyPushPop");
        if (baseline == nanoseconds_.end()) {
            return;
        }
        char line[160];
        std::snprintf(line, sizeof line,
                      "\nCPU time per operation\nbaseline (copy + push + pop): %.1f ns\n",
                      baseline->second.value);
        GetOutputStream() << line;
        printRatio("BM_RoundTrip/routes:1", "1 route", 2.0, baseline->second.value);
        printRatio("BM_RoundTrip/routes:100", "100 routes", 4.0, baseline->second.value);
    }

  private:
    struct Figure {
        double value = 0.0;
        bool fromMedian = false;
    };

    static double nanosecondsPer(benchmark::TimeUnit unit) {
        switch (unit) {
            case benchmark::kSecond:
                return 1e9;
            case benchmark::kMillisecond:
                return 1e6;
            case benchmark::kMicrosecond:
                return 1e3;
            default:
                return 1.0;
        }
    }

    void printRatio(const std::string& name, const char* label, double target,
                    double baseline) const {
        const auto found = nanoseconds_.find(name);
        if (found == nanoseconds_.end() || baseline <= 0.0) {
            return;
        }
        const double ratio = found->second.value / baseline;
        char line[160];
        std::snprintf(line, sizeof line,
                      "round trip, %s: %.1f ns = %.2fx baseline (target <= %.0fx: %s)\n", label,
                      found->second.value, ratio, target, ratio <= target ? "met" : "MISSED");
        GetOutputStream() << line;
    }

    std::map<std::string, Figure> nanoseconds_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    currentScene().reset();
    benchmark::Shutdown();
    reporter.printRatios();
    return 0;
}
