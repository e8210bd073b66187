#include "tamberline/IntraIO.h"

#include <set>
#include <stdexcept>
#include <utility>

#include "details/BusLogger.h"
#include "tamberline/IntraIOManager.h"

namespace tamberline {
namespace {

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

}  // namespace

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
    logger->info("🌐 IntraIO[{}] destructor called", instanceId);
    try {
        if (!IntraIOManager::hasBeenDestroyed()) {
            IntraIOManager::getInstance().removeInstance(instanceId);
        }
    } catch (const std::exception& e) {
        logger->warn("⚠️ Failed to unregister from manager: {}", e.what());
    }
    try {
        const nlohmann::json metrics = getDetailedMetrics();
        logger->info("📊 Final IntraIO[{}] metrics:", instanceId);
        logger->info("   Total published: {}", metrics["total_published"].get<uint64_t>());
        logger->info("   Total pulled: {}", metrics["total_pulled"].get<uint64_t>());
        logger->info("   Total dropped: {}", metrics["total_dropped"].get<uint64_t>());
        logger->info("   Final queue size: {}", metrics["queue_size"].get<uint64_t>());
    } catch (const std::exception&) {
        // Teardown never throws; the metrics are only a courtesy.
    }
    logger->trace("🏗️ IntraIO[{}] destroyed", instanceId);
}

// ---------------------------------------------------------------- subscriptions

TopicPattern IntraIO::compileTopicPattern(const std::string& topicPattern) const {
    TopicPattern compiled(topicPattern);
    logger->trace("🔍 Compiled pattern '{}' -> '{}'", topicPattern, compiled.expression());
    return compiled;
}

IntraIO::Subscription IntraIO::makeSubscription(const std::string& topicPattern,
                                                const SubscriptionConfig& config) const {
    return Subscription{
        compileTopicPattern(topicPattern), topicPattern, config, systemNow(), {}, {}};
}

void IntraIO::subscribe(const std::string& topicPattern, const SubscriptionConfig& config) {
    logSubscription(topicPattern, false);
    try {
        IntraIOManager::getInstance().registerSubscription(instanceId, topicPattern, false);
        Subscription subscription = makeSubscription(topicPattern, config);
        {
            std::lock_guard<std::mutex> lock(endpointMutex);
            highFreqSubscriptions.push_back(std::move(subscription));
        }
        logger->info("✅ High-frequency subscription added: '{}'", topicPattern);
        logger->debug("🔧 Subscription config: replaceable={}, compress={}", config.replaceable,
                      config.compress);
    } catch (const std::exception& e) {
        logger->error("❌ Error creating subscription for pattern '{}': {}", topicPattern, e.what());
        throw;
    }
}

void IntraIO::subscribeLowFreq(const std::string& topicPattern, const SubscriptionConfig& config) {
    logSubscription(topicPattern, true);
    try {
        IntraIOManager::getInstance().registerSubscription(instanceId, topicPattern, true);
        Subscription subscription = makeSubscription(topicPattern, config);
        {
            std::lock_guard<std::mutex> lock(endpointMutex);
            lowFreqSubscriptions.push_back(std::move(subscription));
        }
        logger->info("✅ Low-frequency subscription added: '{}' (interval: {}ms)", topicPattern,
                     config.interval);
        logger->debug("🔧 LowFreq config: replaceable={}, batchSize={}, interval={}ms",
                      config.replaceable, config.batchSize, config.interval);
    } catch (const std::exception& e) {
        logger->error("❌ Error creating low-freq subscription for pattern '{}': {}", topicPattern,
                      e.what());
        throw;
    }
}

size_t IntraIO::getSubscriptionCount() const {
    std::lock_guard<std::mutex> lock(endpointMutex);
    return highFreqSubscriptions.size() + lowFreqSubscriptions.size();
}

void IntraIO::clearAllSubscriptions() {
    std::lock_guard<std::mutex> lock(endpointMutex);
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
    try {
        logPublish(topic, data);
        totalPublished.fetch_add(1);
        IntraIOManager::getInstance().routeMessage(instanceId, topic, data);
        logger->trace("📤 Message routed through manager: '{}'", topic);
    } catch (const std::exception& e) {
        logger->error("❌ Error publishing message to topic '{}': {}", topic, e.what());
        throw;
    }
}

void IntraIO::deliverMessage(const std::string& topic, const nlohmann::json& data, bool isLowFreq) {
    std::lock_guard<std::mutex> lock(endpointMutex);
    try {
        Message message{topic, data, millisSinceEpoch(systemNow())};
        if (isLowFreq) {
            acceptLowFreq(std::move(message));
        } else {
            acceptHighFreq(std::move(message));
        }
        enforceQueueLimits();
    } catch (const std::exception& e) {
        logger->error("❌ Error delivering message to topic '{}': {}", topic, e.what());
        throw;
    }
}

void IntraIO::acceptHighFreq(Message&& message) {
    const std::string& topic = message.topic;
    // Decided once per delivery, so that a silent logger costs no call per subscription.
    const bool lines = logger->should_log(spdlog::level::info) || logger->should_backtrace();
    if (lines) {
        logger->info("🔍 deliverMessage: looking for high-freq subscriptions for '{}', have {} subs",
                     topic, highFreqSubscriptions.size());
    }
    for (const Subscription& subscription : highFreqSubscriptions) {
        if (lines) {
            logger->info("🔍 deliverMessage: testing pattern '{}' vs topic '{}'",
                         subscription.originalPattern, topic);
        }
        if (matchesPattern(topic, subscription.pattern)) {
            if (lines) {
                logger->info("📨 High-freq message delivered to queue: '{}'", topic);
            }
            highFreqQueue.push_back(std::move(message));
            return;
        }
        if (lines) {
            logger->info("❌ Pattern '{}' did not match topic '{}'", subscription.originalPattern,
                         topic);
        }
    }
}

void IntraIO::acceptLowFreq(Message&& message) {
    for (Subscription& subscription : lowFreqSubscriptions) {
        if (!matchesPattern(message.topic, subscription.pattern)) {
            continue;
        }
        if (subscription.config.replaceable) {
            logger->trace("🔄 Low-freq replaceable message delivered: '{}'", message.topic);
            std::string key = message.topic;
            subscription.batchedMessages.insert_or_assign(std::move(key), std::move(message));
        } else {
            logger->trace("📚 Low-freq message accumulated: '{}'", message.topic);
            subscription.accumulatedMessages.push_back(std::move(message));
        }
        return;
    }
}

void IntraIO::enforceQueueLimits() {
    const size_t total = queuedCount();
    if (total < maxQueueSize) {
        return;
    }
    logger->warn("⚠️ Queue size limit reached: {}/{} - dropping oldest messages", total,
                 maxQueueSize);
    const size_t toDrop = total - maxQueueSize + 1;
    size_t dropped = 0;
    while (dropped < toDrop && !highFreqQueue.empty()) {
        highFreqQueue.pop_front();
        ++dropped;
        totalDropped.fetch_add(1);
    }
    logger->warn("🗑️ Dropped {} messages to enforce queue limit", dropped);
}

// ---------------------------------------------------------------------- pulling

Message IntraIO::pullMessage() {
    std::lock_guard<std::mutex> lock(endpointMutex);
    std::deque<Message>* source = nullptr;
    if (!highFreqQueue.empty()) {
        source = &highFreqQueue;
        logger->trace("📥 Pulled high-frequency message from topic: '{}'",
                      highFreqQueue.front().topic);
    } else if (!lowFreqQueue.empty()) {
        source = &lowFreqQueue;
        logger->trace("📥 Pulled low-frequency message from topic: '{}'",
                      lowFreqQueue.front().topic);
    } else {
        logger->error("❌ No messages available to pull");
        throw std::runtime_error("No messages available in IntraIO");
    }
    Message message = std::move(source->front());
    source->pop_front();
    totalPulled.fetch_add(1);
    logPull(message);
    updateHealthMetrics();
    return message;
}

int32_t IntraIO::hasMessages() const {
    std::lock_guard<std::mutex> lock(endpointMutex);
    const size_t total = queuedCount();
    logger->trace("🔍 Messages available: {} (high-freq: {}, low-freq: {})", total,
                  highFreqQueue.size(), lowFreqQueue.size());
    return static_cast<int32_t>(total);
}

void IntraIO::setMaxQueueSize(size_t maxSize) {
    std::lock_guard<std::mutex> lock(endpointMutex);
    logger->info("🔧 Setting max queue size: {} -> {}", maxQueueSize, maxSize);
    maxQueueSize = maxSize;
}

size_t IntraIO::getMaxQueueSize() const {
    std::lock_guard<std::mutex> lock(endpointMutex);
    return maxQueueSize;
}

void IntraIO::clearAllMessages() {
    std::lock_guard<std::mutex> lock(endpointMutex);
    const size_t removed = queuedCount();
    highFreqQueue.clear();
    lowFreqQueue.clear();
    logger->info("🧹 Cleared all messages: {} messages removed", removed);
}

IOType IntraIO::getType() const {
    logger->trace("🏷️ IO type requested: INTRA");
    return INTRA;
}

// -------------------------------------------------------------- low frequency

void IntraIO::processLowFreqSubscriptions() {
    std::lock_guard<std::mutex> lock(endpointMutex);
    const TimePoint now = systemNow();
    for (Subscription& subscription : lowFreqSubscriptions) {
        const int64_t elapsed =
            std::chrono::duration_cast<std::chrono::milliseconds>(now - subscription.lastBatch)
                .count();
        if (elapsed >= subscription.config.interval) {
            logger->trace("⏰ Processing low-freq batch for pattern '{}' ({}ms elapsed)",
                          subscription.originalPattern, elapsed);
            flushBatchedMessages(subscription);
            subscription.lastBatch = now;
        }
    }
}

void IntraIO::forceProcessLowFreqBatches() {
    std::lock_guard<std::mutex> lock(endpointMutex);
    logger->debug("🔧 Force processing all low-frequency batches");
    for (Subscription& subscription : lowFreqSubscriptions) {
        flushBatchedMessages(subscription);
    }
}

void IntraIO::flushBatchedMessages(Subscription& subscription) {
    const bool traceOn = logger->should_log(spdlog::level::trace);
    size_t count = 0;
    for (auto it = subscription.batchedMessages.begin();
         it != subscription.batchedMessages.end();) {
        if (traceOn) {
            logger->trace("📤 Flushed replaceable message: topic '{}', data size {}",
                          it->second.topic, compactSize(it->second.data));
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
                              message.topic, compactSize(message.data));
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
                      subscription.originalPattern);
    }
}

// ---------------------------------------------------------------- diagnostics

void IntraIO::logIOStart() {
    logger->info("==============");
    logger->info("🌐 INTRA-PROCESS IO INITIALIZED");
    logger->info("==============");
    logger->info("🎯 Transport Type: INTRA (Same-process)");
    logger->info("🔧 Features: Direct function calls, zero latency");
    logger->info("📊 Performance: ~10-50ns publish, thread-safe");
    logger->info("🔧 Max queue size: {}", maxQueueSize);
    logger->trace("🏗️ IntraIO object created at: {}", fmt::ptr(this));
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
    std::lock_guard<std::mutex> lock(endpointMutex);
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
    std::lock_guard<std::mutex> lock(endpointMutex);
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
    std::lock_guard<std::mutex> lock(endpointMutex);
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
    logger->info("🧪 Simulating high load: {} messages with prefix '{}'", count, topicPrefix);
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
        logger->trace("📡 Publishing to topic '{}', data size: {} bytes", topic, compactSize(data));
    }
}

void IntraIO::logPull(const Message& message) const {
    if (logger->should_log(spdlog::level::trace)) {
        logger->trace("📥 Message pulled: topic '{}', timestamp {}, data size {} bytes",
                      message.topic, message.timestamp, compactSize(message.data));
    }
}

void IntraIO::logSubscription(const std::string& topicPattern, bool isLowFreq) const {
    logger->debug("📨 {} subscription request: pattern '{}'",
                  isLowFreq ? "Low-frequency" : "High-frequency", topicPattern);
}

}  // namespace tamberline
