// What an endpoint says about itself: its start banner, health, metrics and
// per-message trace lines.
#include <ctime>
#include <set>

#include "details/EndpointSupport.h"
#include "details/LogText.h"
#include "tamberline/IntraIO.h"

namespace tamberline {
namespace {

using details::clip;
using details::compactSize;
using details::millisSinceEpoch;
using details::systemNow;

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
