// The endpoint's lock, its queue, and how its owner waits for messages and
// takes them.
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <stdexcept>
#include <thread>
#include <utility>

#include "details/LockedCounter.h"
#include "details/LogText.h"
#include "tamberline/Error.h"
#include "tamberline/IntraIO.h"

namespace tamberline {
namespace {

using details::clip;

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
        if (lockState.load(std::memory_order_relaxed) == kFree) {
            uint32_t expected = kFree;
            if (lockState.compare_exchange_weak(expected, kLocked, std::memory_order_acquire,
                                                std::memory_order_relaxed)) {
                return;
            }
        }
        cpuRelax();
    }
    while (lockState.exchange(kSleepers, std::memory_order_acquire) != kFree) {
        // Returns at once when the state is no longer kSleepers; EINTR and
        // EAGAIN only send the loop round again.
        syscall(SYS_futex, reinterpret_cast<uint32_t*>(&lockState), FUTEX_WAIT_PRIVATE, kSleepers,
                nullptr, nullptr, 0);
    }
}

void IntraIO::SpinThenSleepMutex::wakeOne() noexcept {
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&lockState), FUTEX_WAKE_PRIVATE, 1, nullptr,
            nullptr, 0);
}

Message IntraIO::MessageQueue::take() {
    Message message = std::move(items[head]);
    advance();
    return message;
}

// Compacting once at least half the array has been taken moves each message at
// most once more, so taking the front stays constant time on average.
void IntraIO::MessageQueue::advance() {
    constexpr size_t kCompactFrom = 256;
    ++head;
    if (head == items.size()) {
        clear();
    } else if (head >= kCompactFrom && 2 * head >= items.size()) {
        items.erase(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(head));
        head = 0;
    }
}

void IntraIO::MessageQueue::clear() {
    items.clear();
    head = 0;
}

void IntraIO::MessageQueue::swapAll(std::vector<Message>& batch) {
    if (head > 0) {
        items.erase(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(head));
        head = 0;
    }
    items.swap(batch);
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
        throw RuntimeError("No messages available in IntraIO");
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

void IntraIO::clearAllMessages() {
    Lock lock(endpointMutex);
    const size_t removed = queuedCount();
    highFreqQueue.clear();
    lowFreqQueue.clear();
    publishQueueLengths();
    logger->info("🧹 Cleared all messages: {} messages removed", removed);
}

void IntraIO::publishQueueLengths() {
    if (storeQueueLengths(highFreqQueue.size(), lowFreqQueue.size())) {
        messagesArrived.notify_all();
    }
}

}  // namespace tamberline
