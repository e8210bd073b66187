// Cost of the bus with every logger off, against the cheapest thing a
// hand-written queue could do with the same payload: copy the JSON value, push
// it onto a mutex-guarded deque, pop it. Measured on one thread (one round trip
// publish -> route -> deliver -> pull, with 1, 100 and 10,000 routes, and a
// fan-out to ten subscribers) and across two threads (a publisher and a
// consumer that polls). The run ends with the ratio of each case to its
// baseline and the target it is held to; on a busy machine ask for repetitions
// (--benchmark_repetitions=5) so that the ratios come from medians.
//
// The router is a process-wide singleton, so each scene gets its own set of
// endpoints, built when its benchmark first runs and torn down before the next
// scene is built; the route list therefore holds exactly the routes named.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include "tamberline/IntraIO.h"
#include "tamberline/IntraIOManager.h"
#include "tamberline/JsonDepth.h"

namespace {

using tamberline::IntraIO;
using tamberline::IntraIOManager;

const nlohmann::json& payload() {
    static const nlohmann::json value = {{"x", 1.5}, {"y", -2.0}, {"id", 42}, {"name", "unit"}};
    return value;
}

const std::string kTopic = "bench:data";
constexpr int kFanOut = 10;
constexpr int64_t kCrossThreadMessages = 20000;
constexpr int64_t kWindow = 512;
// Routes that do not match are spread over this many endpoints: the router's
// cost depends on its routes, not on how many endpoints own them.
constexpr int kOtherEndpoints = 100;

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

// Endpoints of one scene, all silent, removed from the router with the scene.
class Endpoints {
  public:
    Endpoints() {
        static int generation = 0;
        tag_ = std::to_string(generation++);
        IntraIOManager::getInstance().setLogLevel(spdlog::level::off);
    }
    ~Endpoints() {
        IntraIOManager& router = IntraIOManager::getInstance();
        for (const auto& endpoint : endpoints_) {
            router.removeInstance(endpoint->getInstanceId());
        }
    }
    Endpoints(const Endpoints&) = delete;
    Endpoints& operator=(const Endpoints&) = delete;

    IntraIO& make(const std::string& stem) {
        auto endpoint = IntraIOManager::getInstance().createInstance(
            stem + "-" + tag_ + "-" + std::to_string(endpoints_.size()));
        endpoint->setLogLevel(spdlog::level::off);
        endpoints_.push_back(endpoint);
        return *endpoint;
    }

  private:
    std::string tag_;
    std::vector<std::shared_ptr<IntraIO>> endpoints_;
};

// One publisher, one receiver subscribed to "bench:*", and `routes - 1` other
// routes that the topic does not match. The other routes mix the two shapes the
// system uses: exact request topics ("module-7:request") and topic families that
// share the published topic's prefix ("bench:7:*"), so a matcher has to read
// into the topic before it can reject. The matching route is registered last,
// so a walk over the list passes every other route first.
class BusScene {
  public:
    explicit BusScene(int routes) : routes_(routes) {
        QuietStdout quiet;
        publisher_ = &endpoints_.make("bench-publisher");
        std::vector<IntraIO*> others;
        for (int i = 1; i < routes; ++i) {
            if (others.size() < kOtherEndpoints) {
                others.push_back(&endpoints_.make("bench-other"));
            }
            others[static_cast<size_t>(i) % others.size()]->subscribe(
                i % 2 == 0 ? "module-" + std::to_string(i) + ":request"
                           : "bench:" + std::to_string(i) + ":*");
        }
        receiver_ = &endpoints_.make("bench-receiver");
        receiver_->subscribe("bench:*");
    }

    int routes() const { return routes_; }
    IntraIO& publisher() { return *publisher_; }
    IntraIO& receiver() { return *receiver_; }

  private:
    int routes_;
    Endpoints endpoints_;
    IntraIO* publisher_ = nullptr;
    IntraIO* receiver_ = nullptr;
};

// One publisher and kFanOut receivers, each subscribed to "bench:*".
class FanOutScene {
  public:
    FanOutScene() {
        QuietStdout quiet;
        publisher_ = &endpoints_.make("bench-fan-publisher");
        for (int i = 0; i < kFanOut; ++i) {
            IntraIO& receiver = endpoints_.make("bench-fan-receiver");
            receiver.subscribe("bench:*");
            receivers_.push_back(&receiver);
        }
    }

    IntraIO& publisher() { return *publisher_; }
    const std::vector<IntraIO*>& receivers() const { return receivers_; }

  private:
    Endpoints endpoints_;
    IntraIO* publisher_ = nullptr;
    std::vector<IntraIO*> receivers_;
};

// Only one scene exists at a time, so the router holds exactly its routes.
struct Scenes {
    std::unique_ptr<BusScene> bus;
    std::unique_ptr<FanOutScene> fanOut;
    void reset() {
        bus.reset();
        fanOut.reset();
    }
};

Scenes& scenes() {
    static Scenes all;
    return all;
}

BusScene& sceneWithRoutes(int routes) {
    Scenes& all = scenes();
    if (!all.bus || all.bus->routes() != routes) {
        all.reset();
        all.bus = std::make_unique<BusScene>(routes);
    }
    return *all.bus;
}

FanOutScene& fanOutScene() {
    Scenes& all = scenes();
    if (!all.fanOut) {
        all.reset();
        all.fanOut = std::make_unique<FanOutScene>();
    }
    return *all.fanOut;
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
BENCHMARK(BM_RoundTrip)->ArgName("routes")->Arg(1)->Arg(100)->Arg(10000);

// The nesting check every publish runs first, on the same small payload: its
// share of a round trip is what refusing deep payloads costs ordinary traffic.
void BM_DepthCheck(benchmark::State& state) {
    const nlohmann::json& value = payload();
    for (auto _ : state) {
        bool deep = tamberline::exceedsJsonDepth(value);
        benchmark::DoNotOptimize(deep);
    }
}
BENCHMARK(BM_DepthCheck);

// One publish reaching kFanOut subscribers, each of which pulls its copy; the
// time per iteration is divided by kFanOut for the per-copy ratio.
void BM_FanOut(benchmark::State& state) {
    FanOutScene& scene = fanOutScene();
    for (auto _ : state) {
        scene.publisher().publish(kTopic, payload());
        for (IntraIO* receiver : scene.receivers()) {
            tamberline::Message message = receiver->pullMessage();
            benchmark::DoNotOptimize(message);
        }
    }
}
BENCHMARK(BM_FanOut)->ArgName("receivers")->Arg(kFanOut);

// Across threads: a consumer thread pulls while the publisher runs at most
// kWindow messages ahead of it, so nothing is dropped and neither side can run
// away with the cache. The baseline is the same shape on a mutex-guarded deque:
// the publisher copies the payload and pushes, the consumer polls and pops.
template <typename Publish, typename TryPull>
void crossThread(benchmark::State& state, Publish publish, TryPull tryPull) {
    for (auto _ : state) {
        std::atomic<int64_t> consumed{0};
        std::thread consumer([&] {
            int64_t done = 0;
            while (done < kCrossThreadMessages) {
                const int64_t got = tryPull();
                if (got == 0) {
                    std::this_thread::yield();
                    continue;
                }
                done += got;
                consumed.store(done, std::memory_order_release);
            }
        });
        for (int64_t sent = 0; sent < kCrossThreadMessages; ++sent) {
            while (sent - consumed.load(std::memory_order_acquire) >= kWindow) {
                std::this_thread::yield();
            }
            publish();
        }
        consumer.join();
    }
    state.SetItemsProcessed(state.iterations() * kCrossThreadMessages);
}

void BM_CrossThread_Baseline(benchmark::State& state) {
    std::mutex mutex;
    std::deque<nlohmann::json> queue;
    crossThread(
        state,
        [&] {
            nlohmann::json copy = payload();
            std::lock_guard<std::mutex> lock(mutex);
            queue.push_back(std::move(copy));
        },
        [&]() -> int64_t {
            nlohmann::json pulled;
            {
                std::lock_guard<std::mutex> lock(mutex);
                if (queue.empty()) {
                    return 0;
                }
                pulled = std::move(queue.front());
                queue.pop_front();
            }
            benchmark::DoNotOptimize(pulled);
            return 1;
        });
}
BENCHMARK(BM_CrossThread_Baseline)->UseRealTime()->Unit(benchmark::kMillisecond);

// With batch:1 the consumer takes whatever waits in one call.
void BM_CrossThread_Bus(benchmark::State& state) {
    BusScene& scene = sceneWithRoutes(1);
    IntraIO& publisher = scene.publisher();
    IntraIO& receiver = scene.receiver();
    const bool batch = state.range(0) != 0;
    crossThread(
        state, [&] { publisher.publish(kTopic, payload()); },
        [&]() -> int64_t {
            if (batch) {
                std::vector<tamberline::Message> messages = receiver.pullMessages(kWindow);
                benchmark::DoNotOptimize(messages);
                return static_cast<int64_t>(messages.size());
            }
            if (receiver.hasMessages() == 0) {
                return 0;
            }
            tamberline::Message message = receiver.pullMessage();
            benchmark::DoNotOptimize(message);
            return 1;
        });
}
BENCHMARK(BM_CrossThread_Bus)
    ->ArgName("batch")
    ->Arg(0)
    ->Arg(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// Console output as usual, then each case's ratio to its baseline. One-thread
// cases compare CPU time per iteration (the median when repetitions are asked
// for), which leaves out the time the process waited for a core on a busy
// machine; the cross-thread cases compare messages per second of wall time.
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
                auto& slot = figures_[run.run_name.str()];
                if (median || !slot.fromMedian) {
                    const double unit = nanosecondsPer(run.time_unit);
                    slot = {run.GetAdjustedCPUTime() * unit, run.GetAdjustedRealTime() * unit,
                            median};
                }
            }
        }
    }

    void printRatios() const {
        const Figure* baseline = find("BM_Baseline_CopyPushPop");
        const Figure* crossBaseline = find("BM_CrossThread_Baseline/real_time");
        std::string text = "\nRatios to the baseline of this run\n";
        if (baseline != nullptr) {
            text += line("baseline (copy + push + pop): %.1f ns CPU\n", baseline->cpu);
            oneThread(text, "BM_RoundTrip/routes:1", "round trip, 1 route", 1, 1.2, *baseline);
            oneThread(text, "BM_RoundTrip/routes:100", "round trip, 100 routes", 1, 1.4, *baseline);
            oneThread(text, "BM_RoundTrip/routes:10000", "round trip, 10000 routes", 1, 2.0,
                      *baseline);
            oneThread(text, "BM_FanOut/receivers:10", "fan-out to 10, per copy", kFanOut, 1.3,
                      *baseline);
            const Figure* depth = find("BM_DepthCheck");
            const Figure* trip = find("BM_RoundTrip/routes:1");
            if (depth != nullptr && trip != nullptr && trip->cpu > 0.0) {
                text += line("depth check: %.1f ns = %.1f%% of a 1-route round trip\n", depth->cpu,
                             100.0 * depth->cpu / trip->cpu);
            }
        }
        if (crossBaseline != nullptr) {
            crossThread(text, "BM_CrossThread_Bus/batch:0/real_time", "across threads, pullMessage",
                        *crossBaseline);
            crossThread(text, "BM_CrossThread_Bus/batch:1/real_time",
                        "across threads, pullMessages", *crossBaseline);
        }
        GetOutputStream() << text;
    }

  private:
    struct Figure {
        double cpu = 0.0;   // nanoseconds per iteration
        double real = 0.0;  // nanoseconds per iteration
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

    template <typename... Args>
    static std::string line(const char* format, Args... args) {
        char buffer[200];
        std::snprintf(buffer, sizeof buffer, format, args...);
        return buffer;
    }

    const Figure* find(const std::string& name) const {
        const auto found = figures_.find(name);
        return found == figures_.end() ? nullptr : &found->second;
    }

    void oneThread(std::string& text, const std::string& name, const char* label, int copies,
                   double target, const Figure& baseline) const {
        const Figure* figure = find(name);
        if (figure == nullptr || baseline.cpu <= 0.0) {
            return;
        }
        const double perCopy = figure->cpu / copies;
        const double ratio = perCopy / baseline.cpu;
        text += line("%s: %.1f ns = %.2fx baseline (target <= %.1fx: %s)\n", label, perCopy, ratio,
                     target, ratio <= target ? "met" : "MISSED");
    }

    void crossThread(std::string& text, const std::string& name, const char* label,
                     const Figure& baseline) const {
        const Figure* figure = find(name);
        if (figure == nullptr || figure->real <= 0.0) {
            return;
        }
        const auto perSecond = [](const Figure& f) { return 1e9 * kCrossThreadMessages / f.real; };
        const double ratio = perSecond(*figure) / perSecond(baseline);
        text +=
            line("%s: %.0f msg/s against %.0f msg/s = %.2fx baseline (target >= 0.7x: %s)\n", label,
                 perSecond(*figure), perSecond(baseline), ratio, ratio >= 0.7 ? "met" : "MISSED");
    }

    std::map<std::string, Figure> figures_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    scenes().reset();
    benchmark::Shutdown();
    reporter.printRatios();
    return 0;
}
