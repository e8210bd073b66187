#include "BridgeCounters.h"

#include <algorithm>
#include <climits>

namespace tamberline::nats_bridge {

void addSaturating(std::atomic<uint64_t>& counter, uint64_t amount) {
    if (amount == 0) {
        return;
    }
    uint64_t now = counter.load(std::memory_order_relaxed);
    while (!counter.compare_exchange_weak(
        now, now > UINT64_MAX - amount ? UINT64_MAX : now + amount, std::memory_order_relaxed)) {
    }
}

uint64_t saturatingSum(uint64_t a, uint64_t b) {
    return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

nlohmann::json BridgeCounters::stats(const Backlog& backlog) const {
    const nlohmann::json byReason = {{"queue_full", queueFull.load()},
                                     {"oversized", oversized.load()},
                                     {"publish_failed", publishFailed.load()},
                                     {"publish_denied", publishDenied.load()},
                                     {"unencodable", unencodable.load()},
                                     {"undecodable", undecodable.load()},
                                     {"too_large", tooLarge.load()},
                                     {"invalid_utf8", invalidUtf8.load()},
                                     {"mismatched_subject", mismatchedSubject.load()},
                                     {"import_queue_full", importQueueFull.load()},
                                     {"unsent_at_close", unsentAtClose.load()},
                                     {"lost_in_transit", lostInTransit.load()}};
    uint64_t dropped = 0;
    for (const nlohmann::json& count : byReason) {
        dropped = saturatingSum(dropped, count.get<uint64_t>());
    }
    const uint64_t handed = sent.load();
    const uint64_t denied = std::min(handed, publishDenied.load());
    return {{"sent", handed - denied},
            {"received", received.load()},
            {"dropped", dropped},
            {"dropped_by_reason", byReason},
            {"errors", errors.load()},
            {"sequence_restarts", sequenceRestarts.load()},
            {"reconnects", reconnects.load()},
            {"disconnects", disconnects.load()},
            {"slow_consumer_events", slowConsumerEvents.load()},
            {"connected", connected.load()},
            {"queued", backlog.queued},
            {"queued_bytes", backlog.queuedBytes},
            {"import_queued", backlog.importQueued},
            {"tracked_topic_bytes", backlog.trackedTopicBytes}};
}

}  // namespace tamberline::nats_bridge
