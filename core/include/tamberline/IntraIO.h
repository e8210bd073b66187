// IntraIO is the in-process bus endpoint: it keeps its owner's subscriptions,
// registers them as routes with the router, publishes through the router, accepts
// what the router delivers and queues it until the owner pulls it.
// Thread-safe: deliveries may arrive on publishers' threads while the owner pulls
// or flushes on its own. The endpoint never holds its lock while calling the router.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include "tamberline/Export.h"
#include "tamberline/IIO.h"
#include "tamberline/TopicPattern.h"

namespace tamberline {

class TAMBERLINE_API IntraIO : public IIO, public IIntraIODelivery {
  public:
    using TimePoint = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

    struct Subscription {
        TopicPattern pattern;
        std::string originalPattern;
        SubscriptionConfig config;
        TimePoint lastBatch;
        // Pending low-frequency messages: one per topic when replaceable,
        // otherwise every message in arrival order.
        std::unordered_map<std::string, Message> batchedMessages;
        std::vector<Message> accumulatedMessages;
    };

    // Builds the endpoint and its logger "IntraIO[<id>]". Throws spdlog::spdlog_ex
    // when that logger name is already registered in this process.
    explicit IntraIO(const std::string& instanceId);
    ~IntraIO() override;

    IntraIO(const IntraIO&) = delete;
    IntraIO& operator=(const IntraIO&) = delete;

    // IIO
    void publish(const std::string& topic, const nlohmann::json& data) override;
    void subscribe(const std::string& topicPattern,
                   const SubscriptionConfig& config = SubscriptionConfig{}) override;
    void subscribeLowFreq(const std::string& topicPattern,
                          const SubscriptionConfig& config = SubscriptionConfig{}) override;
    int32_t hasMessages() const override;
    Message pullMessage() override;
    IOHealth getHealth() const override;
    IOType getType() const override;

    // IIntraIODelivery
    void deliverMessage(const std::string& topic, const nlohmann::json& data,
                        bool isLowFreq) override;
    const std::string& getInstanceId() const override { return instanceId; }

    // Queue limit: both queues together; only high-frequency messages are dropped.
    void setMaxQueueSize(size_t maxSize);
    size_t getMaxQueueSize() const;
    size_t getSubscriptionCount() const;
    void clearAllSubscriptions();
    void clearAllMessages();

    // Low-frequency batches are released only when the owner flushes them.
    void processLowFreqSubscriptions();
    void forceProcessLowFreqBatches();
    // Moves one subscription's pending messages to the low-frequency queue.
    // The caller holds endpointMutex.
    void flushBatchedMessages(Subscription& subscription);

    // Diagnostics.
    void updateHealthMetrics() const;  // caller holds endpointMutex
    nlohmann::json getDetailedMetrics() const;
    std::vector<std::string> getActiveTopics() const;
    void setLogLevel(spdlog::level::level_enum level);
    void simulateHighLoad(int32_t count, const std::string& topicPrefix);
    bool matchesPattern(const std::string& topic, const TopicPattern& expression) const;

    void logIOStart();
    void logPublish(const std::string& topic, const nlohmann::json& data) const;
    void logPull(const Message& message) const;
    void logSubscription(const std::string& topicPattern, bool isLowFreq) const;

  private:
    TopicPattern compileTopicPattern(const std::string& topicPattern) const;
    Subscription makeSubscription(const std::string& topicPattern,
                                  const SubscriptionConfig& config) const;
    void acceptHighFreq(Message&& message);  // endpointMutex held
    void acceptLowFreq(Message&& message);   // endpointMutex held
    void enforceQueueLimits();               // endpointMutex held
    size_t queuedCount() const { return highFreqQueue.size() + lowFreqQueue.size(); }

    std::shared_ptr<spdlog::logger> logger;
    mutable std::mutex endpointMutex;
    std::string instanceId;

    // State below is protected by endpointMutex.
    std::deque<Message> highFreqQueue;
    std::deque<Message> lowFreqQueue;
    std::vector<Subscription> highFreqSubscriptions;
    std::vector<Subscription> lowFreqSubscriptions;

    std::atomic<uint64_t> totalPublished{0};
    std::atomic<uint64_t> totalPulled{0};
    std::atomic<uint64_t> totalDropped{0};

    // Rate measurement and limit, protected by endpointMutex.
    mutable TimePoint lastHealthCheck;
    mutable float averageProcessingRate = 0.0f;
    size_t maxQueueSize = 10000;
    mutable uint64_t lastPulledCount = 0;
};

// Builds an endpoint and its shared-ownership block in one allocation.
TAMBERLINE_API std::shared_ptr<IntraIO> createIntraIOInstance(const std::string& instanceId);

}  // namespace tamberline
