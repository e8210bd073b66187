// Publishing through the router, and delivering into an endpoint's queues:
// the high-frequency queue at once, the low-frequency batches at their interval.
#include <new>
#include <stdexcept>
#include <utility>

#include "details/EndpointSupport.h"
#include "details/LockedCounter.h"
#include "details/LogText.h"
#include "tamberline/IntraIO.h"
#include "tamberline/IntraIOManager.h"
#include "tamberline/JsonDepth.h"

namespace tamberline {
namespace {

using details::clip;
using details::compactSize;
using details::liveRouter;
using details::millisSinceEpoch;
using details::systemNow;

}  // namespace

// ------------------------------------------------------------ publish / deliver

void IntraIO::publish(const std::string& topic, const nlohmann::json& data) {
    send(topic, data);
}

void IntraIO::publish(const std::string& topic, nlohmann::json&& data) {
    send(topic, std::move(data));
}

template <typename Payload>
void IntraIO::send(const std::string& topic, Payload&& data) {
    const details::LogGate log(*logger);
    try {
        // First of all: copying, serialising or even destroying a deeper value
        // recurses once per level and could overflow the stack.
        requireJsonDepthWithinLimit(data, "Payload");
        IntraIOManager& router = liveRouter();
        const bool lines = log.on(spdlog::level::trace);
        if (lines) {
            logPublish(topic, data);
        }
        totalPublished.fetch_add(1);
        router.routeMessage(instanceId, topic, std::forward<Payload>(data));
        if (lines) {
            logger->trace("📤 Message routed through manager: '{}'", clip(topic));
        }
    } catch (const std::exception& e) {
        logger->error("❌ Error publishing message to topic '{}': {}", clip(topic), clip(e.what()));
        throw;
    }
}

void IntraIO::deliverMessage(const std::string& topic, const nlohmann::json& data, bool isLowFreq) {
    deliverMessageAt(topic, data, isLowFreq, millisSinceEpoch(systemNow()));
}

void IntraIO::deliverMessageAt(const std::string& topic, const nlohmann::json& data, bool isLowFreq,
                               uint64_t timestamp) {
    deliver(topic, data, isLowFreq, timestamp, nullptr);
}

void IntraIO::deliverRouted(const std::string& topic, const nlohmann::json& data, bool isLowFreq,
                            uint64_t timestamp, const std::string& routePattern) {
    deliver(topic, data, isLowFreq, timestamp, &routePattern);
}

void IntraIO::deliverFrom(const std::string& /*sourceId*/, const std::string& topic,
                          const nlohmann::json& data, bool isLowFreq, uint64_t timestamp,
                          const std::string& routePattern) {
    deliver(topic, data, isLowFreq, timestamp, &routePattern);
}

void IntraIO::deliverRoutedMove(const std::string& /*sourceId*/, const std::string& topic,
                                nlohmann::json&& data, bool isLowFreq, uint64_t timestamp,
                                const std::string& routePattern) {
    deliver(topic, std::move(data), isLowFreq, timestamp, &routePattern);
}

// Messages a delivery takes from the handed-back batch, freed once it has
// let go of the lock. Room for them, not messages: building and destroying
// an empty one costs a delivery one store and one test.
class IntraIO::Released {
  public:
    Released() noexcept {}
    ~Released() {
        for (size_t i = 0; i < heldCount; ++i) {
            slots[i].message.~Message();
        }
    }
    Released(const Released&) = delete;
    Released& operator=(const Released&) = delete;
    bool full() const { return heldCount == kSlots; }
    void take(Message&& message) {
        new (&slots[heldCount].message) Message(std::move(message));
        ++heldCount;
    }

  private:
    static constexpr size_t kSlots = 2;
    union Slot {
        Slot() noexcept {}
        ~Slot() {}
        Message message;
    };
    Slot slots[kSlots];
    size_t heldCount = 0;
};

template <typename Payload>
void IntraIO::deliver(const std::string& topic, Payload&& data, bool isLowFreq, uint64_t timestamp,
                      const std::string* routePattern) {
    const details::LogGate log(*logger);
    try {
        // Built before the lock: the copy is most of a delivery's work, and an
        // owner polling on another thread must not wait for it.
        Message message{topic, std::forward<Payload>(data), timestamp};
        bool wakeWaiters = false;
        // Declared before the lock, so that what they take is freed after it.
        Released released;
        {
            Lock lock(endpointMutex);
            if (isLowFreq) {
                acceptLowFreq(std::move(message), log);
            } else {
                acceptHighFreq(std::move(message), log, routePattern);
            }
            wakeWaiters = settleQueues(log);
            if (!returnedMessages.empty()) {
                takeReturned(released);
            }
        }
        // After unlocking, so that a woken owner does not go straight back to
        // sleep on this lock. A waiter checks under the lock before it parks and
        // parks before it lets go of it, so the wake-up cannot be missed.
        if (wakeWaiters) {
            messagesArrived.notify_all();
        }
    } catch (const std::exception& e) {
        logger->error("❌ Error delivering message to topic '{}': {}", clip(topic), clip(e.what()));
        throw;
    }
}

// A high-frequency message goes to the queue once any subscription matches,
// whichever it is; a subscription with the route's own pattern matches for sure,
// and comparing pattern texts costs less than matching. With the per-test lines
// on, every test is made and written as usual.
void IntraIO::acceptHighFreq(Message&& message, const details::LogGate& log,
                             const std::string* routePattern) {
    const bool lines = log.on(spdlog::level::info);
    if (!lines && routePattern != nullptr && hasHighFreqSubscription(*routePattern)) {
        highFreqQueue.push_back(std::move(message));
        return;
    }
    const std::string& topic = message.topic;
    if (lines) {
        logger->info("🔍 deliverMessage: looking for high-freq subscriptions for '{}', have {} subs",
                     clip(topic), highFreqSubscriptions.size());
    }
    for (const Subscription& subscription : highFreqSubscriptions) {
        if (lines) {
            logger->info("🔍 deliverMessage: testing pattern '{}' vs topic '{}'",
                         clip(subscription.originalPattern), clip(topic));
        }
        if (matchesPattern(topic, subscription.pattern)) {
            highFreqQueue.push_back(std::move(message));
            if (lines) {
                logger->info("📨 High-freq message delivered to queue: '{}'",
                             clip(highFreqQueue.back().topic));
            }
            return;
        }
        if (lines) {
            logger->info("❌ Pattern '{}' did not match topic '{}'",
                         clip(subscription.originalPattern), clip(topic));
        }
    }
}

bool IntraIO::hasHighFreqSubscription(const std::string& pattern) const {
    for (const Subscription& subscription : highFreqSubscriptions) {
        if (subscription.originalPattern == pattern) {
            return true;
        }
    }
    return false;
}

void IntraIO::acceptLowFreq(Message&& message, const details::LogGate& log) {
    const bool lines = log.on(spdlog::level::trace);
    for (Subscription& subscription : lowFreqSubscriptions) {
        if (!matchesPattern(message.topic, subscription.pattern)) {
            continue;
        }
        if (subscription.config.replaceable) {
            std::string key = message.topic;
            const auto stored =
                subscription.batchedMessages.insert_or_assign(std::move(key), std::move(message));
            if (lines) {
                logger->trace("🔄 Low-freq replaceable message delivered: '{}'",
                              clip(stored.first->first));
            }
        } else {
            subscription.accumulatedMessages.push_back(std::move(message));
            if (lines) {
                logger->trace("📚 Low-freq message accumulated: '{}'",
                              clip(subscription.accumulatedMessages.back().topic));
            }
        }
        return;
    }
}

// Each queue's length is read once here: a delivery that drops nothing pays
// for no other count.
bool IntraIO::settleQueues(const details::LogGate& log) {
    size_t high = highFreqQueue.size();
    const size_t low = lowFreqQueue.size();
    if (high + low >= maxQueueSize) {
        dropOldest(high + low, log);
        high = highFreqQueue.size();
    }
    return storeQueueLengths(high, low);
}

void IntraIO::dropOldest(size_t total, const details::LogGate& log) {
    // The throttle's own count of held-back reports is not used: the second line
    // counts the dropped messages themselves.
    uint64_t heldBackReports = 0;
    const bool lines = log.on(spdlog::level::warn) &&
                       dropLines.admit(details::LogThrottle::Clock::now(), heldBackReports);
    if (lines) {
        logger->warn("⚠️ Queue size limit reached: {}/{} - dropping oldest messages", total,
                     maxQueueSize);
    }
    const size_t toDrop = total - maxQueueSize + 1;
    size_t dropped = 0;
    while (dropped < toDrop && !highFreqQueue.empty()) {
        highFreqQueue.pop_front();
        ++dropped;
        details::raiseUnderLock(totalDropped);
    }
    unreportedDrops += dropped;
    if (lines) {
        logger->warn("🗑️ Dropped {} messages to enforce queue limit", unreportedDrops);
        unreportedDrops = 0;
    }
}

bool IntraIO::storeQueueLengths(size_t high, size_t low) {
    // Release: a reader that sees a count sees the queue it counts once it locks.
    highFreqWaiting.store(high, std::memory_order_release);
    lowFreqWaiting.store(low, std::memory_order_release);
    return high + low > 0 && waitingThreads.load(std::memory_order_relaxed) > 0;
}

void IntraIO::takeReturned(Released& released) {
    while (!released.full() && !returnedMessages.empty()) {
        released.take(std::move(returnedMessages.back()));
        returnedMessages.pop_back();
    }
    if (returnedMessages.empty()) {
        returnedWaiting.store(false, std::memory_order_relaxed);
    }
}

bool IntraIO::matchesPattern(const std::string& topic, const TopicPattern& expression) const {
    return expression.matches(topic);
}

// -------------------------------------------------------------- low frequency

void IntraIO::processLowFreqSubscriptions() {
    Lock lock(endpointMutex);
    const TimePoint now = systemNow();
    for (Subscription& subscription : lowFreqSubscriptions) {
        const int64_t elapsed =
            std::chrono::duration_cast<std::chrono::milliseconds>(now - subscription.lastBatch)
                .count();
        if (elapsed >= subscription.config.interval) {
            logger->trace("⏰ Processing low-freq batch for pattern '{}' ({}ms elapsed)",
                          clip(subscription.originalPattern), elapsed);
            flushBatchedMessages(subscription);
            subscription.lastBatch = now;
        }
    }
}

void IntraIO::forceProcessLowFreqBatches() {
    Lock lock(endpointMutex);
    logger->debug("🔧 Force processing all low-frequency batches");
    for (Subscription& subscription : lowFreqSubscriptions) {
        flushBatchedMessages(subscription);
    }
}

void IntraIO::flushBatchedMessages(Subscription& subscription) {
    // Also when a move fails midway: what was moved is waiting and must be seen.
    struct PublishLengths {
        IntraIO& endpoint;
        ~PublishLengths() { endpoint.publishQueueLengths(); }
    } publishLengths{*this};
    const bool traceOn = logger->should_log(spdlog::level::trace);
    size_t count = 0;
    for (auto it = subscription.batchedMessages.begin();
         it != subscription.batchedMessages.end();) {
        if (traceOn) {
            logger->trace("📤 Flushed replaceable message: topic '{}', data size {}",
                          clip(it->second.topic), compactSize(it->second.data));
        }
        lowFreqQueue.push_back(std::move(it->second));
        // Erase as we go so a failure midway never releases a message twice.
        it = subscription.batchedMessages.erase(it);
        ++count;
    }
    auto& accumulated = subscription.accumulatedMessages;
    size_t moved = 0;
    try {
        for (; moved < accumulated.size(); ++moved) {
            Message& message = accumulated[moved];
            if (traceOn) {
                logger->trace("📤 Flushed accumulated message: topic '{}', data size {}",
                              clip(message.topic), compactSize(message.data));
            }
            lowFreqQueue.push_back(std::move(message));
            ++count;
        }
    } catch (...) {
        accumulated.erase(accumulated.begin(), accumulated.begin() + moved);
        throw;
    }
    accumulated.clear();
    if (count > 0) {
        logger->debug("📦 Flushed {} low-freq messages for pattern '{}'", count,
                      clip(subscription.originalPattern));
    }
}

}  // namespace tamberline
