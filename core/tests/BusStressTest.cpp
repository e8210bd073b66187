// Stress of the whole bus: publishers on several threads, stable subscribers
// (one of them pulling in batches), subscriptions added while messages flow
// (high- and low-frequency), routes registered and removed under the traffic,
// and factory-made endpoints created and destroyed in the middle of it. Enough
// idle routes exist for the router to route through its index.
// Checks that each publisher's messages arrive in order, that every accepted
// message is accounted for as pulled, dropped or still waiting, and that nothing
// deadlocks: a watchdog aborts the process rather than letting CI hang.
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#ifdef TAMBERLINE_ALLOCATOR_LIBRARY
#include <dlfcn.h>
#endif

#include "TestSupport.h"
#include "tamberline/IOFactory.h"
#include "tamberline/IntraIO.h"
#include "tamberline/IntraIOManager.h"

namespace tamberline {
namespace {

using testing::uniqueId;
using Json = nlohmann::json;

constexpr int kPublishers = 4;
// Publishers go on past the minimum for as long as churn, late subscriptions and
// route flips are under way, so those always meet live traffic however slowly
// they run (a sanitizer on two cores); the watchdog bounds the run.
constexpr int kMinPerPublisher = 1500;
constexpr std::chrono::microseconds kPace{100};
constexpr int kChurnThreads = 2;
constexpr int kChurnPerThread = 24;
constexpr int kChatterPerEndpoint = 3;
constexpr int kChatterIdBase = 1000;  // publisher ids of churned endpoints
constexpr int kSettle = 20;           // messages per publisher to let through
constexpr size_t kSmallLimit = 16;
constexpr size_t kRoomy = 1000000;
// The dropping subscriber pulls a few messages per many deliveries, so its
// queue limit is certain to be reached.
constexpr int kLazyBurst = 4;
constexpr int kLazyEvery = 32;
constexpr std::chrono::seconds kDeadline{60};
constexpr int kIdleRoutes = 24;  // above the count the router walks without its index
constexpr size_t kBatch = 64;
constexpr int kFlips = 40;  // times the flipper's route is added and removed

using Counters = std::array<std::atomic<int>, kPublishers>;
using Snapshot = std::array<int, kPublishers>;

Snapshot snapshot(const Counters& counters) {
    Snapshot values{};
    for (int p = 0; p < kPublishers; ++p) {
        values[p] = counters[p].load();
    }
    return values;
}

int sum(const Snapshot& values) {
    int total = 0;
    for (int v : values) {
        total += v;
    }
    return total;
}

bool isRun(const std::vector<int>& seqs) {
    for (size_t i = 1; i < seqs.size(); ++i) {
        if (seqs[i] != seqs[i - 1] + 1) {
            return false;
        }
    }
    return true;
}

bool isIncreasing(const std::vector<int>& seqs) {
    for (size_t i = 1; i < seqs.size(); ++i) {
        if (seqs[i] <= seqs[i - 1]) {
            return false;
        }
    }
    return true;
}

// Fails the whole process when the run does not finish in time: a deadlocked bus
// would otherwise hold CI until its global timeout, with no hint of where.
class Watchdog {
  public:
    Watchdog(std::chrono::seconds deadline, std::function<std::string()> describe)
        : watcher([this, deadline, describe = std::move(describe)] {
              std::unique_lock<std::mutex> lock(mutex);
              if (!finishedInTime.wait_for(lock, deadline, [this] { return isFinished; })) {
                  std::fprintf(stderr,
                               "BusStress watchdog: not finished after %lld s, aborting\n%s\n",
                               static_cast<long long>(deadline.count()), describe().c_str());
                  std::fflush(stderr);
                  std::abort();
              }
          }) {}
    ~Watchdog() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            isFinished = true;
        }
        finishedInTime.notify_one();
        watcher.join();
    }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

  private:
    std::mutex mutex;
    std::condition_variable finishedInTime;
    bool isFinished = false;
    std::thread watcher;  // last: starts once the members above exist
};

// Problems seen on helper threads, reported by the test thread.
class Failures {
  public:
    void add(const std::string& what) {
        std::lock_guard<std::mutex> lock(mutex);
        list.push_back(what);
    }
    std::string summary() const {
        std::lock_guard<std::mutex> lock(mutex);
        std::string text;
        for (const std::string& what : list) {
            text += what + "\n";
        }
        return text;
    }

  private:
    mutable std::mutex mutex;
    std::vector<std::string> list;
};

// What an owner pulled from one endpoint: sequence numbers by publisher id, in
// pull order. Used by one thread at a time.
struct Pulled {
    std::map<int, std::vector<int>> seqs;
    uint64_t count = 0;

    void take(IntraIO& endpoint) { record(endpoint.pullMessage()); }
    void takeBatch(IntraIO& endpoint) {
        for (const Message& message : endpoint.pullMessages(kBatch)) {
            record(message);
        }
    }
    void record(const Message& message) {
        seqs[message.data.at("p").get<int>()].push_back(message.data.at("seq").get<int>());
        ++count;
    }
    void drain(IntraIO& endpoint) {
        while (endpoint.hasMessages() > 0) {
            take(endpoint);
        }
    }
    const std::vector<int>& of(int publisher) { return seqs[publisher]; }
};

// A factory-made endpoint, held the way the module programs hold theirs, with
// its concrete view for the operations IIO does not offer.
struct Endpoint {
    std::unique_ptr<IIO> io;
    IntraIO* intra = nullptr;
};

Endpoint makeQuietEndpoint(const std::string& stem, size_t limit) {
    Endpoint endpoint;
    endpoint.io = IOFactory::create("intra", uniqueId(stem));
    endpoint.intra = dynamic_cast<IntraIO*>(endpoint.io.get());
    if (endpoint.intra == nullptr) {
        throw std::logic_error("factory endpoint is not an IntraIO");
    }
    endpoint.intra->setLogLevel(spdlog::level::off);
    endpoint.intra->setMaxQueueSize(limit);
    return endpoint;
}

Json payload(int publisher, int seq) {
    return {{"p", publisher}, {"seq", seq}};
}

class BusStress : public ::testing::Test {
  protected:
    void SetUp() override {
        factoryLevel = IOFactory::getFactoryLogger()->level();
        IOFactory::getFactoryLogger()->set_level(spdlog::level::off);
        IntraIOManager::getInstance().setLogLevel(spdlog::level::off);
        baseline = IntraIOManager::getInstance().getRoutingStats();
        dropper = makeQuietEndpoint("stress-dropper", kSmallLimit);
        steady = makeQuietEndpoint("stress-steady", kRoomy);
        chatter = makeQuietEndpoint("stress-chatter", kRoomy);
        late = makeQuietEndpoint("stress-late", kRoomy);
        lowFreqOwner = makeQuietEndpoint("stress-lowfreq", kRoomy);
        batcher = makeQuietEndpoint("stress-batcher", kRoomy);
        flipper = makeQuietEndpoint("stress-flipper", kRoomy);
        idle = makeQuietEndpoint("stress-idle", kRoomy);
        for (int i = 0; i < kIdleRoutes; ++i) {
            idle.io->subscribe(i % 2 == 0 ? "flow:" + std::to_string(i) + ":never"
                                          : "quiet:" + std::to_string(i));
        }
        dropper.io->subscribe("flow:*");
        steady.io->subscribe("flow:*");
        batcher.io->subscribe("flow:*");
        chatter.io->subscribe("flow:*");
        chatter.io->subscribe("chatter:*");
        for (int p = 0; p < kPublishers; ++p) {
            publishers.push_back(makeQuietEndpoint("stress-pub", kRoomy));
        }
    }
    void TearDown() override {
        for (Endpoint* e :
             {&dropper, &steady, &chatter, &late, &lowFreqOwner, &batcher, &flipper, &idle}) {
            e->io.reset();
        }
        publishers.clear();
        IntraIOManager::getInstance().setLogLevel(spdlog::level::trace);
        IOFactory::getFactoryLogger()->set_level(factoryLevel);
    }

    bool publishersDone() const { return publishersFinished.load() == kPublishers; }

    // Spins until `ready` holds; gives up once the publishers have stopped, so a
    // wait for traffic never outlives the traffic.
    template <typename Ready>
    void waitFor(Ready ready) const {
        while (!ready() && !publishersDone()) {
            std::this_thread::yield();
        }
    }
    void waitForTraffic(const Snapshot& since) const {
        waitFor([&] {
            for (int p = 0; p < kPublishers; ++p) {
                if (started[p].load() < since[p] + kSettle) {
                    return false;
                }
            }
            return true;
        });
    }

    // `started` is raised before a publish and `completed` after it, so a
    // subscriber reading `started` once subscribed knows every later sequence
    // number must reach it, and one reading `completed` knows every earlier one did.
    void publishLoop(int p, IIO& publisher) {
        guarded("publisher", [&] {
            for (int seq = 0;; ++seq) {
                if (seq >= kMinPerPublisher) {
                    if (helpersRunning.load() == 0) {
                        break;
                    }
                    // Leave the router's lock free often enough for churn to get on.
                    std::this_thread::sleep_for(kPace);
                }
                started[p].store(seq + 1);
                publisher.publish("flow:" + std::to_string(p), payload(p, seq));
                completed[p].store(seq + 1);
            }
        });
        publishersFinished.fetch_add(1);
    }

    // Pulls as fast as it can, or (lazy) a small burst per kLazyEvery deliveries;
    // with `flush` it also releases low-frequency batches as their owner would.
    void pullLoop(const char* label, IntraIO& endpoint, Pulled& pulled, bool lazy, bool flush,
                  bool batch = false) {
        guarded(label, [&] {
            int nextBurst = 0;
            while (!stopPulling.load()) {
                if (flush) {
                    endpoint.processLowFreqSubscriptions();
                }
                const int published = sum(snapshot(completed));
                if (lazy && published < nextBurst) {
                    std::this_thread::yield();
                    continue;
                }
                nextBurst = published + kLazyEvery;
                if (batch) {
                    pulled.takeBatch(endpoint);
                }
                for (int i = 0; i < (lazy ? kLazyBurst : 64) && endpoint.hasMessages() > 0; ++i) {
                    pulled.take(endpoint);
                }
                std::this_thread::yield();
            }
        });
    }

    // Subscribes endpoints that already take part while publishers are running:
    // one route per publisher, so each publisher's accepted messages are the
    // suffix that begins when its route took effect.
    void addLateSubscriptions() {
        guarded("late subscriptions", [&] {
            for (int p = 0; p < kPublishers; ++p) {
                const std::string topic = "flow:" + std::to_string(p);
                waitFor([&] { return completed[p].load() >= kSettle; });
                late.io->subscribe(topic);
                lateFrom[p] = started[p].load();
                SubscriptionConfig batch;
                batch.interval = p;  // from "every flush call" to a few milliseconds
                lowFreqOwner.io->subscribeLowFreq(topic, batch);
                lowFreqFrom[p] = started[p].load();
                steady.io->subscribe("idle:" + std::to_string(p));
                dropper.io->subscribe("idle:" + std::to_string(p));
                waitForTraffic(snapshot(started));
            }
        });
        helpersRunning.fetch_sub(1);
    }

    // Adds and removes routes while publishers route through the table: the
    // flipper's "flow:*" route comes and goes, and idle routes that share the
    // topics' prefix are registered and removed around it.
    void flipRoutes() {
        guarded("route flips", [&] {
            IntraIOManager& router = IntraIOManager::getInstance();
            const std::string id = flipper.intra->getInstanceId();
            flipper.io->subscribe("flow:*");  // the local subscription stays throughout
            for (int k = 0; k < kFlips && !publishersDone(); ++k) {
                const std::string idlePattern = "flow:" + std::to_string(k) + "?:*:idle";
                router.registerSubscription(id, idlePattern, k % 2 == 0);
                waitForTraffic(snapshot(started));
                router.unregisterSubscription(id, "flow:*");
                router.unregisterSubscription(id, idlePattern);
                waitForTraffic(snapshot(started));
                router.registerSubscription(id, "flow:*", false);
                flips.fetch_add(1);
            }
        });
        helpersRunning.fetch_sub(1);
    }

    void churnLoop() {
        guarded("churn", [&] {
            for (int k = 0; k < kChurnPerThread; ++k) {
                switch (k % 3) {
                    case 0:
                        churnAccounted();
                        break;
                    case 1:
                        churnAbandoned();
                        break;
                    default:
                        churnChatter();
                        break;
                }
                churned.fetch_add(1);
            }
        });
        helpersRunning.fetch_sub(1);
    }

    // Subscribes, takes traffic, stops accepting, and must account for all it
    // accepted: per publisher one unbroken run that covers every message
    // published while it was subscribed. It is destroyed while publishers still
    // deliver to its route.
    void churnAccounted() {
        Endpoint endpoint = makeQuietEndpoint("stress-churn", kRoomy);
        endpoint.io->subscribe("flow:*");
        const Snapshot from = snapshot(started);
        Pulled pulled;
        waitForTraffic(from);
        pulled.drain(*endpoint.intra);
        const Snapshot to = snapshot(completed);
        endpoint.intra->clearAllSubscriptions();
        pulled.drain(*endpoint.intra);
        const Json metrics = endpoint.intra->getDetailedMetrics();
        const std::string id = endpoint.intra->getInstanceId();
        if (metrics.at("total_pulled").get<uint64_t>() != pulled.count ||
            metrics.at("total_dropped").get<uint64_t>() != 0 || endpoint.io->hasMessages() != 0) {
            failures.add(id + ": accounting " + metrics.dump());
        }
        for (int p = 0; p < kPublishers; ++p) {
            const std::vector<int>& seqs = pulled.of(p);
            const bool covered = from[p] >= to[p] || (!seqs.empty() && seqs.front() <= from[p] &&
                                                      seqs.back() >= to[p] - 1);
            if (!isRun(seqs) || !covered) {
                failures.add(id + ": publisher " + std::to_string(p) + " not one run over [" +
                             std::to_string(from[p]) + ", " + std::to_string(to[p]) + ")");
            }
        }
    }

    // Destroyed with a full queue, a pending low-frequency batch and live routes,
    // while publishers keep delivering to it.
    void churnAbandoned() {
        Endpoint endpoint = makeQuietEndpoint("stress-churn", 4);
        endpoint.io->subscribe("flow:*");
        SubscriptionConfig batch;
        batch.interval = 0;
        endpoint.io->subscribeLowFreq("flow:*", batch);
        waitForTraffic(snapshot(started));
        Pulled pulled;
        for (int i = 0; i < 2 && endpoint.io->hasMessages() > 0; ++i) {
            pulled.take(*endpoint.intra);
        }
        for (auto& [p, seqs] : pulled.seqs) {
            if (!isIncreasing(seqs)) {
                failures.add(endpoint.intra->getInstanceId() + ": out of order from " +
                             std::to_string(p));
            }
        }
    }

    // Publishes a few messages and is destroyed at once. It listens to the other
    // chatter as well, and must never hear itself.
    void churnChatter() {
        Endpoint endpoint = makeQuietEndpoint("stress-churn", kRoomy);
        endpoint.io->subscribe("chatter:*");
        const int id = nextChatterId.fetch_add(1);
        for (int seq = 0; seq < kChatterPerEndpoint; ++seq) {
            endpoint.io->publish("chatter:" + std::to_string(id), payload(id, seq));
            chatterSent.fetch_add(1);
        }
        Pulled pulled;
        pulled.drain(*endpoint.intra);
        if (pulled.seqs.count(id) != 0) {
            failures.add(endpoint.intra->getInstanceId() + ": received its own message");
        }
    }

    template <typename Body>
    void guarded(const char* label, Body body) {
        try {
            body();
        } catch (const std::exception& e) {
            failures.add(std::string(label) + ": " + e.what());
        }
    }

    std::string describeProgress() const {
        static const char* const kPhases[] = {"setting up", "traffic", "checking"};
        std::ostringstream text;
        text << "phase: " << kPhases[phase.load()] << "; started/completed per publisher:";
        for (int p = 0; p < kPublishers; ++p) {
            text << " " << started[p].load() << "/" << completed[p].load();
        }
        text << "; publishers finished: " << publishersFinished.load() << " of " << kPublishers
             << "; churned endpoints: " << churned.load() << " of "
             << kChurnThreads * kChurnPerThread << "; helpers running: " << helpersRunning.load();
        return text.str();
    }

    // Runs publishers, churn, late subscriptions and pullers to the end of the
    // traffic; the watchdog also covers the checks that follow.
    void runTraffic() {
        phase = 1;
        helpersRunning = kChurnThreads + 2;
        const std::vector<std::function<void()>> pullerBodies = {
            [&] { pullLoop("dropper", *dropper.intra, fromDropper, true, false); },
            [&] { pullLoop("steady", *steady.intra, fromSteady, false, false); },
            [&] { pullLoop("chatter", *chatter.intra, fromChatter, false, false); },
            [&] { pullLoop("late", *late.intra, fromLate, false, false); },
            [&] { pullLoop("low-freq", *lowFreqOwner.intra, fromLowFreq, false, true); },
            [&] { pullLoop("batcher", *batcher.intra, fromBatcher, false, false, true); },
            [&] { pullLoop("flipper", *flipper.intra, fromFlipper, false, false, true); },
        };
        std::vector<std::thread> pullers;
        for (const auto& body : pullerBodies) {
            pullers.emplace_back(body);
        }
        std::vector<std::thread> producers;
        for (int p = 0; p < kPublishers; ++p) {
            producers.emplace_back([&, p] { publishLoop(p, *publishers[p].io); });
        }
        for (int t = 0; t < kChurnThreads; ++t) {
            producers.emplace_back([&] { churnLoop(); });
        }
        producers.emplace_back([&] { addLateSubscriptions(); });
        producers.emplace_back([&] { flipRoutes(); });
        for (std::thread& t : producers) {
            t.join();
        }
        stopPulling = true;
        for (std::thread& t : pullers) {
            t.join();
        }
        phase = 2;
    }

    // Subscribed before the traffic: every message, counted from the publishers' side.
    void checkStableSubscribers(const Snapshot& published) {
        const int chatterTotal = chatterSent.load();
        expectAccounted("dropper", *dropper.intra, fromDropper, sum(published));
        expectAccounted("steady", *steady.intra, fromSteady, sum(published));
        expectAccounted("batcher", *batcher.intra, fromBatcher, sum(published));
        expectAccounted("chatter", *chatter.intra, fromChatter, sum(published) + chatterTotal);
        EXPECT_GT(dropper.intra->getDetailedMetrics().at("total_dropped").get<uint64_t>(), 0u)
            << "the small queue limit was never reached";
        fromDropper.drain(*dropper.intra);
        fromSteady.drain(*steady.intra);
        fromBatcher.drain(*batcher.intra);
        fromChatter.drain(*chatter.intra);
        for (int p = 0; p < kPublishers; ++p) {
            EXPECT_TRUE(isIncreasing(fromDropper.of(p))) << "dropper publisher " << p;
            expectComplete("steady", fromSteady, p, published[p]);
            expectComplete("batcher", fromBatcher, p, published[p]);
            expectComplete("chatter", fromChatter, p, published[p]);
        }
        EXPECT_EQ(chatterTotal, (nextChatterId.load() - kChatterIdBase) * kChatterPerEndpoint);
        for (int id = kChatterIdBase; id < nextChatterId.load(); ++id) {
            expectComplete("chatter", fromChatter, id, kChatterPerEndpoint);
        }
    }

    // Subscribed while the traffic ran: what each accepted is known only once
    // seen, so the accounting compares a snapshot taken before the last drain
    // with the runs found after it.
    void checkLateSubscribers(const Snapshot& published) {
        lowFreqOwner.intra->forceProcessLowFreqBatches();
        expectLateAccounted("late", late, fromLate, lateFrom, published);
        expectLateAccounted("low-freq", lowFreqOwner, fromLowFreq, lowFreqFrom, published);
    }

    // The flipper heard each publisher in order, never twice, while its route
    // existed, and everything it accepted is pulled or waiting.
    void checkFlipper() {
        EXPECT_GT(flips.load(), 0);
        const auto waiting = static_cast<uint64_t>(flipper.io->hasMessages());
        const uint64_t pulledBefore = fromFlipper.count;
        const Json metrics = flipper.intra->getDetailedMetrics();
        EXPECT_EQ(metrics.at("total_pulled").get<uint64_t>(), pulledBefore);
        EXPECT_EQ(metrics.at("total_dropped").get<uint64_t>(), 0u);
        fromFlipper.drain(*flipper.intra);
        EXPECT_EQ(fromFlipper.count, pulledBefore + waiting);
        for (int p = 0; p < kPublishers; ++p) {
            EXPECT_TRUE(isIncreasing(fromFlipper.of(p))) << "flipper publisher " << p;
        }
    }

    // Every churned endpoint took its id and its routes along when destroyed.
    void checkRouterForgotChurn() {
        const Json stats = IntraIOManager::getInstance().getRoutingStats();
        size_t liveRoutes = 0;
        for (const Endpoint* e :
             {&dropper, &steady, &chatter, &late, &lowFreqOwner, &batcher, &idle}) {
            liveRoutes += e->intra->getSubscriptionCount();
        }
        liveRoutes += 1;  // the flipper ends with its route registered again
        EXPECT_EQ(stats.at("routing_entries").get<size_t>(),
                  baseline.at("routing_entries").get<size_t>() + liveRoutes);
        EXPECT_EQ(stats.at("active_instances").get<size_t>(),
                  baseline.at("active_instances").get<size_t>() + 8 + kPublishers);
        EXPECT_EQ(churned.load(), kChurnThreads * kChurnPerThread);
    }

    spdlog::level::level_enum factoryLevel = spdlog::level::debug;
    Json baseline;
    Endpoint dropper;       // small queue limit, pulled lazily: drops
    Endpoint steady;        // also gains unmatched subscriptions during the traffic
    Endpoint chatter;       // also hears the churned endpoints
    Endpoint late;          // subscribes to each publisher during the traffic
    Endpoint lowFreqOwner;  // the same, low-frequency, flushed by its puller
    Endpoint batcher;       // like steady, pulled in batches
    Endpoint flipper;       // its route is removed and added again under the traffic
    Endpoint idle;          // routes that never match
    std::vector<Endpoint> publishers;
    Pulled fromDropper, fromSteady, fromChatter, fromLate, fromLowFreq, fromBatcher, fromFlipper;
    Counters started{};
    Counters completed{};
    Snapshot lateFrom{};
    Snapshot lowFreqFrom{};
    std::atomic<int> phase{0};
    std::atomic<int> helpersRunning{0};
    std::atomic<int> publishersFinished{0};
    std::atomic<int> churned{0};
    std::atomic<int> flips{0};
    std::atomic<int> chatterSent{0};
    std::atomic<int> nextChatterId{kChatterIdBase};
    std::atomic<bool> stopPulling{false};
    Failures failures;

  private:
    static void expectAccounted(const std::string& label, IntraIO& endpoint, const Pulled& pulled,
                                uint64_t delivered);
    static void expectComplete(const std::string& label, Pulled& pulled, int p, int published);
    static uint64_t expectSuffix(const std::string& label, Pulled& pulled, int p, int from,
                                 int published);
    static void expectLateAccounted(const std::string& label, Endpoint& endpoint, Pulled& pulled,
                                    const Snapshot& from, const Snapshot& published);
};

// delivered = pulled + dropped + still waiting, read before the final drain so
// that the waiting term is what the endpoint really holds.
void BusStress::expectAccounted(const std::string& label, IntraIO& endpoint, const Pulled& pulled,
                                uint64_t delivered) {
    const Json metrics = endpoint.getDetailedMetrics();
    const uint64_t dropped = metrics.at("total_dropped").get<uint64_t>();
    const auto waiting = static_cast<uint64_t>(endpoint.hasMessages());
    EXPECT_EQ(metrics.at("total_pulled").get<uint64_t>(), pulled.count) << label;
    EXPECT_EQ(pulled.count + dropped + waiting, delivered) << label;
}

// Everything publisher p published, in order, nothing twice.
void BusStress::expectComplete(const std::string& label, Pulled& pulled, int p, int published) {
    const std::vector<int>& seqs = pulled.of(p);
    EXPECT_TRUE(isRun(seqs)) << label << " publisher " << p;
    ASSERT_EQ(seqs.size(), static_cast<size_t>(published)) << label << " publisher " << p;
    if (!seqs.empty()) {
        EXPECT_EQ(seqs.front(), 0) << label << " publisher " << p;
    }
}

// A subscription that took effect by sequence number `from` must yield one run
// from no later than `from` up to the publisher's last message; returns its length.
uint64_t BusStress::expectSuffix(const std::string& label, Pulled& pulled, int p, int from,
                                 int published) {
    const std::vector<int>& seqs = pulled.of(p);
    EXPECT_TRUE(isRun(seqs)) << label << " publisher " << p;
    EXPECT_LT(from, published) << label << " publisher " << p << " subscribed after the traffic";
    if (!seqs.empty()) {
        EXPECT_LE(seqs.front(), from) << label << " publisher " << p;
        EXPECT_EQ(seqs.back(), published - 1) << label << " publisher " << p;
    } else {
        ADD_FAILURE() << label << " publisher " << p << ": nothing arrived";
    }
    return seqs.size();
}

void BusStress::expectLateAccounted(const std::string& label, Endpoint& endpoint, Pulled& pulled,
                                    const Snapshot& from, const Snapshot& published) {
    const Json before = endpoint.intra->getDetailedMetrics();
    const auto waiting = static_cast<uint64_t>(endpoint.io->hasMessages());
    const uint64_t pulledBefore = pulled.count;
    pulled.drain(*endpoint.intra);
    uint64_t delivered = 0;
    for (int p = 0; p < kPublishers; ++p) {
        delivered += expectSuffix(label, pulled, p, from[p], published[p]);
    }
    EXPECT_EQ(before.at("total_pulled").get<uint64_t>(), pulledBefore) << label;
    EXPECT_EQ(pulledBefore + before.at("total_dropped").get<uint64_t>() + waiting, delivered)
        << label;
}

TEST_F(BusStress, OrderAndAccountingSurviveChurnAndLateSubscriptions) {
    Watchdog watchdog(kDeadline, [this] { return describeProgress(); });
    runTraffic();
    EXPECT_EQ(failures.summary(), "");
    const Snapshot published = snapshot(completed);
    for (int p = 0; p < kPublishers; ++p) {
        EXPECT_EQ(publishers[p].intra->getDetailedMetrics().at("total_published").get<int>(),
                  published[p])
            << "publisher " << p;
    }
    checkStableSubscribers(published);
    checkLateSubscribers(published);
    checkFlipper();
    checkRouterForgotChurn();
}

#ifdef TAMBERLINE_ALLOCATOR_LIBRARY
// The build that links the programs' allocator: a linker that drops a library
// whose symbols nothing names would leave glibc's allocator serving malloc.
TEST(BusStressAllocator, TheLinkedAllocatorServesMalloc) {
    void* (*const allocate)(size_t) = &std::malloc;
    Dl_info where{};
    ASSERT_NE(dladdr(reinterpret_cast<void*>(allocate), &where), 0);
    ASSERT_NE(where.dli_fname, nullptr);
    EXPECT_NE(std::string(where.dli_fname).find(TAMBERLINE_ALLOCATOR_LIBRARY), std::string::npos)
        << "malloc comes from " << where.dli_fname;
}
#endif
}  // namespace
}  // namespace tamberline
