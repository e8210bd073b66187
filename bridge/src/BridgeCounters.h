// The bridge's counters and the refusals that feed them: every message it drops
// is counted under its reason and as an error, and logged on a throttled line
// per kind. Thread-safe; the statistics are read while every part counts.
// Internal to the bridge library.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include "BridgeSupport.h"

namespace tamberline::nats_bridge {

// Adds without wrapping: a counter that reaches 2^64 - 1 stays there.
void addSaturating(std::atomic<uint64_t>& counter, uint64_t amount);
uint64_t saturatingSum(uint64_t a, uint64_t b);

// What waits inside the bridge when the statistics are taken.
struct Backlog {
    size_t queued = 0;  // the export queue
    size_t queuedBytes = 0;
    size_t importQueued = 0;
    size_t trackedTopicBytes = 0;  // the sequence records
};

class BridgeCounters {
  public:
    explicit BridgeCounters(spdlog::logger& log) : logger(log) {}
    BridgeCounters(const BridgeCounters&) = delete;
    BridgeCounters& operator=(const BridgeCounters&) = delete;

    // Counts the refusal (and an error) and logs makeText(), throttled.
    template <typename MakeText>
    void refuse(std::atomic<uint64_t>& counter, ThrottledLog& log, const MakeText& makeText) {
        counter.fetch_add(1);
        if (&counter != &errors) {
            errors.fetch_add(1);
        }
        log.warn(logger, makeText);
    }

    // The statistics NatsBridge::getStats reports: "dropped" is the sum of
    // "dropped_by_reason", and a publish the server denied is no longer "sent".
    nlohmann::json stats(const Backlog& backlog) const;

    spdlog::logger& logger;

    std::atomic<uint64_t> sent{0}, received{0}, errors{0}, reconnects{0}, disconnects{0};
    std::atomic<uint64_t> queueFull{0}, oversized{0}, publishFailed{0}, unencodable{0};
    std::atomic<uint64_t> undecodable{0}, invalidUtf8{0}, mismatchedSubject{0}, publishDenied{0};
    std::atomic<uint64_t> tooLarge{0}, importQueueFull{0};
    std::atomic<uint64_t> unsentAtClose{0}, sequenceRestarts{0};
    std::atomic<uint64_t> lostInTransit{0}, slowConsumerEvents{0};
    std::atomic<bool> connected{false};

    ThrottledLog queueLog, oversizeLog, publishLog, decodeLog, lossLog, asyncLog, subjectLog;
    ThrottledLog deniedLog, restartLog, intakeLog;
};

}  // namespace tamberline::nats_bridge
