#include "tamberline/IntraIO.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <iterator>
#include <new>
#include <set>
#include <stdexcept>
#include <thread>
#include <utility>

#include "details/BusLogger.h"
#include "details/LockedCounter.h"
#include "details/LogText.h"
#include "tamberline/IntraIOManager.h"
#include "tamberline/JsonDepth.h"

namespace tamberline {
namespace {

using details::clip;

IntraIO::TimePoint systemNow() {
    return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

uint64_t millisSinceEpoch(IntraIO::TimePoint t) {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count());
}

// Size of the compact JSON text, for log lines only. Invalid UTF-8 is counted as
// replacement characters instead of throwing, and running out of memory reports 0:
// a log line never costs a message.
size_t compactSize(const nlohmann::json& data) noexcept {
    try {
        return data.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).size();
    } catch (...) {
        return 0;
    }
}

// The router, or a clear error once it has been torn down at process exit (an
// endpoint used from a later static destructor would reach freed memory).
IntraIOManager& liveRouter() {
    if (IntraIOManager::hasBeenDestroyed()) {
        throw std::runtime_error(
            "IntraIO: the message router has already been destroyed at process exit");
    }
    return IntraIOManager::getInstance();
}

// How long a waiter spins (pausing, then yielding the core) before it parks. A
// request and its reply between two threads take from one to several
// microseconds, more when the threads sit far apart on the chip; a wait that
// parks before the reply comes costs two wake-ups of a sleeping core, tens of
// microseconds each on a virtual machine. A five-microsecond spin missed often
// enough there to make round trips ten times slower; fifty did not.
constexpr std::chrono::microseconds kSpinBeforeParking{50};

inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

int64_t nanosecondsOf(const timespec& t) {
    return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// How far the coarse wall clock may trail the precise one: two of its ticks,
// plus a millisecond for the float rounding of the rate window's test.
int64_t coarseClockSlack() {
    static const int64_t slack = [] {
        timespec resolution{};
        if (clock_getres(CLOCK_REALTIME_COARSE, &resolution) != 0) {
            return int64_t{1000000000};
        }
        return 2 * nanosecondsOf(resolution) + 1000000;
    }();
    return slack;
}

}  // namespace

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) &&
                  std::atomic<uint32_t>::is_always_lock_free,
              "the futex waits on the atomic's own word");

// Spins while the lock is taken, up to a few microseconds of pauses, then
// marks it as having sleepers and sleeps until an unlock wakes one. A waiter
// woken keeps the mark when it takes the lock, since others may still sleep.
void IntraIO::SpinThenSleepMutex::lockContended() noexcept {
    constexpr int kSpinRounds = 256;
    for (int round = 0; round < kSpinRounds; ++round) {
        if (state_.load(std::memory_order_relaxed) == kFree) {
            uint32_t expected = kFree;
            if (state_.compare_exchange_weak(expected, kLocked, std::memory_order_acquire,
                                             std::memory_order_relaxed)) {
                return;
            }
        }
        cpuRelax();
    }
    while (state_.exchange(kSleepers, std::memory_order_acquire) != kFree) {
        // Returns at once when the state is no longer kSleepers; EINTR and
        // EAGAIN only send the loop round again.
        syscall(SYS_futex, reinterpret_cast<uint32_t*>(&state_), FUTEX_WAIT_PRIVATE, kSleepers,
                nullptr, nullptr, 0);
    }
}

void IntraIO::SpinThenSleepMutex::wakeOne() noexcept {
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&state_), FUTEX_WAKE_PRIVATE, 1, nullptr,
            nullptr, 0);
}

Message IntraIO::MessageQueue::take() {
    Message message = std::move(items_[head_]);
    advance();
    return message;
}

// Compacting once at least half the array has been taken moves each message at
// most once more, so taking the front stays constant time on average.
void IntraIO::MessageQueue::advance() {
    constexpr size_t kCompactFrom = 256;
    ++head_;
    if (head_ == items_.size()) {
        clear();
    } else if (head_ >= kCompactFrom && 2 * head_ >= items_.size()) {
        items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(head_));
        head_ = 0;
    }
}

void IntraIO::MessageQueue::clear() {
    items_.clear();
    head_ = 0;
}

void IntraIO::MessageQueue::swapAll(std::vector<Message>& batch) {
    if (head_ > 0) {
        items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(head_));
        head_ = 0;
    }
    items_.swap(batch);
}

std::shared_ptr<IntraIO> createIntraIOInstance(const std::string& instanceId) {
    return std::make_shared<IntraIO>(instanceId);
}

IntraIO::IntraIO(const std::string& id)
    : logger(details::buildBusLogger("IntraIO[" + id + "]", details::LogFile::Endpoints)),
      instanceId(id),
      lastHealthCheck(systemNow()) {
    logIOStart();
    lastHealthCheck = systemNow();
}

IntraIO::~IntraIO() {
    releaseWaiters();
    logger->info("🌐 IntraIO[{}] destructor called", clip(instanceId));
    try {
        if (!IntraIOManager::hasBeenDestroyed()) {
            IntraIOManager::getInstance().removeInstance(instanceId);
        }
    } catch (const std::exception& e) {
        logger->warn("⚠️ Failed to unregister from manager: {}", clip(e.what()));
    }
    try {
        const nlohmann::json metrics = getDetailedMetrics();
        logger->info("📊 Final IntraIO[{}] metrics:", clip(instanceId));
        logger->info("   Total published: {}", metrics["total_published"].get<uint64_t>());
        logger->info("   Total pulled: {}", metrics["total_pulled"].get<uint64_t>());
        logger->info("   Total dropped: {}", metrics["total_dropped"].get<uint64_t>());
        logger->info("   Final queue size: {}", metrics["queue_size"].get<uint64_t>());
    } catch (const std::exception&) {
        // Teardown never throws; the metrics are only a courtesy.
    }
    logger->trace("🏗️ IntraIO[{}] destroyed", clip(instanceId));
    // Last: until here the id, and the logger's lines, are this endpoint's alone.
    details::releaseBusLogger(logger);
}

// ---------------------------------------------------------------- subscriptions

TopicPattern IntraIO::compileTopicPattern(const std::string& topicPattern) const {
    TopicPattern compiled(topicPattern);
    logger->trace("🔍 Compiled pattern '{}' -> '{}'", clip(topicPattern),
                  clip(compiled.expression()));
    return compiled;
}

IntraIO::Subscription IntraIO::makeSubscription(const std::string& topicPattern,
                                                const SubscriptionConfig& config) const {
    return Subscription{
        compileTopicPattern(topicPattern), topicPattern, config, systemNow(), {}, {}};
}

void IntraIO::subscribe(const std::string& topicPattern, const SubscriptionConfig& config) {
    addSubscription(topicPattern, config, false);
}

void IntraIO::subscribeLowFreq(const std::string& topicPattern, const SubscriptionConfig& config) {
    addSubscription(topicPattern, config, true);
}

void IntraIO::addSubscription(const std::string& topicPattern, const SubscriptionConfig& config,
                              bool isLowFreq) {
    logSubscription(topicPattern, isLowFreq);
    try {
        IntraIOManager& router = liveRouter();
        warnIfUnregistered(router);
        router.registerSubscription(instanceId, topicPattern, isLowFreq);
        Subscription subscription = makeSubscription(topicPattern, config);
        {
            Lock lock(endpointMutex);
            (isLowFreq ? lowFreqSubscriptions : highFreqSubscriptions)
                .push_back(std::move(subscription));
        }
        if (isLowFreq) {
            logger->info("✅ Low-frequency subscription added: '{}' (interval: {}ms)",
                         clip(topicPattern), config.interval);
            logger->debug("🔧 LowFreq config: replaceable={}, batchSize={}, interval={}ms",
                          config.replaceable, config.batchSize, config.interval);
        } else {
            logger->info("✅ High-frequency subscription added: '{}'", clip(topicPattern));
            logger->debug("🔧 Subscription config: replaceable={}, compress={}", config.replaceable,
                          config.compress);
        }
    } catch (const std::exception& e) {
        if (isLowFreq) {
            logger->error("❌ Error creating low-freq subscription for pattern '{}': {}",
                          clip(topicPattern), clip(e.what()));
        } else {
            logger->error("❌ Error creating subscription for pattern '{}': {}", clip(topicPattern),
                          clip(e.what()));
        }
        throw;
    }
}

// Subscribing is where a directly built endpoint would first expect to hear
// something, and the only place the check costs nothing that matters: publish
// never pays for it.
void IntraIO::warnIfUnregistered(const IntraIOManager& router) const {
    if (!router.isRegistered(instanceId, this)) {
        logger->warn(
            "⚠️ IntraIO[{}] is not registered with the router: its subscriptions reach nobody, "
            "nothing published is delivered to it (build it with "
            "IntraIOManager::createInstance or IOFactory::create)",
            clip(instanceId));
    }
}

size_t IntraIO::getSubscriptionCount() const {
    Lock lock(endpointMutex);
    return highFreqSubscriptions.size() + lowFreqSubscriptions.size();
}

void IntraIO::clearAllSubscriptions() {
    Lock lock(endpointMutex);
    const size_t removed = highFreqSubscriptions.size() + lowFreqSubscriptions.size();
    highFreqSubscriptions.clear();
    lowFreqSubscriptions.clear();
    logger->info("🧹 Cleared all subscriptions: {} subscriptions removed", removed);
}

bool IntraIO::matchesPattern(const std::string& topic, const TopicPattern& expression) const {
    return expression.matches(topic);
}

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
        for (size_t i = 0; i < count_; ++i) {
            slots_[i].message.~Message();
        }
    }
    Released(const Released&) = delete;
    Released& operator=(const Released&) = delete;
    bool full() const { return count_ == kSlots; }
    void take(Message&& message) {
        new (&slots_[count_].message) Message(std::move(message));
        ++count_;
    }

  private:
    static constexpr size_t kSlots = 2;
    union Slot {
        Slot() noexcept {}
        ~Slot() {}
        Message message;
    };
    Slot slots_[kSlots];
    size_t count_ = 0;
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

void IntraIO::publishQueueLengths() {
    if (storeQueueLengths(highFreqQueue.size(), lowFreqQueue.size())) {
        messagesArrived.notify_all();
    }
}

bool IntraIO::storeQueueLengths(size_t high, size_t low) {
    // Release: a reader that sees a count sees the queue it counts once it locks.
    highFreqWaiting.store(high, std::memory_order_release);
    lowFreqWaiting.store(low, std::memory_order_release);
    return high + low > 0 && waitingThreads.load(std::memory_order_relaxed) > 0;
}

// ---------------------------------------------------------------------- waiting

int32_t IntraIO::waitForMessages(std::chrono::milliseconds timeout) {
    const int32_t waiting = hasMessages();
    if (waiting > 0 || timeout.count() <= 0) {
        return waiting;
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    details::UniqueLock<SpinThenSleepMutex> lock(endpointMutex);
    const uint64_t generation = wakeGeneration.load(std::memory_order_relaxed);
    // Counted before spinning, so that the destructor waits for a spinner too.
    waitingThreads.fetch_add(1, std::memory_order_relaxed);
    const auto released = [&]() TAMBERLINE_REQUIRES(endpointMutex) {
        return closing.load(std::memory_order_relaxed) ||
               wakeGeneration.load(std::memory_order_relaxed) != generation || queuedCount() > 0;
    };
    if (!released()) {
        lock.unlock();
        spinBriefly(generation, deadline);
        lock.lock();
        messagesArrived.wait_until(lock, deadline, released);
    }
    waitingThreads.fetch_sub(1, std::memory_order_relaxed);
    if (closing.load(std::memory_order_relaxed)) {
        // The destructor waits for the last waiter to leave.
        messagesArrived.notify_all();
        return 0;
    }
    return static_cast<int32_t>(queuedCount());
}

// Reads only atomics; whatever it sees is checked again under the lock. The
// first rounds only pause the core; the later ones yield it, in case the
// thread that will deliver is waiting for this very core.
void IntraIO::spinBriefly(uint64_t generation,
                          std::chrono::steady_clock::time_point deadline) const {
    constexpr uint32_t kPausingRounds = 16;
    const auto until = std::min(deadline, std::chrono::steady_clock::now() + kSpinBeforeParking);
    for (uint32_t round = 1;; ++round) {
        if (highFreqWaiting.load(std::memory_order_relaxed) +
                    lowFreqWaiting.load(std::memory_order_relaxed) >
                0 ||
            wakeGeneration.load(std::memory_order_relaxed) != generation ||
            closing.load(std::memory_order_relaxed)) {
            return;
        }
        if (round < kPausingRounds) {
            cpuRelax();
            continue;
        }
        if (std::chrono::steady_clock::now() >= until) {
            return;
        }
        std::this_thread::yield();
    }
}

void IntraIO::wake() {
    Lock lock(endpointMutex);
    wakeGeneration.fetch_add(1, std::memory_order_relaxed);
    messagesArrived.notify_all();
}

void IntraIO::releaseWaiters() {
    details::UniqueLock<SpinThenSleepMutex> lock(endpointMutex);
    closing.store(true, std::memory_order_relaxed);
    messagesArrived.notify_all();
    messagesArrived.wait(lock, [&] { return waitingThreads.load(std::memory_order_relaxed) == 0; });
}

// ---------------------------------------------------------------------- pulling

Message IntraIO::takeNext(const details::LogGate& log) {
    const bool lines = log.on(spdlog::level::trace);
    const bool high = !highFreqQueue.empty();
    if (lines) {
        if (high) {
            logger->trace("📥 Pulled high-frequency message from topic: '{}'",
                          clip(highFreqQueue.front().topic));
        } else {
            logger->trace("📥 Pulled low-frequency message from topic: '{}'",
                          clip(lowFreqQueue.front().topic));
        }
    }
    Message message = high ? highFreqQueue.take() : std::move(lowFreqQueue.front());
    if (!high) {
        lowFreqQueue.pop_front();
    }
    details::raiseUnderLock(totalPulled);
    if (lines) {
        logPull(message);
    }
    return message;
}

void IntraIO::afterPulls() {
    publishQueueLengths();
    if (rateWindowMayHaveEnded()) {
        updateHealthMetrics();
    }
}

Message IntraIO::pullMessage() {
    const details::LogGate log(*logger);
    Lock lock(endpointMutex);
    if (highFreqQueue.empty() && lowFreqQueue.empty()) {
        logger->error("❌ No messages available to pull");
        throw std::runtime_error("No messages available in IntraIO");
    }
    Message message = takeNext(log);
    afterPulls();
    return message;
}

std::vector<Message> IntraIO::pullMessages(size_t maxCount) {
    std::vector<Message> messages;
    const size_t waiting = highFreqWaiting.load(std::memory_order_acquire);
    if (maxCount == 0 || waiting + lowFreqWaiting.load(std::memory_order_acquire) == 0) {
        return messages;
    }
    // Allocated before locking: the batch takes the queue's array, and this
    // one becomes the queue's, so the lock is held for a constant time however
    // long the batch.
    messages.reserve(std::max<size_t>(waiting, 16));
    pullMessagesInto(messages, maxCount);
    return messages;
}

size_t IntraIO::pullMessagesInto(std::vector<Message>& batch, size_t maxCount) {
    // While the last batch handed back is still being released, this one's
    // payloads are freed here, not under the lock.
    if (returnedWaiting.load(std::memory_order_relaxed)) {
        batch.clear();
    }
    const bool waiting = maxCount > 0 && hasMessagesQuietly() > 0;
    if (!waiting && batch.empty()) {
        return 0;
    }
    const details::LogGate log(*logger);
    std::vector<Message> leftover;  // freed after unlocking; see handBack
    Lock lock(endpointMutex);
    handBack(batch, leftover);
    const size_t count = waiting ? std::min(maxCount, queuedCount()) : 0;
    if (count > 0) {
        takeBatch(batch, count, log);
        afterPulls();
    }
    return count;
}

// Publishing threads allocated these payloads; freed on one of them, their
// memory goes back to that thread's own cache of free blocks, where its next
// copies find it, instead of reaching it later through the allocator's shared
// lists, a cache miss for every block. A flow of batches between two threads
// runs much faster so.
void IntraIO::handBack(std::vector<Message>& batch, std::vector<Message>& leftover) {
    if (batch.empty()) {
        return;
    }
    if (returnedMessages.empty()) {
        // The array that comes back empty serves the next batch, so none is allocated.
        returnedMessages.swap(batch);
        returnedWaiting.store(true, std::memory_order_relaxed);
    } else {
        // Another consumer of this endpoint handed a batch back meanwhile.
        leftover.swap(batch);
    }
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

void IntraIO::takeBatch(std::vector<Message>& batch, size_t count, const details::LogGate& log) {
    if (count == highFreqQueue.size() && !log.on(spdlog::level::trace)) {
        highFreqQueue.swapAll(batch);
        details::raiseUnderLock(totalPulled, count);
        return;
    }
    batch.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        batch.push_back(takeNext(log));
    }
}

size_t IntraIO::hasMessagesQuietly() const {
    return highFreqWaiting.load(std::memory_order_acquire) +
           lowFreqWaiting.load(std::memory_order_acquire);
}

int32_t IntraIO::hasMessages() const {
    const size_t high = highFreqWaiting.load(std::memory_order_acquire);
    const size_t low = lowFreqWaiting.load(std::memory_order_acquire);
    const size_t total = high + low;
    if (details::LogGate(*logger).on(spdlog::level::trace)) {
        logger->trace("🔍 Messages available: {} (high-freq: {}, low-freq: {})", total, high, low);
    }
    return static_cast<int32_t>(total);
}

void IntraIO::setMaxQueueSize(size_t maxSize) {
    Lock lock(endpointMutex);
    logger->info("🔧 Setting max queue size: {} -> {}", maxQueueSize, maxSize);
    maxQueueSize = maxSize;
}

size_t IntraIO::getMaxQueueSize() const {
    Lock lock(endpointMutex);
    return maxQueueSize;
}

void IntraIO::clearAllMessages() {
    Lock lock(endpointMutex);
    const size_t removed = queuedCount();
    highFreqQueue.clear();
    lowFreqQueue.clear();
    publishQueueLengths();
    logger->info("🧹 Cleared all messages: {} messages removed", removed);
}

IOType IntraIO::getType() const {
    logger->trace("🏷️ IO type requested: INTRA");
    return INTRA;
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

// ---------------------------------------------------------------- diagnostics

void IntraIO::logIOStart() {
    size_t limit = 0;
    {
        Lock lock(endpointMutex);
        limit = maxQueueSize;
    }
    logger->info("==============");
    logger->info("🌐 INTRA-PROCESS IO INITIALIZED");
    logger->info("==============");
    logger->info("🎯 Transport Type: INTRA (Same-process)");
    logger->info("🔧 Features: Direct function calls, zero latency");
    logger->info("📊 Performance: ~10-50ns publish, thread-safe");
    logger->info("🔧 Max queue size: {}", limit);
    logger->trace("🏗️ IntraIO object created at: {}", fmt::ptr(this));
}

bool IntraIO::rateWindowMayHaveEnded() const {
    timespec coarse{};
    if (clock_gettime(CLOCK_REALTIME_COARSE, &coarse) != 0) {
        return true;
    }
    // The coarse clock never runs ahead of the precise one and trails it by
    // less than the slack, so "not yet" here is "not yet" on the precise clock.
    return nanosecondsOf(coarse) + coarseClockSlack() >=
           lastHealthCheck.time_since_epoch().count() + 1000000000;
}

void IntraIO::updateHealthMetrics() const {
    const TimePoint now = systemNow();
    const float elapsed = static_cast<float>((now - lastHealthCheck).count()) / 1000000000.0f;
    if (elapsed < 1.0f) {
        return;
    }
    const uint64_t pulled = totalPulled.load();
    const float rate = static_cast<float>(pulled - lastPulledCount) / elapsed;
    lastHealthCheck = now;
    lastPulledCount = pulled;
    averageProcessingRate = rate;
    logger->trace("📊 Health metrics updated: rate={:.1f}msg/s", rate);
}

IOHealth IntraIO::getHealth() const {
    Lock lock(endpointMutex);
    updateHealthMetrics();
    IOHealth health;
    const size_t queued = queuedCount();
    health.queueSize = static_cast<int32_t>(queued);
    health.maxQueueSize = static_cast<int32_t>(maxQueueSize);
    health.dropping = queued >= maxQueueSize;
    health.averageProcessingRate = averageProcessingRate;
    health.droppedMessageCount = static_cast<int32_t>(totalDropped.load());
    logger->trace("🏥 Health check: queue={}/{}, dropping={}, rate={:.1f}msg/s", health.queueSize,
                  health.maxQueueSize, health.dropping, health.averageProcessingRate);
    return health;
}

nlohmann::json IntraIO::getDetailedMetrics() const {
    Lock lock(endpointMutex);
    nlohmann::json metrics = {
        {"io_type", "intra"},
        {"queue_size", queuedCount()},
        {"high_freq_queue_size", highFreqQueue.size()},
        {"low_freq_queue_size", lowFreqQueue.size()},
        {"max_queue_size", maxQueueSize},
        {"total_published", totalPublished.load()},
        {"total_pulled", totalPulled.load()},
        {"total_dropped", totalDropped.load()},
        {"high_freq_subscriptions", highFreqSubscriptions.size()},
        {"low_freq_subscriptions", lowFreqSubscriptions.size()},
        {"average_processing_rate", static_cast<double>(averageProcessingRate)},
    };
    if (logger->should_log(spdlog::level::trace)) {
        logger->trace("📊 Detailed metrics: {}", metrics.dump());
    }
    return metrics;
}

std::vector<std::string> IntraIO::getActiveTopics() const {
    Lock lock(endpointMutex);
    std::set<std::string> topics;
    for (const Message& message : highFreqQueue) {
        topics.insert(message.topic);
    }
    for (const Message& message : lowFreqQueue) {
        topics.insert(message.topic);
    }
    return {topics.begin(), topics.end()};
}

void IntraIO::setLogLevel(spdlog::level::level_enum level) {
    logger->info("🔧 Setting log level to: {}", spdlog::level::to_string_view(level));
    logger->set_level(level);
}

void IntraIO::simulateHighLoad(int32_t count, const std::string& topicPrefix) {
    logger->info("🧪 Simulating high load: {} messages with prefix '{}'", count,
                 clip(topicPrefix));
    for (int32_t i = 0; i < count; ++i) {
        const auto nowMs = static_cast<int64_t>(millisSinceEpoch(systemNow()));
        nlohmann::json data = {
            {"payload", "test_data_" + std::to_string(i)}, {"test_id", i}, {"timestamp", nowMs}};
        publish(topicPrefix + ":" + std::to_string(i), data);
    }
    logger->info("✅ High load simulation completed");
}

void IntraIO::logPublish(const std::string& topic, const nlohmann::json& data) const {
    if (logger->should_log(spdlog::level::trace)) {
        logger->trace("📡 Publishing to topic '{}', data size: {} bytes", clip(topic),
                      compactSize(data));
    }
}

void IntraIO::logPull(const Message& message) const {
    if (logger->should_log(spdlog::level::trace)) {
        logger->trace("📥 Message pulled: topic '{}', timestamp {}, data size {} bytes",
                      clip(message.topic), message.timestamp, compactSize(message.data));
    }
}

void IntraIO::logSubscription(const std::string& topicPattern, bool isLowFreq) const {
    logger->debug("📨 {} subscription request: pattern '{}'",
                  isLowFreq ? "Low-frequency" : "High-frequency", clip(topicPattern));
}

}  // namespace tamberline
