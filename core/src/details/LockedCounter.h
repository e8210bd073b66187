// Counters that are only ever raised while one particular mutex is held, and
// read from anywhere: the holder of the lock is the only writer, so a plain
// load and store raise them without the cost of an atomic read-modify-write.
// Internal to the core library.
#pragma once

#include <atomic>
#include <cstdint>

namespace tamberline::details {

// Adds `amount` to `counter`; the caller holds the mutex that every writer of
// `counter` holds.
inline void raiseUnderLock(std::atomic<uint64_t>& counter, uint64_t amount = 1) {
    counter.store(counter.load(std::memory_order_relaxed) + amount, std::memory_order_release);
}

}  // namespace tamberline::details
