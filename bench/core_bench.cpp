// Cost of the bus with every logger off, against the cheapest thing a
// hand-written queue could do with the same payload: copy the JSON value, push
// it onto a mutex-guarded deque, pop it. Measured on one thread (one round trip
// publish -> route -> deliver -> pull, with 1, 100 and 10,000 routes, with the
// payload moved instead of copied, a fan-out to ten subscribers, and a 4096-tile
// map reply copied against moved) and across threads (a publisher and a consumer
// that polls, four publishers to one consumer, one publisher to four consumers,
// each against a locked-deque baseline of the same shape, and a request and
// reply between two threads parked in waitForMessages against a
// condition-variable-and-deque pair, and a publisher and a consumer pinned to
// two cores, the consumer polling without yielding, against the locked deque,
// lock-free queues and ZeroMQ); and what the behaviours a round trip
// keeps (time stamp, nesting check, counters...) cost alone, against the same
// baseline. Each throughput case runs in turn with its baseline inside one
// benchmark (see timeInTurn), and the run ends with the ratio of each case to
// its baseline and the target it is held to; ask for repetitions
// (--benchmark_repetitions=5) so that the ratios printed are medians.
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
#include <ctime>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#ifdef TAMBERLINE_BENCH_WITH_LOCKFREE
#include <concurrentqueue/concurrentqueue.h>
#include <readerwriterqueue/readerwriterqueue.h>
#endif
#ifdef TAMBERLINE_BENCH_WITH_ZMQ
#include <zmq.hpp>
#endif

#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include "BenchSupport.h"
#include "tamberline/IntraIO.h"
#include "tamberline/IntraIOManager.h"
#include "tamberline/JsonDepth.h"
#include "tamberline/TopicPattern.h"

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
        idStem = std::to_string(generation++);
        IntraIOManager::getInstance().setLogLevel(spdlog::level::off);
    }
    ~Endpoints() {
        IntraIOManager& router = IntraIOManager::getInstance();
        for (const auto& endpoint : endpoints) {
            router.removeInstance(endpoint->getInstanceId());
        }
    }
    Endpoints(const Endpoints&) = delete;
    Endpoints& operator=(const Endpoints&) = delete;

    IntraIO& make(const std::string& stem) {
        auto endpoint = IntraIOManager::getInstance().createInstance(
            stem + "-" + idStem + "-" + std::to_string(endpoints.size()));
        endpoint->setLogLevel(spdlog::level::off);
        endpoints.push_back(endpoint);
        return *endpoint;
    }

  private:
    std::string idStem;
    std::vector<std::shared_ptr<IntraIO>> endpoints;
};

// One publisher, one receiver subscribed to "bench:*", and `routes - 1` other
// routes that the topic does not match. The other routes mix the two shapes the
// system uses: exact request topics ("module-7:request") and topic families that
// share the published topic's prefix ("bench:7:*"), so a matcher has to read
// into the topic before it can reject. The matching route is registered last,
// so a walk over the list passes every other route first.
class BusScene {
  public:
    explicit BusScene(int routes) : routeCount(routes) {
        QuietStdout quiet;
        publishingEnd = &endpoints.make("bench-publisher");
        std::vector<IntraIO*> others;
        for (int i = 1; i < routes; ++i) {
            if (others.size() < kOtherEndpoints) {
                others.push_back(&endpoints.make("bench-other"));
            }
            others[static_cast<size_t>(i) % others.size()]->subscribe(
                i % 2 == 0 ? "module-" + std::to_string(i) + ":request"
                           : "bench:" + std::to_string(i) + ":*");
        }
        receivingEnd = &endpoints.make("bench-receiver");
        receivingEnd->subscribe("bench:*");
    }

    int routes() const { return routeCount; }
    IntraIO& publisher() { return *publishingEnd; }
    IntraIO& receiver() { return *receivingEnd; }

  private:
    int routeCount;
    Endpoints endpoints;
    IntraIO* publishingEnd = nullptr;
    IntraIO* receivingEnd = nullptr;
};

// One publisher and kFanOut receivers, each subscribed to "bench:*".
class FanOutScene {
  public:
    FanOutScene() {
        QuietStdout quiet;
        publishingEnd = &endpoints.make("bench-fan-publisher");
        for (int i = 0; i < kFanOut; ++i) {
            IntraIO& receiver = endpoints.make("bench-fan-receiver");
            receiver.subscribe("bench:*");
            receivingEnds.push_back(&receiver);
        }
    }

    IntraIO& publisher() { return *publishingEnd; }
    const std::vector<IntraIO*>& receivers() const { return receivingEnds; }

  private:
    Endpoints endpoints;
    IntraIO* publishingEnd = nullptr;
    std::vector<IntraIO*> receivingEnds;
};

// `publishers` endpoints that publish and `receivers` endpoints subscribed to
// "bench:*", for the cases with one thread per endpoint.
class ThreadScene {
  public:
    ThreadScene(int publishers, int receivers) : threadCounts(publishers, receivers) {
        QuietStdout quiet;
        for (int i = 0; i < publishers; ++i) {
            publishingEnds.push_back(&endpoints.make("bench-thread-publisher"));
        }
        for (int i = 0; i < receivers; ++i) {
            IntraIO& receiver = endpoints.make("bench-thread-receiver");
            receiver.subscribe("bench:*");
            receivingEnds.push_back(&receiver);
        }
    }

    std::pair<int, int> shape() const { return threadCounts; }
    IntraIO& publisher(size_t i) { return *publishingEnds[i]; }
    IntraIO& receiver(size_t i) { return *receivingEnds[i]; }

  private:
    std::pair<int, int> threadCounts;
    Endpoints endpoints;
    std::vector<IntraIO*> publishingEnds;
    std::vector<IntraIO*> receivingEnds;
};

// A client subscribed to "bench:reply" and a service subscribed to "bench:request".
class RequestReplyScene {
  public:
    RequestReplyScene() {
        QuietStdout quiet;
        clientEnd = &endpoints.make("bench-client");
        serviceEnd = &endpoints.make("bench-service");
        clientEnd->subscribe("bench:reply");
        serviceEnd->subscribe("bench:request");
    }

    IntraIO& client() { return *clientEnd; }
    IntraIO& service() { return *serviceEnd; }

  private:
    Endpoints endpoints;
    IntraIO* clientEnd = nullptr;
    IntraIO* serviceEnd = nullptr;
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

// The scene `slot` holds, built anew (every other torn down first) when there is
// none or when the one there does not `fit`.
template <typename Scene, typename Fits, typename... Args>
Scene& keptScene(std::unique_ptr<Scene> Scenes::*slot, Fits fits, Args... args) {
    Scenes& all = scenes();
    if (!(all.*slot) || !fits(*(all.*slot))) {
        all.reset();
        all.*slot = std::make_unique<Scene>(args...);
    }
    return *(all.*slot);
}

BusScene& sceneWithRoutes(int routes) {
    return keptScene(
        &Scenes::bus, [&](const BusScene& scene) { return scene.routes() == routes; }, routes);
}

FanOutScene& fanOutScene() {
    return keptScene(&Scenes::fanOut, [](const FanOutScene&) { return true; });
}

ThreadScene& threadScene(int publishers, int receivers) {
    return keptScene(
        &Scenes::threads,
        [&](const ThreadScene& scene) {
            return scene.shape() == std::make_pair(publishers, receivers);
        },
        publishers, receivers);
}

RequestReplyScene& requestReplyScene() {
    return keptScene(&Scenes::requestReply, [](const RequestReplyScene&) { return true; });
}

// ------------------------------------------------------------------ in turn

// A case and its baseline are timed in turn within every iteration, never one
// benchmark after the other: on a machine whose speed drifts (a virtual
// machine's cores ran here up to three times apart from one half-second to the
// next), cases timed seconds apart compare two machines, and a consumer thread
// started for a run may land next to its publisher or across the chip. In turn,
// both sides meet the same speeds and the same placements. Each side's time is
// summed over a repetition, the repetition's ratios become counters, and the
// end of the run prints the median of each over the repetitions.
using Clock = std::chrono::steady_clock;

template <typename Work>
double nanosecondsOf(Work&& work) {
    const auto start = Clock::now();
    work();
    return std::chrono::duration<double, std::nano>(Clock::now() - start).count();
}

// Runs every side once per iteration, starting one side further each time so
// that no side always runs first, and returns each side's nanoseconds summed
// over the repetition. The iteration's time (benchmarks use manual time) is
// the first side's.
std::vector<double> timeInTurn(benchmark::State& state,
                               const std::vector<std::function<void()>>& sides) {
    std::vector<double> total(sides.size(), 0.0);
    size_t turn = 0;
    for (auto _ : state) {
        double first = 0.0;
        for (size_t k = 0; k < sides.size(); ++k) {
            const size_t side = (turn + k) % sides.size();
            const double nanoseconds = nanosecondsOf(sides[side]);
            total[side] += nanoseconds;
            if (side == 0) {
                first = nanoseconds;
            }
        }
        ++turn;
        state.SetIterationTime(first * 1e-9);
    }
    return total;
}

// The one-thread baseline: copy the payload, push it onto a mutex-guarded
// deque, pop it.
class CopyPushPop {
  public:
    void roundTrip() {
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

  private:
    std::mutex mutex;
    std::deque<nlohmann::json> queue;
};

// Operations per timed block of a one-thread case: tens of microseconds, long
// against the clock's own cost and short against the drift.
constexpr int kBlock = 256;

// `operation` (which makes `copies` deliveries) in blocks of kBlock, in turn
// with blocks of as many baseline round trips as it makes deliveries. Counters:
// nanoseconds per delivery, the baseline's per round trip, and their ratio.
template <typename Operation>
void againstBaseline(benchmark::State& state, int copies, Operation operation) {
    CopyPushPop baseline;
    const std::vector<double> total =
        timeInTurn(state, {[&] {
                               for (int i = 0; i < kBlock; ++i) {
                                   operation();
                               }
                           },
                           [&] {
                               for (int i = 0; i < kBlock * copies; ++i) {
                                   baseline.roundTrip();
                               }
                           }});
    const double deliveries = static_cast<double>(state.iterations()) * kBlock * copies;
    state.counters["ns"] = total[0] / deliveries;
    state.counters["baseline_ns"] = total[1] / deliveries;
    state.counters["ratio"] = total[1] > 0.0 ? total[0] / total[1] : 0.0;
}

void BM_RoundTrip(benchmark::State& state) {
    BusScene& scene = sceneWithRoutes(static_cast<int>(state.range(0)));
    IntraIO& publisher = scene.publisher();
    IntraIO& receiver = scene.receiver();
    againstBaseline(state, 1, [&] {
        publisher.publish(kTopic, payload());
        tamberline::Message message = receiver.pullMessage();
        benchmark::DoNotOptimize(message);
    });
}
BENCHMARK(BM_RoundTrip)->ArgName("routes")->Arg(1)->Arg(100)->Arg(10000)->UseManualTime();

// The same round trip with the payload handed over: the receiver's message
// carries the published value itself, which is handed back for the next
// publish, so nothing is copied on the way.
void BM_RoundTripMoved(benchmark::State& state) {
    BusScene& scene = sceneWithRoutes(static_cast<int>(state.range(0)));
    IntraIO& publisher = scene.publisher();
    IntraIO& receiver = scene.receiver();
    nlohmann::json value = payload();
    againstBaseline(state, 1, [&] {
        publisher.publish(kTopic, std::move(value));
        tamberline::Message message = receiver.pullMessage();
        value = std::move(message.data);
        benchmark::DoNotOptimize(value);
    });
}
BENCHMARK(BM_RoundTripMoved)->ArgName("routes")->Arg(1)->UseManualTime();

// One publish reaching kFanOut subscribers, each of which pulls its copy,
// against kFanOut baseline round trips: the ratio is per copy.
void BM_FanOut(benchmark::State& state) {
    FanOutScene& scene = fanOutScene();
    againstBaseline(state, kFanOut, [&] {
        scene.publisher().publish(kTopic, payload());
        for (IntraIO* receiver : scene.receivers()) {
            tamberline::Message message = receiver->pullMessage();
            benchmark::DoNotOptimize(message);
        }
    });
}
BENCHMARK(BM_FanOut)->ArgName("receivers")->Arg(kFanOut)->UseManualTime();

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

// One route, the 4096-tile reply handed over (moved, and handed back for the
// next publish) in turn with the same reply published as a const value
// (copied for the receiver). Counters: microseconds per reply each way and
// their ratio.
void BM_LargeReply(benchmark::State& state) {
    BusScene& scene = sceneWithRoutes(1);
    IntraIO& publisher = scene.publisher();
    IntraIO& receiver = scene.receiver();
    nlohmann::json value = chunkReply();
    const std::vector<double> total =
        timeInTurn(state, {[&] {
                               publisher.publish(kTopic, std::move(value));
                               value = std::move(receiver.pullMessage().data);
                           },
                           [&] {
                               publisher.publish(kTopic, static_cast<const nlohmann::json&>(value));
                               tamberline::Message message = receiver.pullMessage();
                               benchmark::DoNotOptimize(message);
                           }});
    const auto replies = static_cast<double>(state.iterations());
    state.counters["moved_us"] = total[0] / replies / 1e3;
    state.counters["copied_us"] = total[1] / replies / 1e3;
    state.counters["ratio"] = total[1] > 0.0 ? total[0] / total[1] : 0.0;
}
BENCHMARK(BM_LargeReply)->UseManualTime()->Unit(benchmark::kMicrosecond);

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

// What the behaviours a 1-route round trip keeps cost on their own, each done
// as the bus does it, timed in turn with the baseline: the time stamp (the
// system clock, once per publish), the nesting check, the route's pattern
// test, the topic kept with the message, the counters (published, routed,
// pulled), the router's read lock, the four operations' log-level tests, and
// the rate window's coarse clock (once per pull). Their sum, against the
// baseline, is the share of a round trip they take before the bus does any
// work of its own.
class KeptBehaviours {
  public:
    KeptBehaviours() : pattern("bench:*"), logger(std::make_shared<spdlog::logger>("bench-gates")) {
        logger->set_level(spdlog::level::off);
        pthread_rwlockattr_t attributes;
        pthread_rwlockattr_init(&attributes);
        pthread_rwlockattr_setkind_np(&attributes, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
        pthread_rwlock_init(&routerLock, &attributes);
        pthread_rwlockattr_destroy(&attributes);
    }
    ~KeptBehaviours() { pthread_rwlock_destroy(&routerLock); }
    KeptBehaviours(const KeptBehaviours&) = delete;
    KeptBehaviours& operator=(const KeptBehaviours&) = delete;

    static const std::vector<const char*>& names() {
        static const std::vector<const char*> all = {
            "clock_ns",    "depth_ns",       "pattern_ns",   "topic_ns",
            "counters_ns", "router_lock_ns", "log_gates_ns", "rate_window_ns"};
        return all;
    }

    // Each behaviour's block of kBlock operations, in the order of names().
    std::vector<std::function<void()>> blocks() {
        return {
            [] {
                for (int i = 0; i < kBlock; ++i) {
                    benchmark::DoNotOptimize(std::chrono::system_clock::now());
                }
            },
            [] {
                const nlohmann::json& value = payload();
                for (int i = 0; i < kBlock; ++i) {
                    benchmark::DoNotOptimize(tamberline::exceedsJsonDepth(value));
                }
            },
            [this] {
                for (int i = 0; i < kBlock; ++i) {
                    benchmark::DoNotOptimize(pattern.matches(kTopic));
                }
            },
            [] {
                for (int i = 0; i < kBlock; ++i) {
                    std::string topic = kTopic;
                    benchmark::DoNotOptimize(topic);
                }
            },
            [this] {
                for (int i = 0; i < kBlock; ++i) {
                    published.fetch_add(1);
                    routed.fetch_add(1, std::memory_order_relaxed);
                    pulled.store(pulled.load(std::memory_order_relaxed) + 1,
                                 std::memory_order_release);
                }
            },
            [this] {
                for (int i = 0; i < kBlock; ++i) {
                    pthread_rwlock_rdlock(&routerLock);
                    benchmark::ClobberMemory();
                    pthread_rwlock_unlock(&routerLock);
                }
            },
            [this] {
                for (int i = 0; i < kBlock; ++i) {
                    for (int gate = 0; gate < 4; ++gate) {
                        benchmark::DoNotOptimize(logger->should_backtrace() ||
                                                 logger->should_log(spdlog::level::trace));
                    }
                }
            },
            [] {
                for (int i = 0; i < kBlock; ++i) {
                    timespec coarse{};
                    clock_gettime(CLOCK_REALTIME_COARSE, &coarse);
                    benchmark::DoNotOptimize(coarse);
                }
            },
        };
    }

  private:
    tamberline::TopicPattern pattern;
    std::shared_ptr<spdlog::logger> logger;
    pthread_rwlock_t routerLock;
    std::atomic<uint64_t> published{0};
    std::atomic<uint64_t> routed{0};
    std::atomic<uint64_t> pulled{0};
};

void BM_KeptBehaviours(benchmark::State& state) {
    CopyPushPop baseline;
    KeptBehaviours behaviours;
    const size_t count = KeptBehaviours::names().size();
    std::vector<std::function<void()>> sides{[&] {
        for (int i = 0; i < kBlock; ++i) {
            baseline.roundTrip();
        }
    }};
    for (std::function<void()>& block : behaviours.blocks()) {
        sides.push_back(std::move(block));
    }
    const std::vector<double> total = timeInTurn(state, sides);
    const double operations = static_cast<double>(state.iterations()) * kBlock;
    double sum = 0.0;
    for (size_t behaviour = 0; behaviour < count; ++behaviour) {
        const double nanoseconds = total[behaviour + 1] / operations;
        state.counters[KeptBehaviours::names()[behaviour]] = nanoseconds;
        sum += nanoseconds;
    }
    state.counters["baseline_ns"] = total[0] / operations;
    state.counters["sum_ns"] = sum;
    state.counters["share"] = total[0] > 0.0 ? sum / (total[0] / operations) : 0.0;
}
BENCHMARK(BM_KeptBehaviours)->UseManualTime();

// Across threads: one run moves kCrossThreadMessages from a publisher (this
// thread) to a consumer thread that polls, the publisher at most kWindow
// messages ahead of it, so nothing is dropped and neither side can run away
// with the cache. The baseline is the same shape on a mutex-guarded deque: the
// publisher copies the payload and pushes, the consumer polls and pops.
template <typename Publish, typename TryPull>
void crossThreadRun(Publish&& publish, TryPull&& tryPull) {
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

// A mutex-guarded deque per consumer; a publisher copies the payload for each.
class LockedQueues {
  public:
    explicit LockedQueues(int count) : queues(static_cast<size_t>(count)) {}
    void pushCopies() {
        for (Queue& queue : queues) {
            nlohmann::json copy = payload();
            std::lock_guard<std::mutex> lock(queue.mutex);
            queue.items.push_back(std::move(copy));
        }
    }
    int64_t tryPop(int consumer) {
        Queue& queue = queues[static_cast<size_t>(consumer)];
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
    std::vector<Queue> queues;
};

// The bus's sides of a run between two threads: publishing one payload, and
// taking what waits either singly (pullMessage when hasMessages says one waits)
// or as a batch into one vector the consumer keeps for every batch.
class BusSides {
  public:
    explicit BusSides(BusScene& scene)
        : publishingEnd(scene.publisher()), receivingEnd(scene.receiver()) {}

    void publish() { publishingEnd.publish(kTopic, payload()); }
    int64_t pullSingle() {
        if (receivingEnd.hasMessages() == 0) {
            return 0;
        }
        tamberline::Message message = receivingEnd.pullMessage();
        benchmark::DoNotOptimize(message);
        return 1;
    }
    int64_t pullBatch() {
        return static_cast<int64_t>(receivingEnd.pullMessagesInto(messages, kWindow));
    }

  private:
    IntraIO& publishingEnd;
    IntraIO& receivingEnd;
    std::vector<tamberline::Message> messages;
};

// Messages per second of one side, from its summed time.
double perSecond(const benchmark::State& state, double nanoseconds, int64_t perRun) {
    return nanoseconds > 0.0 ? 1e9 * static_cast<double>(state.iterations() * perRun) / nanoseconds
                             : 0.0;
}

// Single pulls (pullMessage when hasMessages says one waits), batch pulls
// (pullMessagesInto one vector the consumer keeps) and the baseline, a run of
// each in turn. Counters: each side's messages per second and the ratios.
void BM_CrossThread(benchmark::State& state) {
    BusSides bus(sceneWithRoutes(1));
    LockedQueues queues(1);
    const std::vector<double> total = timeInTurn(
        state,
        {[&] { crossThreadRun([&] { bus.publish(); }, [&] { return bus.pullSingle(); }); },
         [&] { crossThreadRun([&] { bus.publish(); }, [&] { return bus.pullBatch(); }); },
         [&] { crossThreadRun([&] { queues.pushCopies(); }, [&] { return queues.tryPop(0); }); }});
    const double single = perSecond(state, total[0], kCrossThreadMessages);
    const double batch = perSecond(state, total[1], kCrossThreadMessages);
    const double baseline = perSecond(state, total[2], kCrossThreadMessages);
    state.counters["single_per_s"] = single;
    state.counters["batch_per_s"] = batch;
    state.counters["baseline_per_s"] = baseline;
    state.counters["single_ratio"] = baseline > 0.0 ? single / baseline : 0.0;
    state.counters["batch_ratio"] = baseline > 0.0 ? batch / baseline : 0.0;
    state.counters["batch_vs_single"] = single > 0.0 ? batch / single : 0.0;
}
BENCHMARK(BM_CrossThread)->UseManualTime()->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------- pinned polling

// The publisher (this thread) and the consumer each pinned to a core of their
// own, the first two of the affinity mask the program was started with, the
// consumer polling with a pause instruction and never yielding, the publisher
// spinning the same way while kWindow messages are in flight: the hand-over
// itself, with no scheduler in between. Beside the bus in the same turns: the
// locked deque that copies, lock-free queues carrying the copied JSON (when
// their headers were found), and ZeroMQ carrying the JSON as text over inproc
// (when cppzmq was found).
inline void pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// The first two cores of this thread's affinity mask, or an empty list.
std::vector<int> twoCoresOfTheMask() {
    cpu_set_t mask;
    CPU_ZERO(&mask);
    std::vector<int> cores;
    if (sched_getaffinity(0, sizeof mask, &mask) != 0) {
        return cores;
    }
    for (int cpu = 0; cpu < CPU_SETSIZE && cores.size() < 2; ++cpu) {
        if (CPU_ISSET(cpu, &mask)) {
            cores.push_back(cpu);
        }
    }
    return cores.size() == 2 ? cores : std::vector<int>{};
}

bool pinTo(pthread_t thread, int core) {
    cpu_set_t mask;
    CPU_ZERO(&mask);
    CPU_SET(core, &mask);
    return pthread_setaffinity_np(thread, sizeof mask, &mask) == 0;
}

// Pins the calling thread to one core for its lifetime, then gives it back
// the mask it had.
class PinnedHere {
  public:
    explicit PinnedHere(int core) {
        CPU_ZERO(&savedMask);
        restoreMask = sched_getaffinity(0, sizeof savedMask, &savedMask) == 0;
        isPinned = pinTo(pthread_self(), core);
    }
    ~PinnedHere() {
        if (restoreMask) {
            sched_setaffinity(0, sizeof savedMask, &savedMask);
        }
    }
    PinnedHere(const PinnedHere&) = delete;
    PinnedHere& operator=(const PinnedHere&) = delete;
    bool pinned() const { return isPinned; }

  private:
    cpu_set_t savedMask;
    bool restoreMask = false;
    bool isPinned = false;
};

// One run of kCrossThreadMessages with the consumer on `consumerCore`, both
// sides spinning with a pause; the caller's thread publishes and is pinned.
template <typename Publish, typename TryPull>
void pinnedRun(int consumerCore, Publish&& publish, TryPull&& tryPull) {
    std::atomic<int64_t> consumed{0};
    std::thread consumer([&] {
        pinTo(pthread_self(), consumerCore);
        int64_t done = 0;
        while (done < kCrossThreadMessages) {
            const int64_t got = tryPull();
            if (got == 0) {
                pause();
                continue;
            }
            done += got;
            consumed.store(done, std::memory_order_release);
        }
    });
    for (int64_t sent = 0; sent < kCrossThreadMessages; ++sent) {
        while (sent - consumed.load(std::memory_order_acquire) >= kWindow) {
            pause();
        }
        publish();
    }
    consumer.join();
}

#ifdef TAMBERLINE_BENCH_WITH_LOCKFREE
// The multi-producer queue and the single-producer one, each carrying the
// publisher's copy of the payload.
class LockFreeQueues {
  public:
    void pushMany() { manyProducers.enqueue(nlohmann::json(payload())); }
    int64_t tryPopMany() { return tryPop(manyProducers); }
    void pushOne() { oneProducer.enqueue(nlohmann::json(payload())); }
    int64_t tryPopOne() { return tryPop(oneProducer); }

  private:
    template <typename Queue>
    static int64_t tryPop(Queue& queue) {
        nlohmann::json pulled;
        if (!queue.try_dequeue(pulled)) {
            return 0;
        }
        benchmark::DoNotOptimize(pulled);
        return 1;
    }

    moodycamel::ConcurrentQueue<nlohmann::json> manyProducers;
    moodycamel::ReaderWriterQueue<nlohmann::json> oneProducer{kWindow};
};
#endif

#ifdef TAMBERLINE_BENCH_WITH_ZMQ
// A pair of inproc sockets: the publisher serialises the payload and sends the
// text, the consumer receives it without blocking and parses it.
class ZmqPair {
  public:
    ZmqPair()
        : sendingEnd(context, zmq::socket_type::pair),
          receivingEnd(context, zmq::socket_type::pair) {
        receivingEnd.bind("inproc://core-bench");
        sendingEnd.connect("inproc://core-bench");
    }
    void push() {
        const std::string text = payload().dump();
        sendingEnd.send(zmq::buffer(text), zmq::send_flags::none);
    }
    int64_t tryPop() {
        zmq::message_t message;
        if (!receivingEnd.recv(message, zmq::recv_flags::dontwait)) {
            return 0;
        }
        const char* text = message.data<char>();
        nlohmann::json pulled = nlohmann::json::parse(text, text + message.size());
        benchmark::DoNotOptimize(pulled);
        return 1;
    }

  private:
    zmq::context_t context;
    zmq::socket_t sendingEnd;
    zmq::socket_t receivingEnd;
};
#endif

// Single pulls (hasMessages, then pullMessage), batch pulls (pullMessagesInto
// one kept vector), the locked deque, the lock-free queues and ZeroMQ, a run of
// each in turn. Counters: each side's messages per second and the bus's ratios.
void BM_PinnedPolling(benchmark::State& state) {
    const std::vector<int> cores = twoCoresOfTheMask();
    if (cores.empty()) {
        state.SkipWithError("needs two cores in the affinity mask");
        return;
    }
    PinnedHere here(cores[0]);
    BusSides bus(sceneWithRoutes(1));
    LockedQueues locked(1);
    const int core = cores[1];
    std::vector<std::string> names{"single", "batch", "locked"};
    std::vector<std::function<void()>> sides{
        [&] {
            pinnedRun(
                core, [&] { bus.publish(); }, [&] { return bus.pullSingle(); });
        },
        [&] {
            pinnedRun(
                core, [&] { bus.publish(); }, [&] { return bus.pullBatch(); });
        },
        [&] {
            pinnedRun(
                core, [&] { locked.pushCopies(); }, [&] { return locked.tryPop(0); });
        }};
#ifdef TAMBERLINE_BENCH_WITH_LOCKFREE
    LockFreeQueues lockFree;
    auto pushMany = [&] { lockFree.pushMany(); };
    auto popMany = [&] { return lockFree.tryPopMany(); };
    auto pushOne = [&] { lockFree.pushOne(); };
    auto popOne = [&] { return lockFree.tryPopOne(); };
    names.insert(names.end(), {"mpmc", "spsc"});
    sides.push_back([&] { pinnedRun(core, pushMany, popMany); });
    sides.push_back([&] { pinnedRun(core, pushOne, popOne); });
#endif
#ifdef TAMBERLINE_BENCH_WITH_ZMQ
    ZmqPair zmqPair;
    auto pushZmq = [&] { zmqPair.push(); };
    auto popZmq = [&] { return zmqPair.tryPop(); };
    names.emplace_back("zmq_json");
    sides.push_back([&] { pinnedRun(core, pushZmq, popZmq); });
#endif
    const std::vector<double> total = timeInTurn(state, sides);
    std::map<std::string, double> rate;
    for (size_t side = 0; side < sides.size(); ++side) {
        rate[names[side]] = perSecond(state, total[side], kCrossThreadMessages);
        state.counters[names[side] + "_per_s"] = rate[names[side]];
    }
    for (const char* mine : {"single", "batch"}) {
        for (const std::string& theirs : names) {
            if (theirs != "single" && theirs != "batch" && rate[theirs] > 0.0) {
                state.counters[std::string(mine) + "_vs_" + theirs] = rate[mine] / rate[theirs];
            }
        }
    }
    state.counters["batch_vs_single"] = rate["single"] > 0.0 ? rate["batch"] / rate["single"] : 0.0;
    state.counters["core_a"] = cores[0];
    state.counters["core_b"] = cores[1];
}
BENCHMARK(BM_PinnedPolling)->UseManualTime()->Unit(benchmark::kMillisecond);

// Several threads: `publishers` threads publish kCrossThreadMessages between
// them and `consumers` threads each take every message meant for it. Publishers
// stay at most kWindow messages ahead of the slowest consumer.
template <typename Publish, typename TryPull>
void manyThreadsRun(int publishers, int consumers, Publish& publish, TryPull& tryPull) {
    const int64_t perPublisher = kCrossThreadMessages / publishers;
    const int64_t perConsumer = perPublisher * publishers;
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

constexpr int kManyThreads = 4;

// The bus with `publishers` publishing endpoints and `consumers` receivers
// that each pull batches into a vector of their own, in turn with locked
// deques of the same shape. Counters: each side's messages per second (every
// receiver's copy counted once per message published) and their ratio.
void manyThreadsAgainstBaseline(benchmark::State& state, int publishers, int consumers) {
    ThreadScene& scene = threadScene(publishers, consumers);
    std::vector<std::vector<tamberline::Message>> batches(static_cast<size_t>(consumers));
    LockedQueues queues(consumers);
    auto publishBus = [&](int p) {
        scene.publisher(static_cast<size_t>(p)).publish(kTopic, payload());
    };
    auto pullBus = [&](int consumer) {
        const auto c = static_cast<size_t>(consumer);
        return static_cast<int64_t>(scene.receiver(c).pullMessagesInto(batches[c], kWindow));
    };
    auto pushBaseline = [&](int) { queues.pushCopies(); };
    auto popBaseline = [&](int consumer) { return queues.tryPop(consumer); };
    const std::vector<double> total = timeInTurn(
        state, {[&] { manyThreadsRun(publishers, consumers, publishBus, pullBus); },
                [&] { manyThreadsRun(publishers, consumers, pushBaseline, popBaseline); }});
    const int64_t perRun = (kCrossThreadMessages / publishers) * publishers;
    const double bus = perSecond(state, total[0], perRun);
    const double baseline = perSecond(state, total[1], perRun);
    state.counters["bus_per_s"] = bus;
    state.counters["baseline_per_s"] = baseline;
    state.counters["ratio"] = baseline > 0.0 ? bus / baseline : 0.0;
}

void BM_ManyToOne(benchmark::State& state) {
    manyThreadsAgainstBaseline(state, kManyThreads, 1);
}
BENCHMARK(BM_ManyToOne)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_OneToMany(benchmark::State& state) {
    manyThreadsAgainstBaseline(state, 1, kManyThreads);
}
BENCHMARK(BM_OneToMany)->UseManualTime()->Unit(benchmark::kMillisecond);

// Request and reply between a client thread and a service thread, both
// parked while they wait: kRoundTrips round trips per iteration, each timed on
// the client from its request to the reply in its hands. The p50 and p99 of
// the round trips are reported as counters (nanoseconds). Not in turn with the
// baseline: with both services alive in one process, one of the two answered
// within microseconds and the other took ten times as long in most repetitions
// tried, so turns would measure how the two threads share the cores.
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
            std::lock_guard<std::mutex> lock(mutex);
            items.push_back(std::move(value));
        }
        ready.notify_one();
    }
    // False when stopped with nothing waiting.
    bool pop(nlohmann::json& value) {
        std::unique_lock<std::mutex> lock(mutex);
        ready.wait(lock, [&] { return stopped || !items.empty(); });
        if (items.empty()) {
            return false;
        }
        value = std::move(items.front());
        items.pop_front();
        return true;
    }
    void stop() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            stopped = true;
        }
        ready.notify_all();
    }

  private:
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<nlohmann::json> items;
    bool stopped = false;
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

// Console output as usual, then each case's ratio to its baseline: the median
// over the repetitions of the ratio each repetition measured with both sides
// timed in turn (with a single repetition, that one's ratio).
class RatioReporter : public tamberline::bench::FigureReporter {
  public:
    RatioReporter() : FigureReporter(plainUnlessTerminal()) {}

    void keep(const Run& run, bool median) override {
        auto& slot = figures[run.run_name.str()];
        if (median || !slot.fromMedian) {
            slot = {run.GetAdjustedCPUTime() * nanosecondsPer(run.time_unit), median, {}};
            for (const auto& counter : run.counters) {
                slot.counters[counter.first] = counter.second.value;
            }
        }
    }

    void printRatios() const {
        std::string text =
            "\nRatios to the baseline, each case timed in turn with it (median of the "
            "repetitions' ratios)\n";
        oneThread(text, "BM_RoundTrip/routes:1", "round trip, 1 route", 1.3);
        oneThread(text, "BM_RoundTrip/routes:100", "round trip, 100 routes", 1.4);
        oneThread(text, "BM_RoundTrip/routes:10000", "round trip, 10000 routes", 2.0);
        oneThread(text, "BM_FanOut/receivers:10", "fan-out to 10, per copy", 1.3);
        oneThread(text, "BM_RoundTripMoved/routes:1", "round trip, 1 route, moved", 1.0);
        const Figure* depth = find("BM_DepthCheck");
        const Figure* trip = find("BM_RoundTrip/routes:1/manual_time");
        if (depth != nullptr && trip != nullptr && trip->counter("ns") > 0.0) {
            text += line("depth check: %.1f ns = %.1f%% of a 1-route round trip\n", depth->cpu,
                         100.0 * depth->cpu / trip->counter("ns"));
        }
        if (const Figure* kept = find("BM_KeptBehaviours/manual_time")) {
            keptBehaviours(text, *kept);
        }
        if (const Figure* large = find("BM_LargeReply/manual_time")) {
            const double ratio = large->counter("ratio");
            text += line(
                "4096-tile reply, moved against copied: %.1f us against %.1f us = %.2fx "
                "(target <= 0.2x: %s)\n",
                large->counter("moved_us"), large->counter("copied_us"), ratio,
                ratio <= 0.2 ? "met" : "MISSED");
        }
        if (const Figure* cross = find("BM_CrossThread/manual_time")) {
            crossThread(text, "across threads, pullMessage", *cross, "single_per_s",
                        "baseline_per_s", "single_ratio", 0.7);
            crossThread(text, "across threads, pullMessages", *cross, "batch_per_s",
                        "baseline_per_s", "batch_ratio", 1.0);
            crossThread(text, "across threads, pullMessages against pullMessage", *cross,
                        "batch_per_s", "single_per_s", "batch_vs_single", 1.0);
        }
        if (const Figure* pinned = find("BM_PinnedPolling/manual_time")) {
            pinnedPolling(text, *pinned);
        }
        if (const Figure* many = find("BM_ManyToOne/manual_time")) {
            crossThread(text, "4 publishers to 1 consumer", *many, "bus_per_s", "baseline_per_s",
                        "ratio", 0.7);
        }
        if (const Figure* many = find("BM_OneToMany/manual_time")) {
            crossThread(text, "1 publisher to 4 consumers", *many, "bus_per_s", "baseline_per_s",
                        "ratio", 0.7);
        }
        latency(text, "p50_ns", 2.0);
        latency(text, "p99_ns", 0.0);
        GetOutputStream() << text;
    }

  private:
    struct Figure {
        double cpu = 0.0;  // nanoseconds per iteration
        bool fromMedian = false;
        std::map<std::string, double> counters;

        double counter(const std::string& name) const {
            const auto found = counters.find(name);
            return found == counters.end() ? 0.0 : found->second;
        }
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
        const auto found = figures.find(name);
        return found == figures.end() ? nullptr : &found->second;
    }

    // A one-thread case: nanoseconds per delivery against the baseline's per
    // round trip.
    void oneThread(std::string& text, const std::string& name, const char* label,
                   double target) const {
        const Figure* figure = find(name + "/manual_time");
        if (figure == nullptr) {
            return;
        }
        const double ratio = figure->counter("ratio");
        text += line("%s: %.1f ns against %.1f ns = %.2fx baseline (target <= %.1fx: %s)\n", label,
                     figure->counter("ns"), figure->counter("baseline_ns"), ratio, target,
                     ratio <= target ? "met" : "MISSED");
    }

    // The kept behaviours' costs alone, and their share of the baseline against
    // the 0.3 that a 1-route round trip within 1.3x leaves for all the bus adds.
    void keptBehaviours(std::string& text, const Figure& figure) const {
        text += "kept behaviours of a 1-route round trip, each alone:";
        for (const char* name : KeptBehaviours::names()) {
            std::string label(name);
            label.resize(label.size() - 3);  // "_ns"
            text += line(" %s %.1f", label.c_str(), figure.counter(name));
        }
        text +=
            line(" ns; together %.1f ns = %.2fx the baseline's %.1f ns (1.3x leaves 0.30x)\n",
                 figure.counter("sum_ns"), figure.counter("share"), figure.counter("baseline_ns"));
    }

    // Messages per second of wall time, against a side of the same shape.
    void crossThread(std::string& text, const char* label, const Figure& figure, const char* mine,
                     const char* theirs, const char* ratioName, double target) const {
        const double ratio = figure.counter(ratioName);
        text += line("%s: %.0f msg/s against %.0f msg/s = %.2fx (target >= %.1fx: %s)\n", label,
                     figure.counter(mine), figure.counter(theirs), ratio, target,
                     ratio >= target ? "met" : "MISSED");
    }

    // The pinned polling consumer against each other side of its turns. The
    // targets: single pulls at least as fast as ZeroMQ and the lock-free
    // queues, batch pulls at least as fast as single pulls; the locked deque's
    // ratio is printed against 0.7x, what the allocator the programs ship is
    // held to (with glibc's the deque's own frees can set either side's pace).
    void pinnedPolling(std::string& text, const Figure& figure) const {
        text += line("pinned polling consumer (cores %.0f and %.0f):\n", figure.counter("core_a"),
                     figure.counter("core_b"));
        const struct {
            const char* theirs;
            const char* label;
            double target;
        } others[] = {{"zmq_json", "ZeroMQ, JSON text", 1.0},
                      {"mpmc", "lock-free MPMC queue", 1.0},
                      {"spsc", "lock-free SPSC queue", 1.0},
                      {"locked", "locked deque + copy", 0.7}};
        for (const char* mine : {"single", "batch"}) {
            for (const auto& other : others) {
                const std::string ratioName = std::string(mine) + "_vs_" + other.theirs;
                if (figure.counters.count(ratioName) == 0) {
                    continue;
                }
                const double ratio = figure.counter(ratioName);
                text += line(
                    "  %s against %s: %.0f msg/s against %.0f msg/s = %.2fx (target >= "
                    "%.1fx: %s)\n",
                    mine[0] == 's' ? "pullMessage" : "pullMessagesInto", other.label,
                    figure.counter(std::string(mine) + "_per_s"),
                    figure.counter(std::string(other.theirs) + "_per_s"), ratio, other.target,
                    ratio >= other.target ? "met" : "MISSED");
            }
        }
        const double ratio = figure.counter("batch_vs_single");
        text += line("  pullMessagesInto against pullMessage: %.2fx (target >= 1.0x: %s)\n", ratio,
                     ratio >= 1.0 ? "met" : "MISSED");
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

    std::map<std::string, Figure> figures;
};

}  // namespace

int main(int argc, char** argv) {
    RatioReporter reporter;
    const int status =
        tamberline::bench::runBenchmarks(argc, argv, &reporter, [] { scenes().reset(); });
    if (status == 0) {
        reporter.printRatios();
    }
    return status;
}
