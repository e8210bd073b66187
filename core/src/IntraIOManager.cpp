#include "tamberline/IntraIOManager.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <new>
#include <shared_mutex>
#include <stdexcept>
#include <system_error>
#include <type_traits>
#include <utility>

#include "details/BusLogger.h"
#include "details/LockedCounter.h"
#include "details/LogText.h"
#include "details/RouteTable.h"
#include "tamberline/Error.h"
#include "tamberline/IntraIO.h"

namespace tamberline {
namespace {

using details::clip;
using details::Route;

// Up to this many routes a publish walks them all: testing a few patterns
// costs less than looking candidates up.
constexpr size_t kWalkAllRoutesUpTo = 16;

// Constant-initialised, so it is usable at any point of static teardown.
std::atomic<bool> routerDestroyed{false};

const char* frequencyName(bool isLowFreq) {
    return isLowFreq ? "low-freq" : "high-freq";
}

}  // namespace

// The system's lock, built in the header's storage by the constructor.
void* IntraIOManager::RouterLock::native() noexcept {
    return std::launder(reinterpret_cast<pthread_rwlock_t*>(storage));
}

IntraIOManager::RouterLock::RouterLock() {
    static_assert(
        sizeof(pthread_rwlock_t) <= kStorageBytes && alignof(pthread_rwlock_t) <= alignof(long),
        "the router lock's storage holds the system's reader-writer lock");
    auto* lock = new (storage) pthread_rwlock_t;
    pthread_rwlockattr_t attributes;
    pthread_rwlockattr_init(&attributes);
#if defined(__GLIBC__)
    // Writers first: a change to the routes is never starved by publishers.
    pthread_rwlockattr_setkind_np(&attributes, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
#endif
    const int failure = pthread_rwlock_init(lock, &attributes);
    pthread_rwlockattr_destroy(&attributes);
    if (failure != 0) {
        throw std::system_error(failure, std::generic_category(), "IntraIOManager: router lock");
    }
}

IntraIOManager::RouterLock::~RouterLock() {
    pthread_rwlock_destroy(static_cast<pthread_rwlock_t*>(native()));
}

void IntraIOManager::RouterLock::lock() {
    const int failure = pthread_rwlock_wrlock(static_cast<pthread_rwlock_t*>(native()));
    if (failure != 0) {
        throw std::system_error(failure, std::generic_category(), "IntraIOManager: router lock");
    }
}

void IntraIOManager::RouterLock::unlock() noexcept {
    pthread_rwlock_unlock(static_cast<pthread_rwlock_t*>(native()));
}

void IntraIOManager::RouterLock::lock_shared() {
    const int failure = pthread_rwlock_rdlock(static_cast<pthread_rwlock_t*>(native()));
    if (failure != 0) {
        throw std::system_error(failure, std::generic_category(), "IntraIOManager: router lock");
    }
}

void IntraIOManager::RouterLock::unlock_shared() noexcept {
    pthread_rwlock_unlock(static_cast<pthread_rwlock_t*>(native()));
}

IntraIOManager& IntraIOManager::getInstance() {
    static IntraIOManager router;
    return router;
}

// Turns true as the last step of the router's destructor. It still reads false while that
// destructor releases the endpoints, so their calls to removeInstance run against a live router.
bool IntraIOManager::hasBeenDestroyed() {
    return routerDestroyed.load();
}

// The acceptance time of one publish's deliveries, read from the system clock
// at the first of them.
struct IntraIOManager::DeliveryTime {
    uint64_t milliseconds = 0;
    // A separate flag, so that no clock value has to double as "not read yet". Once set, every
    // receiver of the same publish gets the same timestamp.
    bool read = false;

    uint64_t get() {
        if (!read) {
            milliseconds =
                static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
            read = true;
        }
        return milliseconds;
    }
};

IntraIOManager::IntraIOManager()
    : logger(details::buildBusLogger("IntraIOManager", details::LogFile::Router)),
      routes(std::make_unique<details::RouteTable>()) {
    logger->info("🌐🔗 IntraIOManager created - Central message router initialized");
}

// Endpoints released here call back into removeInstance from their destructors,
// so the handles are dropped in the body, after unlocking, while every member is
// still alive.
IntraIOManager::~IntraIOManager() {
    std::unordered_map<std::string, std::shared_ptr<IIntraIODelivery>> released;
    {
        Exclusive lock(managerMutex);
        // Uses the helper that takes no lock. getRoutingStats would try to lock again on this
        // thread, which already holds the lock exclusively.
        const nlohmann::json stats = buildRoutingStats();
        logger->info("📊 Final routing stats:");
        logger->info("   Total routed messages: {}", stats["total_routed_messages"].dump());
        logger->info("   Total routes: {}", stats["total_routes"].dump());
        logger->info("   Active instances: {}", stats["active_instances"].dump());
        // Swapping leaves the registry empty, so an endpoint calling removeInstance from its
        // destructor finds no entry and returns, instead of altering a map that is being torn
        // down. The routes are cleared as well, since they point at these endpoints.
        released.swap(instances);
        routes->clear();
        logger->info("🌐🔗 IntraIOManager destroyed");
    }
    released.clear();
    routerDestroyed.store(true);
}

// ---------------------------------------------------------------- registry

std::shared_ptr<IntraIO> IntraIOManager::createInstance(const std::string& instanceId) {
    // Declared before the lock: if registering fails, the new endpoint is
    // destroyed after unlocking, since its destructor calls removeInstance.
    std::shared_ptr<IntraIO> endpoint;
    Exclusive lock(managerMutex);
    auto found = instances.find(instanceId);
    if (found != instances.end()) {
        logger->warn("⚠️ Instance '{}' already exists, returning existing", clip(instanceId));
        // Yields null when the id is held by a handle that is not an IntraIO, which
        // registerInstance permits.
        return std::dynamic_pointer_cast<IntraIO>(found->second);
    }
    endpoint = createIntraIOInstance(instanceId);
    instances.emplace(instanceId, endpoint);
    // Subscriptions made under this id before the endpoint existed have a null target; from here
    // on they reach the new endpoint.
    routes->retarget(instanceId, endpoint.get());
    logger->info("✅ Created IntraIO instance: '{}'", clip(instanceId));
    logger->debug("📊 Total instances: {}", instances.size());
    return endpoint;
}

void IntraIOManager::registerInstance(const std::string& instanceId,
                                      std::shared_ptr<IIntraIODelivery> delivery) {
    if (!delivery) {
        throw InvalidArgument(fmt::format(
            "registerInstance: null delivery handle for instance '{}'", clip(instanceId)));
    }
    // Declared before the lock so that a replaced handle is released after unlocking.
    std::shared_ptr<IIntraIODelivery> replaced;
    Exclusive lock(managerMutex);
    auto& slot = instances[instanceId];
    replaced = std::exchange(slot, std::move(delivery));
    routes->retarget(instanceId, slot.get());
    logger->info("📋 Registered instance: '{}'", clip(instanceId));
}

void IntraIOManager::removeInstance(const std::string& instanceId) {
    // Declared before the lock so that it is destroyed after unlocking: dropping the last
    // reference runs a destructor that may call this method again.
    std::shared_ptr<IIntraIODelivery> removed;
    Exclusive lock(managerMutex);
    auto found = instances.find(instanceId);
    if (found == instances.end()) {
        logger->warn("⚠️ Instance '{}' not found for removal", clip(instanceId));
        return;
    }
    // Drops the routes while the endpoint is still alive, as they point to it. Holding the lock
    // exclusively also means no publish is in the middle of delivering to it. Registering the id
    // again later does not bring these subscriptions back.
    routes->removeIf([&](const RouteEntry& route) { return route.instanceId == instanceId; });
    // Moved out before the erase, which would otherwise release the handle with the lock held.
    removed = std::move(found->second);
    instances.erase(found);
    logger->info("🗑️ Removed IntraIO instance: '{}'", clip(instanceId));
    logger->debug("📊 Remaining instances: {}", instances.size());
}

std::shared_ptr<IntraIO> IntraIOManager::getInstance(const std::string& instanceId) const {
    Shared lock(managerMutex);
    auto found = instances.find(instanceId);
    return found == instances.end() ? nullptr : std::dynamic_pointer_cast<IntraIO>(found->second);
}

bool IntraIOManager::isRegistered(const std::string& instanceId,
                                  const IIntraIODelivery* delivery) const {
    Shared lock(managerMutex);
    auto found = instances.find(instanceId);
    return found != instances.end() && found->second.get() == delivery;
}

size_t IntraIOManager::getInstanceCount() const {
    Shared lock(managerMutex);
    return instances.size();
}

std::vector<std::string> IntraIOManager::getInstanceIds() const {
    Shared lock(managerMutex);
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
    Exclusive lock(managerMutex);
    try {
        // The conversion is logged before compiling, so that a rejected pattern
        // shows what it was converted to ahead of the error.
        logger->info("🔍 Pattern conversion: '{}' → '{}'", clip(pattern),
                     clip(TopicPattern::translate(pattern)));
        // Throws on a pattern it rejects, before the table or the counter has changed; the handler
        // below logs the error and passes it on to the caller.
        TopicPattern compiled(pattern);
        const auto target = instances.find(instanceId);
        routes->add(RouteEntry{instanceId, std::move(compiled), pattern, isLowFreq},
                    target == instances.end() ? nullptr : target->second.get());
        // Counts subscriptions made and is not lowered when routes are removed. After three
        // different subscriptions and one removal, total_routes is 3 while routing_entries is 2.
        details::raiseUnderLock(totalRoutes);
        logger->info("📋 Registered subscription: '{}' → '{}' ({})", clip(instanceId), clip(pattern),
                     frequencyName(isLowFreq));
        logger->debug("📊 Total routes: {}", routes->size());
    } catch (const std::exception& e) {
        logger->error("❌ Failed to register subscription '{}' for '{}': {}", clip(pattern),
                      clip(instanceId), clip(e.what()));
        throw;
    }
}

void IntraIOManager::unregisterSubscription(const std::string& instanceId,
                                            const std::string& pattern) {
    Exclusive lock(managerMutex);
    // Compares the pattern text exactly as it was subscribed, so another spelling that matches the
    // same topics is not removed. Several matching routes all go at once.
    const size_t removed = routes->removeIf([&](const RouteEntry& route) {
        return route.instanceId == instanceId && route.originalPattern == pattern;
    });
    if (removed > 0) {
        logger->info("🗑️ Unregistered {} subscription(s): '{}' → '{}'", removed,
                     clip(instanceId), clip(pattern));
    } else {
        logger->warn("⚠️ Subscription not found for removal: '{}' → '{}'", clip(instanceId),
                     clip(pattern));
    }
}

// Leaves the instances registered; they receive nothing more until they subscribe again.
void IntraIOManager::clearAllRoutes() {
    Exclusive lock(managerMutex);
    const auto count = routes->size();
    routes->clear();
    logger->info("🧹 Cleared {} routing entries", count);
}

bool IntraIOManager::accepts(const Route& route, const std::string& sourceId,
                             const std::string& topic, bool routeLines) const {
    const RouteEntry& entry = route.entry;
    if (entry.instanceId == sourceId) {
        return false;
    }
    if (routeLines) {
        logger->debug("  🔍 Testing pattern '{}' against topic '{}'", clip(entry.originalPattern),
                      clip(topic));
    }
    if (!entry.pattern.matches(topic)) {
        if (routeLines) {
            logger->debug("  ❌ Pattern '{}' did not match topic '{}'", clip(entry.originalPattern),
                          clip(topic));
        }
        return false;
    }
    if (route.target == nullptr) {
        logger->warn("⚠️ Target instance '{}' not found for route", clip(entry.instanceId));
        return false;
    }
    return true;
}

template <typename Payload>
void IntraIOManager::deliverTo(const Route& route, const std::string& sourceId,
                               const std::string& topic, Payload&& data, bool routeLines,
                               DeliveryTime& time) const {
    const RouteEntry& entry = route.entry;
    if constexpr (std::is_const_v<std::remove_reference_t<Payload>>) {
        route.target->deliverFrom(sourceId, topic, data, entry.isLowFreq, time.get(),
                                  entry.originalPattern);
    } else {
        route.target->deliverRoutedMove(sourceId, topic, std::move(data), entry.isLowFreq,
                                        time.get(), entry.originalPattern);
    }
    if (routeLines) {
        logger->debug("  ↪️ Delivered to '{}' ({})", clip(entry.instanceId),
                      frequencyName(entry.isLowFreq));
    }
}

void IntraIOManager::routeMessage(const std::string& sourceId, const std::string& topic,
                                  const nlohmann::json& data) {
    route(sourceId, topic, data);
}

void IntraIOManager::routeMessage(const std::string& sourceId, const std::string& topic,
                                  nlohmann::json&& data) {
    route(sourceId, topic, std::move(data));
}

// A movable payload goes to a receiver only once the next one is found, so the
// last receiver can be handed the value itself; every other receiver gets its
// copy in route order before that, as with a const payload.
template <typename Payload>
void IntraIOManager::route(const std::string& sourceId, const std::string& topic, Payload&& data) {
    constexpr bool movable = !std::is_const_v<std::remove_reference_t<Payload>>;
    const details::LogGate log(*logger);
    Shared lock(managerMutex);
    totalRoutedMessages.fetch_add(1, std::memory_order_relaxed);
    const bool routeLines = log.on(spdlog::level::debug);
    if (routeLines) {
        logger->debug("📨 Routing message: {} → '{}'", clip(sourceId), clip(topic));
    }
    DeliveryTime time;
    size_t deliveries = 0;
    const Route* held = nullptr;  // accepted, not yet delivered (movable payload only)
    const auto offer = [&](const Route& route) TAMBERLINE_REQUIRES_SHARED(managerMutex) {
        if (!accepts(route, sourceId, topic, routeLines)) {
            return;
        }
        ++deliveries;
        if (!movable || routeLines) {
            deliverTo(route, sourceId, topic, static_cast<const nlohmann::json&>(data), routeLines,
                      time);
            return;
        }
        if (held != nullptr) {
            deliverTo(*held, sourceId, topic, static_cast<const nlohmann::json&>(data), false,
                      time);
        }
        held = &route;
    };
    // With its lines on, every route is tested and logged, as it always was.
    if (routeLines || routes->size() <= kWalkAllRoutesUpTo) {
        for (const Route& route : routes->all()) {
            offer(route);
        }
    } else {
        // Per thread, since publishers on several threads route at once.
        thread_local std::vector<const Route*> candidates;
        routes->candidates(topic, candidates);
        for (const Route* route : candidates) {
            offer(*route);
        }
    }
    if (held != nullptr) {
        deliverTo(*held, sourceId, topic, std::move(data), false, time);
    }
    if (deliveries > 0) {
        if (log.on(spdlog::level::debug)) {
            logger->debug("📤 Message '{}' delivered to {} instances", clip(topic), deliveries);
        }
    } else if (log.on(spdlog::level::trace)) {
        logger->trace("📪 No subscribers for topic '{}'", clip(topic));
    }
}

// -------------------------------------------------------------- statistics

nlohmann::json IntraIOManager::buildRoutingStats() const {
    // Starts as an object so that an empty registry is reported as an empty object and not as
    // null.
    nlohmann::json registered = nlohmann::json::object();
    for (const auto& entry : instances) {
        registered[entry.first] = {{"active", true}, {"type", "IntraIO"}};
    }
    // Reads the registry and the table without locking, so the caller must already hold the router
    // lock.
    return {
        {"total_routed_messages", totalRoutedMessages.load()},
        {"total_routes", totalRoutes.load()},
        {"active_instances", instances.size()},
        {"routing_entries", routes->size()},
        {"instances", std::move(registered)},
    };
}

nlohmann::json IntraIOManager::getRoutingStats() const {
    Shared lock(managerMutex);
    return buildRoutingStats();
}

// Setting info or a more detailed level also changes how messages are routed: every route is
// walked and logged, and payloads are no longer moved. At a level above info, the confirmation
// below is itself suppressed.
void IntraIOManager::setLogLevel(spdlog::level::level_enum level) {
    logger->set_level(level);
    logger->info("📝 Log level set to: {}", spdlog::level::to_string_view(level));
}

}  // namespace tamberline
