#include "SequenceTracker.h"

#include "BridgeSupport.h"

namespace tamberline::nats_bridge {

SequenceTracker::Seen SequenceTracker::note(uint64_t originBridge, std::string_view topic,
                                            uint64_t sequence, Stream stream) {
    std::string key(reinterpret_cast<const char*>(&originBridge), sizeof originBridge);
    if (stream == Stream::reply) {
        key += '\0';  // no topic starts with NUL, so no shared stream's key is the same
    }
    key.append(topic);
    Seen seen;
    if (key.size() > maxBytes) {
        return seen;  // a topic this long is not worth a record; its losses go unseen
    }
    details::LockGuard<details::Mutex> lock(mutex);
    auto found = lastSequence.find(key);
    if (found == lastSequence.end()) {
        if (lastSequence.size() >= kMaxTrackedTopics || bytes + key.size() > maxBytes) {
            lastSequence.clear();
            bytes = 0;
        }
        bytes += key.size();
        lastSequence.emplace(std::move(key), sequence);
        return seen;
    }
    // A number at or below the last one, or far beyond it, means the
    // publisher started over (or lies): no loss is counted for it.
    const uint64_t last = found->second;
    seen.restarted = sequence <= last || sequence - last - 1 > maxGap;
    seen.lost = seen.restarted ? 0 : sequence - last - 1;
    found->second = sequence;
    return seen;
}

size_t SequenceTracker::trackedBytes() const {
    details::LockGuard<details::Mutex> lock(mutex);
    return bytes;
}

}  // namespace tamberline::nats_bridge
