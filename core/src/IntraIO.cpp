#include "tamberline/IntraIO.h"

#include <stdexcept>
#include <utility>

#include "details/BusLogger.h"
#include "details/EndpointSupport.h"
#include "details/LogText.h"
#include "tamberline/IntraIOManager.h"

namespace tamberline {
namespace {

using details::clip;
using details::liveRouter;
using details::systemNow;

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
    releaseWaiters();
    logger->info("🌐 IntraIO[{}] destructor called", clip(instanceId));
    try {
        if (!IntraIOManager::hasBeenDestroyed()) {
            IntraIOManager::getInstance().removeInstance(instanceId);
        }
    } catch (const std::exception& e) {
        logger->warn("⚠️ Failed to unregister from manager: {}", clip(e.what()));
    }
    try {
        const nlohmann::json metrics = getDetailedMetrics();
        logger->info("📊 Final IntraIO[{}] metrics:", clip(instanceId));
        logger->info("   Total published: {}", metrics["total_published"].get<uint64_t>());
        logger->info("   Total pulled: {}", metrics["total_pulled"].get<uint64_t>());
        logger->info("   Total dropped: {}", metrics["total_dropped"].get<uint64_t>());
        logger->info("   Final queue size: {}", metrics["queue_size"].get<uint64_t>());
    } catch (const std::exception&) {
        // Teardown never throws; the metrics are only a courtesy.
    }
    logger->trace("🏗️ IntraIO[{}] destroyed", clip(instanceId));
    // Last: until here the id, and the logger's lines, are this endpoint's alone.
    details::releaseBusLogger(logger);
}

// ---------------------------------------------------------------- subscriptions

TopicPattern IntraIO::compileTopicPattern(const std::string& topicPattern) const {
    TopicPattern compiled(topicPattern);
    logger->trace("🔍 Compiled pattern '{}' -> '{}'", clip(topicPattern),
                  clip(compiled.expression()));
    return compiled;
}

IntraIO::Subscription IntraIO::makeSubscription(const std::string& topicPattern,
                                                const SubscriptionConfig& config) const {
    return Subscription{
        compileTopicPattern(topicPattern), topicPattern, config, systemNow(), {}, {}};
}

void IntraIO::subscribe(const std::string& topicPattern, const SubscriptionConfig& config) {
    addSubscription(topicPattern, config, false);
}

void IntraIO::subscribeLowFreq(const std::string& topicPattern, const SubscriptionConfig& config) {
    addSubscription(topicPattern, config, true);
}

void IntraIO::addSubscription(const std::string& topicPattern, const SubscriptionConfig& config,
                              bool isLowFreq) {
    logSubscription(topicPattern, isLowFreq);
    try {
        IntraIOManager& router = liveRouter();
        warnIfUnregistered(router);
        router.registerSubscription(instanceId, topicPattern, isLowFreq);
        Subscription subscription = makeSubscription(topicPattern, config);
        {
            Lock lock(endpointMutex);
            (isLowFreq ? lowFreqSubscriptions : highFreqSubscriptions)
                .push_back(std::move(subscription));
        }
        if (isLowFreq) {
            logger->info("✅ Low-frequency subscription added: '{}' (interval: {}ms)",
                         clip(topicPattern), config.interval);
            logger->debug("🔧 LowFreq config: replaceable={}, batchSize={}, interval={}ms",
                          config.replaceable, config.batchSize, config.interval);
        } else {
            logger->info("✅ High-frequency subscription added: '{}'", clip(topicPattern));
            logger->debug("🔧 Subscription config: replaceable={}, compress={}", config.replaceable,
                          config.compress);
        }
    } catch (const std::exception& e) {
        if (isLowFreq) {
            logger->error("❌ Error creating low-freq subscription for pattern '{}': {}",
                          clip(topicPattern), clip(e.what()));
        } else {
            logger->error("❌ Error creating subscription for pattern '{}': {}", clip(topicPattern),
                          clip(e.what()));
        }
        throw;
    }
}

// Subscribing is where a directly built endpoint would first expect to hear
// something, and the only place the check costs nothing that matters: publish
// never pays for it.
void IntraIO::warnIfUnregistered(const IntraIOManager& router) const {
    if (!router.isRegistered(instanceId, this)) {
        logger->warn(
            "⚠️ IntraIO[{}] is not registered with the router: its subscriptions reach nobody, "
            "nothing published is delivered to it (build it with "
            "IntraIOManager::createInstance or IOFactory::create)",
            clip(instanceId));
    }
}

size_t IntraIO::getSubscriptionCount() const {
    Lock lock(endpointMutex);
    return highFreqSubscriptions.size() + lowFreqSubscriptions.size();
}

void IntraIO::clearAllSubscriptions() {
    Lock lock(endpointMutex);
    const size_t removed = highFreqSubscriptions.size() + lowFreqSubscriptions.size();
    highFreqSubscriptions.clear();
    lowFreqSubscriptions.clear();
    logger->info("🧹 Cleared all subscriptions: {} subscriptions removed", removed);
}

void IntraIO::setMaxQueueSize(size_t maxSize) {
    Lock lock(endpointMutex);
    logger->info("🔧 Setting max queue size: {} -> {}", maxQueueSize, maxSize);
    maxQueueSize = maxSize;
}

size_t IntraIO::getMaxQueueSize() const {
    Lock lock(endpointMutex);
    return maxQueueSize;
}

IOType IntraIO::getType() const {
    logger->trace("🏷️ IO type requested: INTRA");
    return INTRA;
}

void IntraIO::setLogLevel(spdlog::level::level_enum level) {
    logger->info("🔧 Setting log level to: {}", spdlog::level::to_string_view(level));
    logger->set_level(level);
}

}  // namespace tamberline
