// ImportIntake holds the messages a bridge took from NATS until its import
// thread decodes them: one bounded queue per origin, served in turn. The NATS
// client's delivery thread only hands messages in (cheap, so the client's own
// queue, which drops without regard to sender, rarely fills); the import thread
// takes a batch holding at most one message per origin per round. A flooding
// origin thus fills its own queue, and what it sends beyond is refused here,
// while every other origin's messages still wait at most one round.
//
// An origin is whatever the sender names (a bridge's reply subject, or none):
// a sender that names a new one with every message gets a queue per message
// and is bounded only by the total. Order is kept per origin.
//
// Thread-safe; any number of producers, one consumer. Items left inside when it
// is destroyed are destroyed with it (the owner drains it first when that matters).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "WaitableLock.h"

namespace tamberline::nats_wire {

template <typename Item>
class ImportIntake {
  public:
    // What push did with an item.
    enum class Admission { queued, originFull, intakeFull, closed };

    // Bounds of at least 1: items waiting per origin, and in all.
    ImportIntake(size_t maxPerOrigin, size_t maxTotal)
        : perOrigin(maxPerOrigin < 1 ? 1 : maxPerOrigin), total(maxTotal < 1 ? 1 : maxTotal) {}

    ImportIntake(const ImportIntake&) = delete;
    ImportIntake& operator=(const ImportIntake&) = delete;

    // Queues `item` behind the ones `origin` already has waiting. Returns queued,
    // or why not (the item is then left to the caller, unmoved): its origin's
    // queue is full, all queues together are, or close() was called.
    Admission push(std::string_view origin, Item& item) {
        nats_bridge::WaitableLock lock(mutex);
        if (closed) {
            return Admission::closed;
        }
        Node* node = findOrigin(origin);
        if (node != nullptr && node->second.size() >= perOrigin) {
            return Admission::originFull;
        }
        if (waiting >= total) {
            return Admission::intakeFull;
        }
        if (node == nullptr) {
            node = &*origins.emplace(std::string(origin), std::deque<Item>()).first;
            turns.push_back(node);
        }
        node->second.push_back(std::move(item));
        lastOrigin = node;
        ++waiting;
        if (consumerWaiting) {
            lock.unlock();
            arrived.notify_one();
        }
        return Admission::queued;
    }

    // Waits until items wait or close() was called, then moves up to `max` of
    // them into `batch` (cleared first): the origins in turn, one item each per
    // round. Returns false, with `batch` empty, once closed and drained.
    // `whenIdle` runs, without the lock, once nothing has come for `idleAfter`.
    template <typename WhenIdle>
    bool takeBatch(std::vector<Item>& batch, size_t max, std::chrono::microseconds idleAfter,
                   const WhenIdle& whenIdle) {
        batch.clear();
        const auto ready = [&]() TAMBERLINE_REQUIRES(mutex) { return waiting > 0 || closed; };
        nats_bridge::WaitableLock lock(mutex);
        consumerWaiting = true;
        if (!arrived.wait_for(lock.forWaiting(), idleAfter, ready)) {
            lock.unlock();
            whenIdle();
            lock.lock();
            arrived.wait(lock.forWaiting(), ready);
        }
        consumerWaiting = false;
        while (batch.size() < max && !turns.empty()) {
            Node* node = turns.front();
            turns.pop_front();
            batch.push_back(std::move(node->second.front()));
            node->second.pop_front();
            --waiting;
            if (node->second.empty()) {
                dropOrigin(node);
            } else {
                turns.push_back(node);
            }
        }
        return !batch.empty();
    }

    bool takeBatch(std::vector<Item>& batch, size_t max) {
        return takeBatch(batch, max, std::chrono::microseconds(0), [] {});
    }

    // Refuses further pushes and wakes the consumer, which still takes what waits.
    void close() {
        {
            nats_bridge::WaitableLock lock(mutex);
            closed = true;
        }
        arrived.notify_all();
    }

    // Items waiting now.
    size_t size() const {
        nats_bridge::WaitableLock lock(mutex);
        return waiting;
    }

  private:
    using Origins = std::unordered_map<std::string, std::deque<Item>>;
    using Node = typename Origins::value_type;  // stays put while in the map

    Node* findOrigin(std::string_view origin) TAMBERLINE_REQUIRES(mutex) {
        // A stream from one sender needs no key made per message.
        if (lastOrigin != nullptr && lastOrigin->first == origin) {
            return lastOrigin;
        }
        const auto found = origins.find(std::string(origin));
        return found == origins.end() ? nullptr : &*found;
    }

    void dropOrigin(Node* node) TAMBERLINE_REQUIRES(mutex) {
        if (lastOrigin == node) {
            lastOrigin = nullptr;
        }
        origins.erase(origins.find(node->first));
    }

    const size_t perOrigin;
    const size_t total;
    mutable nats_bridge::WaitableMutex mutex;
    std::condition_variable arrived;
    Origins origins TAMBERLINE_GUARDED_BY(mutex);             // only origins with items waiting
    std::deque<Node*> turns TAMBERLINE_GUARDED_BY(mutex);     // each origin of `origins` once
    Node* lastOrigin TAMBERLINE_GUARDED_BY(mutex) = nullptr;  // the last one pushed to, if any
    size_t waiting TAMBERLINE_GUARDED_BY(mutex) = 0;
    bool consumerWaiting TAMBERLINE_GUARDED_BY(mutex) = false;
    bool closed TAMBERLINE_GUARDED_BY(mutex) = false;
};

}  // namespace tamberline::nats_wire
