// The bus when memory runs out at each step in turn: this binary replaces the
// global allocation functions with ones that can be told to fail the n-th
// allocation of the calling thread from now, and then walks n over every
// allocation an operation makes. Whatever step fails, the operation must end
// (no deadlock) and leave the bus consistent. The same functions count each
// thread's frees, which shows on which thread a batch's memory is released.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <new>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "TestSupport.h"
#include "tamberline/IntraIO.h"
#include "tamberline/IntraIOManager.h"
#include "tamberline/Logging.h"

namespace {

// Allocations of this thread left before one fails; negative: none fails.
thread_local long allocationsBeforeFailure = -1;
// Blocks this thread has freed.
thread_local long freesOnThisThread = 0;

void release(void* memory) noexcept {
    if (memory != nullptr) {
        ++freesOnThisThread;
    }
    std::free(memory);
}

void* allocate(std::size_t size) {
    if (allocationsBeforeFailure == 0) {
        allocationsBeforeFailure = -1;
        throw std::bad_alloc();
    }
    if (allocationsBeforeFailure > 0) {
        --allocationsBeforeFailure;
    }
    if (void* memory = std::malloc(size == 0 ? 1 : size)) {
        return memory;
    }
    throw std::bad_alloc();
}

}  // namespace

// Never inlined: once inlined into a caller, GCC pairs the malloc and free inside
// with the caller's new and delete and warns of a mismatch that cannot happen.
[[gnu::noinline]] void* operator new(std::size_t size) {
    return allocate(size);
}
[[gnu::noinline]] void* operator new[](std::size_t size) {
    return allocate(size);
}
[[gnu::noinline]] void operator delete(void* memory) noexcept {
    release(memory);
}
[[gnu::noinline]] void operator delete[](void* memory) noexcept {
    release(memory);
}
[[gnu::noinline]] void operator delete(void* memory, std::size_t) noexcept {
    release(memory);
}
[[gnu::noinline]] void operator delete[](void* memory, std::size_t) noexcept {
    release(memory);
}

namespace tamberline {
namespace {

using testing::recordLogger;
using testing::uniqueId;

// Fails the `n`-th allocation `body` makes on this thread (counting from 0);
// true when `body` threw std::bad_alloc.
bool failingAllocation(long n, const std::function<void()>& body) {
    allocationsBeforeFailure = n;
    bool failed = false;
    try {
        body();
    } catch (const std::bad_alloc&) {
        failed = true;
    }
    allocationsBeforeFailure = -1;
    return failed;
}

// Runs `body` on a helper thread and aborts the process if it does not finish
// in time: a deadlock would otherwise hold the test run until its timeout.
void withinDeadline(const std::function<void()>& body) {
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    std::thread worker([&] {
        body();
        std::lock_guard<std::mutex> lock(mutex);
        done = true;
        finished.notify_one();
    });
    std::unique_lock<std::mutex> lock(mutex);
    if (!finished.wait_for(lock, std::chrono::seconds(20), [&] { return done; })) {
        std::fprintf(stderr, "operation did not finish: deadlock\n");
        std::abort();
    }
    lock.unlock();
    worker.join();
}

// Every allocation of createInstance fails in turn: the call must return (a
// half-built endpoint destroyed under the router's lock would call back into
// it and hang) and register the endpoint only when it is whole. Each position
// is tried a few times, since the count of allocations varies between calls.
TEST(BusAllocationFailure, CreatingAnInstanceNeverDeadlocksAndRegistersOnlyWhole) {
    constexpr long kPositions = 80;
    constexpr int kTries = 4;
    auto& router = IntraIOManager::getInstance();
    router.setLogLevel(spdlog::level::off);
    int failures = 0;
    withinDeadline([&] {
        for (long attempt = 0; attempt < kPositions * kTries; ++attempt) {
            const long n = attempt / kTries;
            const std::string id = uniqueId("alloc");
            std::shared_ptr<IntraIO> endpoint;
            if (failingAllocation(n, [&] { endpoint = router.createInstance(id); })) {
                ++failures;
                EXPECT_EQ(router.getInstance(id), nullptr) << "allocation " << n;
            } else {
                EXPECT_EQ(router.getInstance(id), endpoint) << "allocation " << n;
                router.removeInstance(id);
            }
        }
    });
    EXPECT_GT(failures, 0);
    router.setLogLevel(spdlog::level::trace);
}

// A line saying a message was kept is written only once it is kept: whichever
// allocation of a delivery fails, "delivered"/"accumulated" appears only for
// messages the endpoint really holds. Each failure position gets a fresh
// endpoint and a dozen deliveries, so that it also meets the allocations a
// container makes only now and then (a new deque block, a vector's growth).
TEST(BusAllocationFailure, AcceptanceLinesOnlyFollowAStoredMessage) {
    struct Path {
        const char* pattern;
        bool lowFreq;
        bool replaceable;
        const char* line;
    };
    const Path paths[] = {
        {"fast:*", false, false, "📨 High-freq message delivered to queue: '"},
        {"keep:*", true, false, "📚 Low-freq message accumulated: '"},
        {"last:*", true, true, "🔄 Low-freq replaceable message delivered: '"},
    };
    constexpr long kPositions = 60;
    constexpr int kDeliveries = 12;
    auto& router = IntraIOManager::getInstance();
    router.setLogLevel(spdlog::level::off);
    for (const Path& path : paths) {
        int stored = 0;
        for (long n = 0; n < kPositions; ++n) {
            auto endpoint = router.createInstance(uniqueId("store"));
            SubscriptionConfig config;
            config.replaceable = path.replaceable;
            if (path.lowFreq) {
                endpoint->subscribeLowFreq(path.pattern, config);
            } else {
                endpoint->subscribe(path.pattern, config);
            }
            auto log = recordLogger(
                tamberline::findBusLogger(testing::endpointLoggerName(endpoint->getInstanceId())));
            for (int d = 0; d < kDeliveries; ++d) {
                // Long enough that copying the topic allocates.
                const std::string topic = std::string(path.pattern).substr(0, 5) +
                                          std::to_string(d) + std::string(40, 't');
                log->clear();
                // A scalar payload: destroying a JSON container allocates, and
                // a failure there would end the process, whoever destroys it.
                const nlohmann::json payload = d;
                const bool failed = failingAllocation(
                    n, [&] { endpoint->deliverMessage(topic, payload, path.lowFreq); });
                const bool logged = log->count(path.line + topic + "'") == 1;
                if (path.lowFreq) {
                    endpoint->forceProcessLowFreqBatches();
                }
                const bool kept = endpoint->hasMessages() == 1;
                if (kept) {
                    EXPECT_EQ(endpoint->pullMessage().topic, topic);
                    ++stored;
                }
                EXPECT_TRUE(!logged || kept)
                    << path.line << "... logged for a lost message, allocation " << n;
                EXPECT_TRUE(failed || kept)
                    << "delivery neither stored nor failed, allocation " << n;
            }
            router.removeInstance(endpoint->getInstanceId());
        }
        EXPECT_GT(stored, 0) << path.pattern;
    }
    router.setLogLevel(spdlog::level::trace);
}

// Frees that `body` makes on this thread.
long freesOf(const std::function<void()>& body) {
    const long before = freesOnThisThread;
    body();
    return freesOnThisThread - before;
}

// pullMessagesInto hands the consumer's previous batch back to the endpoint,
// and the deliveries that follow free it on the publishing thread, two
// messages each; while a handed-back batch still waits, the next one is freed
// by the consumer as before. Every message arrives once and in order.
TEST(BusBatchHandBack, PreviousBatchIsFreedByTheFollowingDeliveries) {
    auto& router = IntraIOManager::getInstance();
    router.setLogLevel(spdlog::level::off);
    auto publisher = router.createInstance(uniqueId("handback-pub"));
    auto receiver = router.createInstance(uniqueId("handback-sub"));
    publisher->setLogLevel(spdlog::level::off);
    receiver->setLogLevel(spdlog::level::off);
    receiver->subscribe("handback:*");
    const nlohmann::json payload = {{"name", std::string(40, 'n')}, {"values", {1, 2, 3}}};
    const long perPayload = freesOf([&] { nlohmann::json copy = payload; });
    ASSERT_GT(perPayload, 0);
    int published = 0;
    const auto publish = [&](int count) {
        for (int i = 0; i < count; ++i) {
            nlohmann::json message = payload;
            message["n"] = published++;
            publisher->publish("handback:data", message);
        }
    };
    std::vector<Message> batch;
    int pulled = 0;
    // Each step runs on a new consumer thread, so that its frees are its own.
    const auto consume = [&](size_t expected) {
        long frees = 0;
        std::thread consumer([&] {
            frees = freesOf([&] { EXPECT_EQ(receiver->pullMessagesInto(batch, 100), expected); });
            for (const Message& message : batch) {
                EXPECT_EQ(message.data["n"], pulled++);
            }
        });
        consumer.join();
        return frees;
    };

    publish(20);
    consume(20);
    EXPECT_EQ(consume(0), 0) << "the previous batch was freed by the consumer";
    EXPECT_TRUE(batch.empty());
    // Ten deliveries free the twenty handed back, besides their own copies' temporaries.
    EXPECT_GE(freesOf([&] { publish(10); }), 20 * perPayload);
    EXPECT_EQ(consume(10), 0) << "the array of the freed batch was not reused";
    // Handed back now; two deliveries free only four of these ten.
    EXPECT_EQ(consume(0), 0);
    publish(2);
    consume(2);
    EXPECT_GE(consume(0), 2 * perPayload) << "a second batch was handed back while one waited";
    EXPECT_EQ(pulled, published);
    router.removeInstance(publisher->getInstanceId());
    router.removeInstance(receiver->getInstanceId());
    router.setLogLevel(spdlog::level::trace);
}

}  // namespace
}  // namespace tamberline
