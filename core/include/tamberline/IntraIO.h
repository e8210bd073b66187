// IntraIO is the in-process bus endpoint: it keeps its owner's subscriptions,
// registers them as routes with the router, publishes through the router, accepts
// what the router delivers and queues it until the owner pulls it.
// Thread-safe: deliveries may arrive on publishers' threads while the owner pulls
// or flushes on its own. The endpoint never holds its lock while calling the router.
// A delivery builds its message (payload copy or move, time stamp) before it takes
// the lock, which it holds only to queue it; hasMessages and the counters read
// atomics and take no lock, so a polling owner never waits for a publisher. The
// lock spins briefly before it sleeps: both sides hold it for tens of
// nanoseconds, far less than a sleep and a wake-up cost.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <spdlog/common.h>
#include <spdlog/fwd.h>
#include <nlohmann/json.hpp>

#include "tamberline/Export.h"
#include "tamberline/IIO.h"
#include "tamberline/JsonAbi.h"
#include "tamberline/LogThrottle.h"
#include "tamberline/Logging.h"
#include "tamberline/ThreadAnnotations.h"
#include "tamberline/TopicPattern.h"

namespace tamberline {
class IntraIOManager;
namespace details {
class LogGate;
}

class TAMBERLINE_API IntraIO : public IIO, public IIntraIODelivery {
  public:
    // Wall-clock time at nanosecond resolution, as the endpoint reads it.
    using TimePoint = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

    // One of the owner's subscriptions as the endpoint keeps it; guarded by the
    // endpoint's lock and never handed out.
    struct Subscription {
        TopicPattern pattern;         // the compiled pattern
        std::string originalPattern;  // the pattern as the owner gave it
        SubscriptionConfig config;    // the options it was made with
        TimePoint lastBatch;          // when its low-frequency batch was last released
        // Pending low-frequency messages: one per topic when replaceable,
        // otherwise every message in arrival order.
        std::unordered_map<std::string, Message> batchedMessages;
        std::vector<Message> accumulatedMessages;  // the batch when not replaceable
    };

    // Builds the endpoint and its logger "IntraIO[<id>]"; a gone endpoint's id is free.
    // @throws LoggerExistsError (a spdlog::spdlog_ex) while another endpoint of that
    // id lives in this process.
    // @throws LogFileError (a spdlog::spdlog_ex) when the endpoints' log file cannot
    // be opened.
    // An endpoint built here directly is not registered with the router, so
    // nothing is ever delivered to it: its subscriptions become routes to an id the
    // router does not know, which it skips with a warning, and each subscribe
    // writes a warning line saying so on the endpoint's logger. What it publishes
    // still reaches the registered endpoints. For an endpoint that receives, use
    // IntraIOManager::createInstance or IOFactory::create, which register it.
    explicit IntraIO(const std::string& instanceId);
    ~IntraIO() override;

    IntraIO(const IntraIO&) = delete;
    IntraIO& operator=(const IntraIO&) = delete;

    // IIO
    // Delivers `data` to every other endpoint whose route matches `topic`.
    // @throws InvalidArgument (a std::invalid_argument), before anything is logged,
    // counted or delivered, when `data` nests deeper than kMaxJsonDepth (JsonDepth.h).
    // @throws RuntimeError (a std::runtime_error) when the router has already been
    // torn down at exit.
    // Otherwise it throws what a delivery throws (std::bad_alloc); the deliveries
    // made before it stay made.
    void publish(const std::string& topic, const nlohmann::json& data) override;
    // The same, taking the payload over: the last receiver keeps `data` itself and
    // only the others get copies. `data` is left untouched when the depth check
    // refuses it; otherwise it is left in a valid but unspecified state.
    void publish(const std::string& topic, nlohmann::json&& data) override;
    // Adds a subscription and its route; nothing is subscribed when it throws.
    // @throws TopicPatternError (a std::regex_error) for a pattern the bus refuses.
    // @throws RuntimeError (a std::runtime_error) when the router has already been
    // torn down at exit.
    void subscribe(const std::string& topicPattern,
                   const SubscriptionConfig& config = SubscriptionConfig{}) override;
    // As subscribe, into the low-frequency batch that processLowFreqSubscriptions
    // releases; throws as subscribe.
    void subscribeLowFreq(const std::string& topicPattern,
                          const SubscriptionConfig& config = SubscriptionConfig{}) override;
    // The number of messages waiting in both queues; reads atomics only, throws nothing.
    int32_t hasMessages() const override;
    // The next message, high frequency first.
    // @throws RuntimeError (a std::runtime_error) "No messages available in IntraIO"
    // when none waits.
    Message pullMessage() override;
    // Up to `maxCount` messages under one acquisition of the lock, in pullMessage
    // order, with pullMessage's log lines and counting for each; the rate is
    // measured once for the batch. Empty, without locking, when nothing waits.
    // Throws only std::bad_alloc.
    // When the batch is the whole high-frequency queue, the queue's array is
    // handed over as the result and replaced by one allocated before locking.
    std::vector<Message> pullMessages(size_t maxCount) override;
    // As pullMessages. When the batch is the whole high-frequency queue, the
    // queue's array and `batch`'s are exchanged under the lock, so that the
    // messages are neither moved nor allocated for. The previous contents of
    // `batch` are handed back to the endpoint (an empty `batch` with nothing
    // waiting takes no lock): the next deliveries, on the publishers' threads,
    // free them two at a time, so that memory returns to the threads that
    // allocated it. While an earlier batch is still being freed so, the
    // previous contents are destroyed here instead, before locking. A
    // handed-back batch lives until enough deliveries came or the endpoint is
    // destroyed. Returns the number of messages now in `batch`; throws only
    // std::bad_alloc.
    size_t pullMessagesInto(std::vector<Message>& batch, size_t maxCount) override;
    // Takes the endpoint's lock; the rate is recomputed when a second has passed.
    IOHealth getHealth() const override;
    // Always IOType::INTRA.
    IOType getType() const override;
    // Spins for up to 50 microseconds, then parks the caller on the endpoint's
    // condition variable until a delivery or a low-frequency release leaves
    // something waiting, wake(), the destructor or the timeout. A publish pays for
    // this only while a thread waits: one relaxed load of the waiter count otherwise. The
    // destructor wakes every waiter and returns only once they have all left (they return 0); the
    // owner must not start a new wait once destruction has begun. Returns the
    // number waiting (0 at the timeout, after a wake with nothing waiting, and
    // when woken by the destructor); throws nothing.
    int32_t waitForMessages(std::chrono::milliseconds timeout) override;
    // Releases every waiter now; throws nothing.
    void wake() override;

    // IIntraIODelivery
    // Each delivery queues the message for the matching subscription, if any, and
    // throws only std::bad_alloc (the message is not queued then).
    void deliverMessage(const std::string& topic, const nlohmann::json& data,
                        bool isLowFreq) override;
    // The message's timestamp is `timestamp` (ms since the epoch), read once by
    // the router for all deliveries of one publish.
    void deliverMessageAt(const std::string& topic, const nlohmann::json& data, bool isLowFreq,
                          uint64_t timestamp) override;
    // As deliverMessageAt; a high-frequency delivery whose `routePattern` is the
    // pattern of one of this endpoint's high-frequency subscriptions is queued
    // without matching the topic again.
    void deliverRouted(const std::string& topic, const nlohmann::json& data, bool isLowFreq,
                       uint64_t timestamp, const std::string& routePattern) override;
    // As deliverRouted; an endpoint does not keep who published a message.
    void deliverFrom(const std::string& sourceId, const std::string& topic,
                     const nlohmann::json& data, bool isLowFreq, uint64_t timestamp,
                     const std::string& routePattern) override;
    // As deliverRouted, keeping `data` itself as the message's payload.
    void deliverRoutedMove(const std::string& sourceId, const std::string& topic,
                           nlohmann::json&& data, bool isLowFreq, uint64_t timestamp,
                           const std::string& routePattern) override;
    // The id given at construction.
    const std::string& getInstanceId() const override { return instanceId; }

    // None of the operations below throws anything but std::bad_alloc.
    // Queue limit: both queues together; only high-frequency messages are dropped.
    void setMaxQueueSize(size_t maxSize);
    // The current queue limit.
    size_t getMaxQueueSize() const;
    // High- and low-frequency subscriptions together.
    size_t getSubscriptionCount() const;
    // Forgets the endpoint's own subscriptions and their pending low-frequency
    // batches; the router's routes to this endpoint stay.
    void clearAllSubscriptions();
    // Empties both queues, without counting the messages as dropped.
    void clearAllMessages();

    // Low-frequency batches are released only when the owner flushes them.
    void processLowFreqSubscriptions() override;
    void forceProcessLowFreqBatches() override;

    // Diagnostics. Any thread may call them.
    // Queue sizes, counters, subscription counts and the pull rate as one object.
    nlohmann::json getDetailedMetrics() const;
    // The distinct topics of the queued messages, sorted.
    std::vector<std::string> getActiveTopics() const;
    // Sets this endpoint's logger level only (logged at info first).
    void setLogLevel(spdlog::level::level_enum level);
    // Publishes `count` small test messages under "<topicPrefix>:<i>"; throws as publish.
    void simulateHighLoad(int32_t count, const std::string& topicPrefix);
    // True when `topic` matches `expression` as a whole.
    bool matchesPattern(const std::string& topic, const TopicPattern& expression) const;

    // The endpoint's own log lines, public so that a transport built on it can
    // write the same ones. Each writes to this endpoint's logger and never throws
    // for the message's content.
    // The start banner the constructor writes.
    void logIOStart();
    // The trace lines of one publish (topic and payload size).
    void logPublish(const std::string& topic, const nlohmann::json& data) const;
    // The trace lines of one pulled message.
    void logPull(const Message& message) const;
    // The debug line announcing a subscription request.
    void logSubscription(const std::string& topicPattern, bool isLowFreq) const;

  private:
    // A non-recursive mutex that spins before it sleeps. Both sides of a
    // hand-over hold it for tens of nanoseconds, so a waiter that finds it taken
    // spins (reading, not writing, the lock's line) for a few microseconds
    // before it sleeps on a futex: a sleep and a wake-up cost tens of
    // microseconds on a virtual machine, and glibc's adaptive mutex, whose spin
    // starts at ten rounds, slept thousands of times a second between a pinned
    // publisher and a polling consumer. Never throws.
    class TAMBERLINE_CAPABILITY("mutex") SpinThenSleepMutex {
      public:
        SpinThenSleepMutex() = default;
        SpinThenSleepMutex(const SpinThenSleepMutex&) = delete;
        SpinThenSleepMutex& operator=(const SpinThenSleepMutex&) = delete;
        void lock() noexcept TAMBERLINE_ACQUIRE() {
            uint32_t expected = kFree;
            if (!lockState.compare_exchange_strong(expected, kLocked, std::memory_order_acquire,
                                                   std::memory_order_relaxed)) {
                lockContended();
            }
        }
        bool try_lock() noexcept TAMBERLINE_TRY_ACQUIRE(true) {
            uint32_t expected = kFree;
            return lockState.compare_exchange_strong(expected, kLocked, std::memory_order_acquire,
                                                     std::memory_order_relaxed);
        }
        void unlock() noexcept TAMBERLINE_RELEASE() {
            if (lockState.exchange(kFree, std::memory_order_release) == kSleepers) {
                wakeOne();
            }
        }

      private:
        static constexpr uint32_t kFree = 0;
        static constexpr uint32_t kLocked = 1;
        static constexpr uint32_t kSleepers = 2;  // locked, and a waiter may sleep
        TAMBERLINE_LOCAL void lockContended() noexcept;
        TAMBERLINE_LOCAL void wakeOne() noexcept;
        std::atomic<uint32_t> lockState{kFree};
    };
    using Lock = details::LockGuard<SpinThenSleepMutex>;

    // Messages in arrival order in one array: taking the front advances an
    // index, and the array is emptied once drained (or compacted once mostly
    // taken), so a steady flow reuses its storage instead of allocating, and a
    // batch pull can take the whole array at once. Not thread-safe.
    class MessageQueue {
      public:
        using const_iterator = std::vector<Message>::const_iterator;
        bool empty() const { return head == items.size(); }
        size_t size() const { return items.size() - head; }
        const Message& front() const { return items[head]; }
        const Message& back() const { return items.back(); }
        const_iterator begin() const { return items.begin() + static_cast<std::ptrdiff_t>(head); }
        const_iterator end() const { return items.end(); }
        void push_back(Message&& message) { items.push_back(std::move(message)); }
        // Removes and returns the front message; the queue is not empty.
        TAMBERLINE_LOCAL Message take();
        // Removes the front message, releasing its payload now; the queue is not empty.
        void pop_front() { (void)take(); }
        TAMBERLINE_LOCAL void clear();
        // Exchanges the queue's messages with the (empty) `batch`.
        TAMBERLINE_LOCAL void swapAll(std::vector<Message>& batch);

      private:
        TAMBERLINE_LOCAL void advance();
        std::vector<Message> items;
        size_t head = 0;
    };

    // Moves one subscription's pending messages to the low-frequency queue.
    TAMBERLINE_LOCAL void flushBatchedMessages(Subscription& subscription)
        TAMBERLINE_REQUIRES(endpointMutex);
    TAMBERLINE_LOCAL void updateHealthMetrics() const TAMBERLINE_REQUIRES(endpointMutex);
    TAMBERLINE_LOCAL TopicPattern compileTopicPattern(const std::string& topicPattern) const;
    TAMBERLINE_LOCAL Subscription makeSubscription(const std::string& topicPattern,
                                                   const SubscriptionConfig& config) const;
    // Warns when the router does not deliver to this endpoint under its id.
    TAMBERLINE_LOCAL void warnIfUnregistered(const IntraIOManager& router) const;
    TAMBERLINE_LOCAL void addSubscription(const std::string& topicPattern,
                                          const SubscriptionConfig& config, bool isLowFreq);
    // The steps below run with endpointMutex held; `log` is the logger's level,
    // read once per operation.
    // `routePattern`, when given, is a pattern already known to match the topic.
    // `Payload` is a const or movable nlohmann::json reference.
    template <typename Payload>
    void deliver(const std::string& topic, Payload&& data, bool isLowFreq, uint64_t timestamp,
                 const std::string* routePattern);
    template <typename Payload>
    void send(const std::string& topic, Payload&& data);
    TAMBERLINE_LOCAL void acceptHighFreq(Message&& message, const details::LogGate& log,
                                         const std::string* routePattern)
        TAMBERLINE_REQUIRES(endpointMutex);
    TAMBERLINE_LOCAL bool hasHighFreqSubscription(const std::string& pattern) const
        TAMBERLINE_REQUIRES(endpointMutex);
    TAMBERLINE_LOCAL void acceptLowFreq(Message&& message, const details::LogGate& log)
        TAMBERLINE_REQUIRES(endpointMutex);
    // Enforces the queue limit after a delivery and mirrors the queue lengths;
    // true when a waiting owner is to be woken.
    TAMBERLINE_LOCAL bool settleQueues(const details::LogGate& log)
        TAMBERLINE_REQUIRES(endpointMutex);
    // Drops the oldest high-frequency messages; `total` is what both queues hold.
    TAMBERLINE_LOCAL void dropOldest(size_t total, const details::LogGate& log)
        TAMBERLINE_REQUIRES(endpointMutex);
    TAMBERLINE_LOCAL Message takeNext(const details::LogGate& log)
        TAMBERLINE_REQUIRES(endpointMutex);  // a message waits
    // Moves `count` (≥ 1, at most what waits) messages into the empty `batch`,
    // the whole high-frequency array at once when that is the batch.
    TAMBERLINE_LOCAL void takeBatch(std::vector<Message>& batch, size_t count,
                                    const details::LogGate& log) TAMBERLINE_REQUIRES(endpointMutex);
    TAMBERLINE_LOCAL void afterPulls() TAMBERLINE_REQUIRES(endpointMutex);
    // Room for the handed-back messages one delivery frees once it has let go
    // of the lock (defined with the delivery).
    class Released;
    // Hands the consumer's previous batch to the endpoint, or, when one is
    // handed back already, into `leftover`.
    TAMBERLINE_LOCAL void handBack(std::vector<Message>& batch, std::vector<Message>& leftover)
        TAMBERLINE_REQUIRES(endpointMutex);
    // Moves up to two handed-back messages into `released`; there are some.
    TAMBERLINE_LOCAL void takeReturned(Released& released) TAMBERLINE_REQUIRES(endpointMutex);
    // Mirrors the queue lengths into the atomics that lock-free readers use,
    // and wakes waiting owners when something waits.
    TAMBERLINE_LOCAL void publishQueueLengths() TAMBERLINE_REQUIRES(endpointMutex);
    // The same without waking; true when a waiter is to be woken.
    TAMBERLINE_LOCAL bool storeQueueLengths(size_t high, size_t low);
    // A waiter's spin before parking: returns once something waits, a wake or
    // the destructor came, or the spin (bounded by `deadline`) is over.
    TAMBERLINE_LOCAL void spinBriefly(uint64_t generation,
                                      std::chrono::steady_clock::time_point deadline) const;
    // Destruction: wakes every waiter and waits until the last has left.
    TAMBERLINE_LOCAL void releaseWaiters();
    // False only when the rate window cannot have ended yet; decided on the
    // coarse clock, so that most pulls read no precise clock.
    TAMBERLINE_LOCAL bool rateWindowMayHaveEnded() const TAMBERLINE_REQUIRES(endpointMutex);
    // What hasMessages returns, without its log line.
    TAMBERLINE_LOCAL size_t hasMessagesQuietly() const;
    size_t queuedCount() const TAMBERLINE_REQUIRES(endpointMutex) {
        return highFreqQueue.size() + lowFreqQueue.size();
    }

    // What a delivery and a pull both write for every message, in one cache
    // line of its own: the lock, the high-frequency queue and the lengths a
    // polling owner reads. A hand-over so moves one line between the two cores
    // (plus the message itself), and nothing the other side only reads
    // shares it.
    alignas(64) mutable SpinThenSleepMutex endpointMutex;
    // The two queues' lengths, written under endpointMutex after every change
    // and read without it.
    std::atomic<size_t> highFreqWaiting{0};
    std::atomic<size_t> lowFreqWaiting{0};
    MessageQueue highFreqQueue TAMBERLINE_GUARDED_BY(endpointMutex);
    // Raised only under endpointMutex; read from anywhere.
    std::atomic<uint64_t> totalPulled{0};

    alignas(64) std::shared_ptr<spdlog::logger> logger;
    std::string instanceId;

    // State below is protected by endpointMutex.
    std::deque<Message> lowFreqQueue TAMBERLINE_GUARDED_BY(endpointMutex);
    std::vector<Subscription> highFreqSubscriptions TAMBERLINE_GUARDED_BY(endpointMutex);
    std::vector<Subscription> lowFreqSubscriptions TAMBERLINE_GUARDED_BY(endpointMutex);

    std::atomic<uint64_t> totalDropped{0};
    // Drop reports, protected by endpointMutex: at most one pair of lines a
    // second, the second line counting every drop since the last pair, so a
    // flood is counted in full but logged modestly.
    details::LogThrottle dropLines TAMBERLINE_GUARDED_BY(endpointMutex);
    uint64_t unreportedDrops TAMBERLINE_GUARDED_BY(endpointMutex) = 0;
    // A consumer's previous batch, freed by deliveries (pullMessagesInto);
    // protected by endpointMutex. The flag mirrors "not empty", written under the
    // lock and read without it by a consumer deciding before it locks.
    std::vector<Message> returnedMessages TAMBERLINE_GUARDED_BY(endpointMutex);
    std::atomic<bool> returnedWaiting{false};

    // Waiting owners, protected by endpointMutex. The count is written under the
    // lock and read under it by deliveries, so a relaxed load suffices there.
    // The generation and the closing flag are also read without the lock by a
    // waiter that spins before it parks.
    std::condition_variable_any messagesArrived;
    std::atomic<int32_t> waitingThreads{0};
    std::atomic<uint64_t> wakeGeneration{0};
    std::atomic<bool> closing{false};

    // Rate measurement and limit, protected by endpointMutex.
    mutable TimePoint lastHealthCheck TAMBERLINE_GUARDED_BY(endpointMutex);
    mutable float averageProcessingRate TAMBERLINE_GUARDED_BY(endpointMutex) = 0.0f;
    size_t maxQueueSize TAMBERLINE_GUARDED_BY(endpointMutex) = 10000;
    mutable uint64_t lastPulledCount TAMBERLINE_GUARDED_BY(endpointMutex) = 0;

    // Raised by the owner's publishes, on a line that deliveries from other
    // threads do not read.
    alignas(64) std::atomic<uint64_t> totalPublished{0};
};

// Builds an endpoint and its shared-ownership block in one allocation.
TAMBERLINE_API std::shared_ptr<IntraIO> createIntraIOInstance(const std::string& instanceId);

}  // namespace tamberline
