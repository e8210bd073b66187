// Cost of the bus with every logger off, against the cheapest thing a
// hand-written queue could do with the same payload: copy the JSON value, push
// it onto a mutex-guarded deque, pop it. Measured on one thread (one round trip
// publish -> route -> deliver -> pull, with 1, 100 and 10,000 routes, with the
// payload moved instead of copied, a fan-out to ten subscribers, and a 4096-tile
// map reply copied against moved) and across threads (a publisher and a consumer
// that polls, four publishers to one consumer, one publisher to four consumers,
// each against a locked-deque baseline of the same shape, and a request and
// reply between two threads parked in waitForMessages against a
// condition-variable-and-deque pair). The run ends with the ratio of each case
// to its baseline and the target it is held to; on a busy machine ask for
// repetitions (--benchmark_repetitions=5) so that the ratios come from medians.
//
// The router is a process-wide singleton, so each scene gets its own set of
// endpoints, built when its benchmark first runs and torn down before the next
// scene is built; the route list therefore holds exactly the routes named.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include "tamberline/IntraIO.h"
#include "tamberline/IntraIOManager.h"
#include "tamberline/JsonDepth.h"

#include "QuietStdout.h"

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

// A hundred endpoints' start banners would bury the results.
using tamberline::bench::QuietStdout;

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

// `publishers` endpoints that publish and `receivers` endpoints subscribed to
// "bench:*", for the cases with one thread per endpoint.
class ThreadScene {
  public:
    ThreadScene(int publishers, int receivers) : shape_(publishers, receivers) {
        QuietStdout quiet;
        for (int i = 0; i < publishers; ++i) {
            publishers_.push_back(&endpoints_.make("bench-thread-publisher"));
        }
        for (int i = 0; i < receivers; ++i) {
            IntraIO& receiver = endpoints_.make("bench-thread-receiver");
            receiver.subscribe("bench:*");
            receivers_.push_back(&receiver);
        }
    }

    std::pair<int, int> shape() const { return shape_; }
    IntraIO& publisher(size_t i) { return *publishers_[i]; }
    IntraIO& receiver(size_t i) { return *receivers_[i]; }

  private:
    std::pair<int, int> shape_;
    Endpoints endpoints_;
    std::vector<IntraIO*> publishers_;
    std::vector<IntraIO*> receivers_;
};

// A client subscribed to "bench:reply" and a service subscribed to "bench:request".
class RequestReplyScene {
  public:
    RequestReplyScene() {
        QuietStdout quiet;
        client_ = &endpoints_.make("bench-client");
        service_ = &endpoints_.make("bench-service");
        client_->subscribe("bench:reply");
        service_->subscribe("bench:request");
    }

    IntraIO& client() { return *client_; }
    IntraIO& service() { return *service_; }

  private:
    Endpoints endpoints_;
    IntraIO* client_ = nullptr;
    IntraIO* service_ = nullptr;
};

// Only one scene exists at a time, so the router holds exactly its routes.
struct Scenes {
    std::unique_ptr<BusScene> bus;
    std::unique_ptr<FanOutScene> fanOut;
    std::unique_ptr<ThreadScene> threads;
    std::unique_ptr<RequestReplyScene> requestReply;
    void reset() {
        bus.reset();
        fanOut.reset();
        threads.reset();
        requestReply.reset();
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

ThreadScene& threadScene(int publishers, int receivers) {
    Scenes& all = scenes();
    if (!all.threads || all.threads->shape() != std::make_pair(publishers, receivers)) {
        all.reset();
        all.threads = std::make_unique<ThreadScene>(publishers, receivers);
    }
    return *all.threads;
}

RequestReplyScene& requestReplyScene() {
    Scenes& all = scenes();
    if (!all.requestReply) {
        all.reset();
        all.requestReply = std::make_unique<RequestReplyScene>();
    }
    return *all.requestReply;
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

// The same round trip with the payload handed over: the receiver's message
// carries the published value itself, which is handed back for the next
// publish, so nothing is copied on the way.
void BM_RoundTripMoved(benchmark::State& state) {
    BusScene& scene = sceneWithRoutes(static_cast<int>(state.range(0)));
    IntraIO& publisher = scene.publisher();
    IntraIO& receiver = scene.receiver();
    nlohmann::json value = payload();
    for (auto _ : state) {
        publisher.publish(kTopic, std::move(value));
        tamberline::Message message = receiver.pullMessage();
        value = std::move(message.data);
        benchmark::DoNotOptimize(value);
    }
}
BENCHMARK(BM_RoundTripMoved)->ArgName("routes")->Arg(1);

// A map module's reply to "get_chunk": 64 rows of 64 tiles, each tile an object
// of three members, as the world map module builds it.
nlohmann::json chunkReply() {
    constexpr int kChunkSide = 64;
    nlohmann::json rows = nlohmann::json::array();
    for (int y = 0; y < kChunkSide; ++y) {
        nlohmann::json row = nlohmann::json::array();
        for (int x = 0; x < kChunkSide; ++x) {
            row.push_back({{"feature", (x + y) % 3 == 0 ? "forest" : "plains"},
                           {"resource_amount", (x * 7 + y) % 100},
                           {"strategic_value", (x + y * 3) % 10}});
        }
        rows.push_back(std::move(row));
    }
    return {{"status", "success"},
            {"chunk", {{"chunk_x", 0}, {"chunk_y", 0}, {"tiles", std::move(rows)}}}};
}

// One route, the 4096-tile reply published as a const value (copied for the
// receiver) or handed over (moved, and handed back for the next publish).
void BM_LargeReply(benchmark::State& state) {
    BusScene& scene = sceneWithRoutes(1);
    IntraIO& publisher = scene.publisher();
    IntraIO& receiver = scene.receiver();
    const bool move = state.range(0) != 0;
    nlohmann::json value = chunkReply();
    for (auto _ : state) {
        if (move) {
            publisher.publish(kTopic, std::move(value));
            value = std::move(receiver.pullMessage().data);
        } else {
            publisher.publish(kTopic, static_cast<const nlohmann::json&>(value));
            tamberline::Message message = receiver.pullMessage();
            benchmark::DoNotOptimize(message);
        }
    }
}
BENCHMARK(BM_LargeReply)->ArgName("moved")->Arg(0)->Arg(1);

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
// Two counters tell which side sets the pace: messages per successful pull (the
// batch a pull finds) and empty polls per message (how often the consumer
// found nothing and waited for the publisher).
template <typename Publish, typename TryPull>
void crossThread(benchmark::State& state, Publish publish, TryPull tryPull) {
    int64_t pulls = 0;
    int64_t emptyPolls = 0;
    for (auto _ : state) {
        std::atomic<int64_t> consumed{0};
        std::thread consumer([&] {
            int64_t done = 0;
            while (done < kCrossThreadMessages) {
                const int64_t got = tryPull();
                if (got == 0) {
                    ++emptyPolls;
                    std::this_thread::yield();
                    continue;
                }
                ++pulls;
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
    const auto messages = static_cast<double>(state.iterations() * kCrossThreadMessages);
    state.SetItemsProcessed(state.iterations() * kCrossThreadMessages);
    state.counters["msgs_per_pull"] = pulls > 0 ? messages / static_cast<double>(pulls) : 0.0;
    state.counters["empty_polls_per_msg"] = static_cast<double>(emptyPolls) / messages;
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

// With batch:1 the consumer takes whatever waits in one call, into a vector
// it keeps.
void BM_CrossThread_Bus(benchmark::State& state) {
    BusScene& scene = sceneWithRoutes(1);
    IntraIO& publisher = scene.publisher();
    IntraIO& receiver = scene.receiver();
    const bool batch = state.range(0) != 0;
    std::vector<tamberline::Message> messages;  // the consumer's, reused for every batch
    crossThread(
        state, [&] { publisher.publish(kTopic, payload()); },
        [&]() -> int64_t {
            if (batch) {
                return static_cast<int64_t>(receiver.pullMessagesInto(messages, kWindow));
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

// Several threads: `publishers` threads publish kCrossThreadMessages between
// them and `consumers` threads each take every message meant for it. Publishers
// stay at most kWindow messages ahead of the slowest consumer.
template <typename Publish, typename TryPull>
void manyThreads(benchmark::State& state, int publishers, int consumers, Publish publish,
                 TryPull tryPull) {
    const int64_t perPublisher = kCrossThreadMessages / publishers;
    const int64_t perConsumer = perPublisher * publishers;
    for (auto _ : state) {
        std::vector<std::atomic<int64_t>> consumed(static_cast<size_t>(consumers));
        std::atomic<int64_t> sent{0};
        const auto slowest = [&] {
            int64_t least = perConsumer;
            for (const auto& count : consumed) {
                least = std::min(least, count.load(std::memory_order_acquire));
            }
            return least;
        };
        std::vector<std::thread> threads;
        for (int c = 0; c < consumers; ++c) {
            threads.emplace_back([&, c] {
                int64_t done = 0;
                while (done < perConsumer) {
                    const int64_t got = tryPull(c);
                    if (got == 0) {
                        std::this_thread::yield();
                        continue;
                    }
                    done += got;
                    consumed[static_cast<size_t>(c)].store(done, std::memory_order_release);
                }
            });
        }
        for (int p = 0; p < publishers; ++p) {
            threads.emplace_back([&, p] {
                for (int64_t i = 0; i < perPublisher; ++i) {
                    while (sent.load(std::memory_order_relaxed) - slowest() >= kWindow) {
                        std::this_thread::yield();
                    }
                    sent.fetch_add(1, std::memory_order_relaxed);
                    publish(p);
                }
            });
        }
        for (std::thread& thread : threads) {
            thread.join();
        }
    }
    state.SetItemsProcessed(state.iterations() * (kCrossThreadMessages / publishers) * publishers);
}

// A mutex-guarded deque per consumer; a publisher copies the payload for each.
class LockedQueues {
  public:
    explicit LockedQueues(int count) : queues_(static_cast<size_t>(count)) {}
    void pushCopies() {
        for (Queue& queue : queues_) {
            nlohmann::json copy = payload();
            std::lock_guard<std::mutex> lock(queue.mutex);
            queue.items.push_back(std::move(copy));
        }
    }
    int64_t tryPop(int consumer) {
        Queue& queue = queues_[static_cast<size_t>(consumer)];
        nlohmann::json pulled;
        {
            std::lock_guard<std::mutex> lock(queue.mutex);
            if (queue.items.empty()) {
                return 0;
            }
            pulled = std::move(queue.items.front());
            queue.items.pop_front();
        }
        benchmark::DoNotOptimize(pulled);
        return 1;
    }

  private:
    struct Queue {
        std::mutex mutex;
        std::deque<nlohmann::json> items;
    };
    std::vector<Queue> queues_;
};

// Each consumer keeps one vector for its batches.
int64_t pullBatch(IntraIO& receiver, std::vector<tamberline::Message>& batch) {
    return static_cast<int64_t>(receiver.pullMessagesInto(batch, kWindow));
}

constexpr int kManyThreads = 4;

void BM_ManyToOne_Baseline(benchmark::State& state) {
    LockedQueues queues(1);
    manyThreads(
        state, kManyThreads, 1, [&](int) { queues.pushCopies(); },
        [&](int consumer) { return queues.tryPop(consumer); });
}
BENCHMARK(BM_ManyToOne_Baseline)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_ManyToOne_Bus(benchmark::State& state) {
    ThreadScene& scene = threadScene(kManyThreads, 1);
    std::vector<tamberline::Message> batch;
    manyThreads(
        state, kManyThreads, 1,
        [&](int p) { scene.publisher(static_cast<size_t>(p)).publish(kTopic, payload()); },
        [&](int) { return pullBatch(scene.receiver(0), batch); });
}
BENCHMARK(BM_ManyToOne_Bus)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_OneToMany_Baseline(benchmark::State& state) {
    LockedQueues queues(kManyThreads);
    manyThreads(
        state, 1, kManyThreads, [&](int) { queues.pushCopies(); },
        [&](int consumer) { return queues.tryPop(consumer); });
}
BENCHMARK(BM_OneToMany_Baseline)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_OneToMany_Bus(benchmark::State& state) {
    ThreadScene& scene = threadScene(1, kManyThreads);
    std::vector<std::vector<tamberline::Message>> batches(kManyThreads);
    manyThreads(
        state, 1, kManyThreads, [&](int) { scene.publisher(0).publish(kTopic, payload()); },
        [&](int consumer) {
            const auto c = static_cast<size_t>(consumer);
            return pullBatch(scene.receiver(c), batches[c]);
        });
}
BENCHMARK(BM_OneToMany_Bus)->UseRealTime()->Unit(benchmark::kMillisecond);

// Request and reply between a client thread and a service thread, both
// parked while they wait: kRoundTrips round trips per iteration, each timed on
// the client from its request to the reply in its hands. The p50 and p99 of
// the round trips are reported as counters (nanoseconds).
constexpr int kRoundTrips = 5000;

void reportLatencies(benchmark::State& state, std::vector<int64_t>& nanoseconds) {
    std::sort(nanoseconds.begin(), nanoseconds.end());
    const auto at = [&](double share) {
        return static_cast<double>(
            nanoseconds[static_cast<size_t>(share * static_cast<double>(nanoseconds.size() - 1))]);
    };
    state.counters["p50_ns"] = at(0.50);
    state.counters["p99_ns"] = at(0.99);
}

template <typename RoundTrip>
void timeRoundTrips(benchmark::State& state, RoundTrip roundTrip) {
    std::vector<int64_t> nanoseconds;
    nanoseconds.reserve(static_cast<size_t>(kRoundTrips) * 4);
    for (auto _ : state) {
        for (int i = 0; i < kRoundTrips; ++i) {
            const auto start = std::chrono::steady_clock::now();
            roundTrip();
            nanoseconds.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                      std::chrono::steady_clock::now() - start)
                                      .count());
        }
    }
    reportLatencies(state, nanoseconds);
}

// The baseline: a mutex, a condition variable and a deque each way.
class ParkingQueue {
  public:
    void push(nlohmann::json value) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            items_.push_back(std::move(value));
        }
        ready_.notify_one();
    }
    // False when stopped with nothing waiting.
    bool pop(nlohmann::json& value) {
        std::unique_lock<std::mutex> lock(mutex_);
        ready_.wait(lock, [&] { return stopped_ || !items_.empty(); });
        if (items_.empty()) {
            return false;
        }
        value = std::move(items_.front());
        items_.pop_front();
        return true;
    }
    void stop() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopped_ = true;
        }
        ready_.notify_all();
    }

  private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<nlohmann::json> items_;
    bool stopped_ = false;
};

void BM_RequestReply_Baseline(benchmark::State& state) {
    ParkingQueue requests;
    ParkingQueue replies;
    std::thread service([&] {
        nlohmann::json request;
        while (requests.pop(request)) {
            replies.push(payload());
        }
    });
    timeRoundTrips(state, [&] {
        requests.push(payload());
        nlohmann::json reply;
        replies.pop(reply);
        benchmark::DoNotOptimize(reply);
    });
    requests.stop();
    service.join();
}
BENCHMARK(BM_RequestReply_Baseline)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_RequestReply_Bus(benchmark::State& state) {
    RequestReplyScene& scene = requestReplyScene();
    IntraIO* client = &scene.client();
    IntraIO* server = &scene.service();
    std::atomic<bool> stop{false};
    std::thread service([&] {
        while (!stop.load(std::memory_order_acquire)) {
            if (server->waitForMessages(std::chrono::milliseconds(100)) == 0) {
                continue;
            }
            for (const tamberline::Message& request : server->pullMessages(kWindow)) {
                benchmark::DoNotOptimize(request);
                server->publish("bench:reply", payload());
            }
        }
    });
    timeRoundTrips(state, [&] {
        client->publish("bench:request", payload());
        while (client->waitForMessages(std::chrono::milliseconds(100)) == 0) {
        }
        tamberline::Message reply = client->pullMessage();
        benchmark::DoNotOptimize(reply);
    });
    stop.store(true, std::memory_order_release);
    server->wake();
    service.join();
}
BENCHMARK(BM_RequestReply_Bus)->UseRealTime()->Unit(benchmark::kMillisecond);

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
                    slot = {run.GetAdjustedCPUTime() * unit,
                            run.GetAdjustedRealTime() * unit,
                            median,
                            {}};
                    for (const auto& counter : run.counters) {
                        slot.counters[counter.first] = counter.second.value;
                    }
                }
            }
        }
    }

    void printRatios() const {
        const Figure* baseline = find("BM_Baseline_CopyPushPop");
        std::string text = "\nRatios to the baseline of this run\n";
        if (baseline != nullptr) {
            text += line("baseline (copy + push + pop): %.1f ns CPU\n", baseline->cpu);
            oneThread(text, "BM_RoundTrip/routes:1", "round trip, 1 route", 1, 1.3, *baseline);
            oneThread(text, "BM_RoundTrip/routes:100", "round trip, 100 routes", 1, 1.4, *baseline);
            oneThread(text, "BM_RoundTrip/routes:10000", "round trip, 10000 routes", 1, 2.0,
                      *baseline);
            oneThread(text, "BM_FanOut/receivers:10", "fan-out to 10, per copy", kFanOut, 1.3,
                      *baseline);
            oneThread(text, "BM_RoundTripMoved/routes:1", "round trip, 1 route, moved", 1, 1.0,
                      *baseline);
            const Figure* depth = find("BM_DepthCheck");
            const Figure* trip = find("BM_RoundTrip/routes:1");
            if (depth != nullptr && trip != nullptr && trip->cpu > 0.0) {
                text += line("depth check: %.1f ns = %.1f%% of a 1-route round trip\n", depth->cpu,
                             100.0 * depth->cpu / trip->cpu);
            }
        }
        const Figure* copied = find("BM_LargeReply/moved:0");
        if (copied != nullptr) {
            oneThread(text, "BM_LargeReply/moved:1", "4096-tile reply, moved against copied", 1,
                      0.2, *copied);
        }
        const char* const single = "BM_CrossThread_Bus/batch:0/real_time";
        crossThread(text, single, "across threads, pullMessage",
                    "BM_CrossThread_Baseline/real_time", 0.7);
        crossThread(text, "BM_CrossThread_Bus/batch:1/real_time", "across threads, pullMessages",
                    "BM_CrossThread_Baseline/real_time", 1.0);
        crossThread(text, "BM_CrossThread_Bus/batch:1/real_time",
                    "across threads, pullMessages against pullMessage", single, 1.0);
        crossThread(text, "BM_ManyToOne_Bus/real_time", "4 publishers to 1 consumer",
                    "BM_ManyToOne_Baseline/real_time", 0.7);
        crossThread(text, "BM_OneToMany_Bus/real_time", "1 publisher to 4 consumers",
                    "BM_OneToMany_Baseline/real_time", 0.7);
        latency(text, "p50_ns", 2.0);
        latency(text, "p99_ns", 0.0);
        GetOutputStream() << text;
    }

  private:
    struct Figure {
        double cpu = 0.0;   // nanoseconds per iteration
        double real = 0.0;  // nanoseconds per iteration
        bool fromMedian = false;
        std::map<std::string, double> counters;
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

    // Messages per second of wall time, against a baseline run of the same shape.
    void crossThread(std::string& text, const std::string& name, const char* label,
                     const std::string& baselineName, double target) const {
        const Figure* figure = find(name);
        const Figure* baseline = find(baselineName);
        if (figure == nullptr || baseline == nullptr || figure->real <= 0.0 ||
            baseline->real <= 0.0) {
            return;
        }
        // Both cases move the same number of messages per iteration.
        const auto perSecond = [](const Figure& f) { return 1e9 * kCrossThreadMessages / f.real; };
        const double ratio = perSecond(*figure) / perSecond(*baseline);
        text += line("%s: %.0f msg/s against %.0f msg/s = %.2fx (target >= %.1fx: %s)\n", label,
                     perSecond(*figure), perSecond(*baseline), ratio, target,
                     ratio >= target ? "met" : "MISSED");
    }

    // A request-and-reply latency percentile; a target of 0 prints the ratio only.
    void latency(std::string& text, const std::string& counter, double target) const {
        const Figure* bus = find("BM_RequestReply_Bus/real_time");
        const Figure* baseline = find("BM_RequestReply_Baseline/real_time");
        if (bus == nullptr || baseline == nullptr || bus->counters.count(counter) == 0 ||
            baseline->counters.count(counter) == 0 || baseline->counters.at(counter) <= 0.0) {
            return;
        }
        const double mine = bus->counters.at(counter);
        const double theirs = baseline->counters.at(counter);
        const double ratio = mine / theirs;
        text += line("request and reply, %s: %.0f ns against %.0f ns = %.2fx", counter.c_str(),
                     mine, theirs, ratio);
        text += target > 0.0
                    ? line(" (target <= %.1fx: %s)\n", target, ratio <= target ? "met" : "MISSED")
                    : std::string("\n");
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
