// The last sequence number seen per (publishing bridge, stream, topic), which tells
// messages lost in transit from a publisher that started over. Bounded: a
// table beyond its byte or entry bound starts afresh, and a key beyond the
// byte bound is not kept at all. Thread-safe.
// Internal to the bridge library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "tamberline/ThreadAnnotations.h"

namespace tamberline::nats_bridge {

class SequenceTracker {
  public:
    // maxTrackedBytes bounds the keys kept; a jump beyond maxCountedGap is a restart.
    SequenceTracker(size_t maxTrackedBytes, uint64_t maxCountedGap)
        : maxBytes(maxTrackedBytes), maxGap(maxCountedGap) {}

    // A sender numbers a topic's shared stream and its answers to each asker
    // apart, so a receiver of both keeps them apart too.
    enum class Stream { shared, reply };

    struct Seen {
        uint64_t lost = 0;       // numbers skipped since the last message
        bool restarted = false;  // a number at or below the last one, or far beyond it
    };
    Seen note(uint64_t originBridge, std::string_view topic, uint64_t sequence,
              Stream stream = Stream::shared);

    size_t trackedBytes() const;

  private:
    const size_t maxBytes;
    const uint64_t maxGap;
    mutable details::Mutex mutex;
    std::unordered_map<std::string, uint64_t> lastSequence TAMBERLINE_GUARDED_BY(mutex);
    size_t bytes TAMBERLINE_GUARDED_BY(mutex) = 0;
};

}  // namespace tamberline::nats_bridge
