#include "tamberline/IntraIOManager.h"

#include <algorithm>
#include <atomic>
#include <utility>

#include "details/BusLogger.h"
#include "tamberline/IntraIO.h"

namespace tamberline {
namespace {

// Constant-initialised, so it is usable at any point of static teardown.
std::atomic<bool> routerDestroyed{false};

const char* frequencyName(bool isLowFreq) {
    return isLowFreq ? "low-freq" : "high-freq";
}

}  // namespace

IntraIOManager& IntraIOManager::getInstance() {
    static IntraIOManager router;
    return router;
}

bool IntraIOManager::hasBeenDestroyed() {
    return routerDestroyed.load();
}

IntraIOManager::IntraIOManager()
    : logger(details::buildBusLogger("IntraIOManager", details::LogFile::Router)) {
    logger->info("🌐🔗 IntraIOManager created - Central message router initialized");
}

// Endpoints released here call back into removeInstance from their destructors,
// so the handles are dropped in the body, after unlocking, while every member is
// still alive.
IntraIOManager::~IntraIOManager() {
    std::unordered_map<std::string, std::shared_ptr<IIntraIODelivery>> released;
    {
        std::lock_guard<std::mutex> lock(managerMutex);
        const nlohmann::json stats = buildRoutingStats();
        logger->info("📊 Final routing stats:");
        logger->info("   Total routed messages: {}", stats["total_routed_messages"].dump());
        logger->info("   Total routes: {}", stats["total_routes"].dump());
        logger->info("   Active instances: {}", stats["active_instances"].dump());
        released.swap(instances);
        routes.clear();
        logger->info("🌐🔗 IntraIOManager destroyed");
    }
    released.clear();
    routerDestroyed.store(true);
}

// ---------------------------------------------------------------- registry

std::shared_ptr<IntraIO> IntraIOManager::createInstance(const std::string& instanceId) {
    std::lock_guard<std::mutex> lock(managerMutex);
    auto found = instances.find(instanceId);
    if (found != instances.end()) {
        logger->warn("⚠️ Instance '{}' already exists, returning existing", instanceId);
        return std::dynamic_pointer_cast<IntraIO>(found->second);
    }
    std::shared_ptr<IntraIO> endpoint = createIntraIOInstance(instanceId);
    instances.emplace(instanceId, endpoint);
    logger->info("✅ Created IntraIO instance: '{}'", instanceId);
    logger->debug("📊 Total instances: {}", instances.size());
    return endpoint;
}

void IntraIOManager::registerInstance(const std::string& instanceId,
                                      std::shared_ptr<IIntraIODelivery> delivery) {
    // Declared before the lock so that a replaced handle is released after unlocking.
    std::shared_ptr<IIntraIODelivery> replaced;
    std::lock_guard<std::mutex> lock(managerMutex);
    auto& slot = instances[instanceId];
    replaced = std::exchange(slot, std::move(delivery));
    logger->info("📋 Registered instance: '{}'", instanceId);
}

void IntraIOManager::removeInstance(const std::string& instanceId) {
    std::shared_ptr<IIntraIODelivery> removed;
    std::lock_guard<std::mutex> lock(managerMutex);
    auto found = instances.find(instanceId);
    if (found == instances.end()) {
        logger->warn("⚠️ Instance '{}' not found for removal", instanceId);
        return;
    }
    routes.erase(std::remove_if(routes.begin(), routes.end(),
                                [&](const RouteEntry& r) { return r.instanceId == instanceId; }),
                 routes.end());
    removed = std::move(found->second);
    instances.erase(found);
    logger->info("🗑️ Removed IntraIO instance: '{}'", instanceId);
    logger->debug("📊 Remaining instances: {}", instances.size());
}

std::shared_ptr<IntraIO> IntraIOManager::getInstance(const std::string& instanceId) const {
    std::lock_guard<std::mutex> lock(managerMutex);
    auto found = instances.find(instanceId);
    return found == instances.end() ? nullptr : std::dynamic_pointer_cast<IntraIO>(found->second);
}

size_t IntraIOManager::getInstanceCount() const {
    std::lock_guard<std::mutex> lock(managerMutex);
    return instances.size();
}

std::vector<std::string> IntraIOManager::getInstanceIds() const {
    std::lock_guard<std::mutex> lock(managerMutex);
    std::vector<std::string> ids;
    ids.reserve(instances.size());
    for (const auto& entry : instances) {
        ids.push_back(entry.first);
    }
    return ids;
}

// ------------------------------------------------------------------ routes

void IntraIOManager::registerSubscription(const std::string& instanceId, const std::string& pattern,
                                          bool isLowFreq) {
    std::lock_guard<std::mutex> lock(managerMutex);
    try {
        TopicPattern compiled(pattern);
        logger->info("🔍 Pattern conversion: '{}' → '{}'", pattern, compiled.expression());
        routes.push_back(RouteEntry{instanceId, std::move(compiled), pattern, isLowFreq});
        totalRoutes.fetch_add(1);
        logger->info("📋 Registered subscription: '{}' → '{}' ({})", instanceId, pattern,
                     frequencyName(isLowFreq));
        logger->debug("📊 Total routes: {}", routes.size());
    } catch (const std::exception& e) {
        logger->error("❌ Failed to register subscription '{}' for '{}': {}", pattern, instanceId,
                      e.what());
        throw;
    }
}

void IntraIOManager::unregisterSubscription(const std::string& instanceId,
                                            const std::string& pattern) {
    std::lock_guard<std::mutex> lock(managerMutex);
    const auto before = routes.size();
    routes.erase(std::remove_if(routes.begin(), routes.end(),
                                [&](const RouteEntry& r) {
                                    return r.instanceId == instanceId &&
                                           r.originalPattern == pattern;
                                }),
                 routes.end());
    const auto removed = before - routes.size();
    if (removed > 0) {
        logger->info("🗑️ Unregistered {} subscription(s): '{}' → '{}'", removed, instanceId,
                     pattern);
    } else {
        logger->warn("⚠️ Subscription not found for removal: '{}' → '{}'", instanceId,
                     pattern);
    }
}

void IntraIOManager::clearAllRoutes() {
    std::lock_guard<std::mutex> lock(managerMutex);
    const auto count = routes.size();
    routes.clear();
    logger->info("🧹 Cleared {} routing entries", count);
}

void IntraIOManager::routeMessage(const std::string& sourceId, const std::string& topic,
                                  const nlohmann::json& data) {
    std::lock_guard<std::mutex> lock(managerMutex);
    totalRoutedMessages.fetch_add(1);
    logger->info("📨 Routing message: {} → '{}'", sourceId, topic);
    // The per-route lines are most of a publish's logging. Decided once per
    // publish, so that a silent logger costs no call per route.
    const bool routeLines = logger->should_log(spdlog::level::info) || logger->should_backtrace();
    size_t deliveries = 0;
    for (const RouteEntry& route : routes) {
        if (route.instanceId == sourceId) {
            continue;
        }
        if (routeLines) {
            logger->info("  🔍 Testing pattern '{}' against topic '{}'", route.originalPattern,
                         topic);
        }
        if (!route.pattern.matches(topic)) {
            if (routeLines) {
                logger->info("  ❌ Pattern '{}' did not match topic '{}'", route.originalPattern,
                             topic);
            }
            continue;
        }
        auto target = instances.find(route.instanceId);
        if (target == instances.end()) {
            logger->warn("⚠️ Target instance '{}' not found for route", route.instanceId);
            continue;
        }
        target->second->deliverMessage(topic, data, route.isLowFreq);
        ++deliveries;
        if (routeLines) {
            logger->info("  ↪️ Delivered to '{}' ({})", route.instanceId,
                         frequencyName(route.isLowFreq));
        }
    }
    if (deliveries > 0) {
        logger->debug("📤 Message '{}' delivered to {} instances", topic, deliveries);
    } else {
        logger->trace("📪 No subscribers for topic '{}'", topic);
    }
}

// -------------------------------------------------------------- statistics

nlohmann::json IntraIOManager::buildRoutingStats() const {
    nlohmann::json registered = nlohmann::json::object();
    for (const auto& entry : instances) {
        registered[entry.first] = {{"active", true}, {"type", "IntraIO"}};
    }
    return {
        {"total_routed_messages", totalRoutedMessages.load()},
        {"total_routes", totalRoutes.load()},
        {"active_instances", instances.size()},
        {"routing_entries", routes.size()},
        {"instances", std::move(registered)},
    };
}

nlohmann::json IntraIOManager::getRoutingStats() const {
    std::lock_guard<std::mutex> lock(managerMutex);
    return buildRoutingStats();
}

void IntraIOManager::setLogLevel(spdlog::level::level_enum level) {
    logger->set_level(level);
    logger->info("📝 Log level set to: {}", spdlog::level::to_string_view(level));
}

}  // namespace tamberline
