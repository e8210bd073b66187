// IntraIOManager is the process-wide router of the in-process bus: a registry of
// endpoints by instance id and an ordered list of subscription routes. Each
// published message is delivered to every other endpoint whose route matches.
// Thread-safe. Lock order: the router's lock, then the target endpoint's lock
// inside deliverMessage. Registry handles are never released under the lock,
// because an endpoint's destructor calls back into the router.
// Deliveries follow route registration order. Routes are indexed by their exact
// topic or literal head, so that, while the per-route log lines are off, a
// publish only looks at the routes that can match its topic; with those lines
// on, every route is walked and logged. The clock is read once per publish and
// that time stamps all of its deliveries (see IIntraIODelivery::deliverMessageAt).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <spdlog/common.h>
#include <spdlog/fwd.h>
#include <nlohmann/json.hpp>

#include "tamberline/Export.h"
#include "tamberline/IIO.h"
#include "tamberline/TopicPattern.h"

namespace tamberline {

class IntraIO;
namespace details {
class RouteTable;
struct Route;
}  // namespace details

class TAMBERLINE_API IntraIOManager {
  public:
    struct RouteEntry {
        std::string instanceId;
        TopicPattern pattern;
        std::string originalPattern;
        bool isLowFreq;
    };

    // The one router of the process, built on first use.
    static IntraIOManager& getInstance();
    // True once the router's teardown at process exit has finished; endpoints
    // destroyed later must not reach for it.
    static bool hasBeenDestroyed();

    ~IntraIOManager();
    IntraIOManager(const IntraIOManager&) = delete;
    IntraIOManager& operator=(const IntraIOManager&) = delete;

    // Returns the endpoint registered under the id, building and registering a
    // new one when there is none; throws what building the endpoint throws.
    std::shared_ptr<IntraIO> createInstance(const std::string& instanceId);
    // Throws std::invalid_argument, registering nothing, when `delivery` is null.
    void registerInstance(const std::string& instanceId,
                          std::shared_ptr<IIntraIODelivery> delivery);
    void removeInstance(const std::string& instanceId);
    std::shared_ptr<IntraIO> getInstance(const std::string& instanceId) const;
    size_t getInstanceCount() const;
    std::vector<std::string> getInstanceIds() const;

    // Throws the pattern's std::regex_error when the pattern is rejected.
    void registerSubscription(const std::string& instanceId, const std::string& pattern,
                              bool isLowFreq);
    void unregisterSubscription(const std::string& instanceId, const std::string& pattern);
    void clearAllRoutes();

    void routeMessage(const std::string& sourceId, const std::string& topic,
                      const nlohmann::json& data);
    nlohmann::json getRoutingStats() const;
    void setLogLevel(spdlog::level::level_enum level);

  private:
    struct DeliveryTime;

    IntraIOManager();
    nlohmann::json buildRoutingStats() const;  // managerMutex held
    // One route's step of routeMessage; true when it delivered. managerMutex held.
    bool offer(const details::Route& route, const std::string& sourceId, const std::string& topic,
               const nlohmann::json& data, bool routeLines, DeliveryTime& time) const;

    std::shared_ptr<spdlog::logger> logger;
    mutable std::mutex managerMutex;

    // State below is protected by managerMutex.
    std::unordered_map<std::string, std::shared_ptr<IIntraIODelivery>> instances;
    std::unique_ptr<details::RouteTable> routes;

    // Both raised only under managerMutex; read from anywhere.
    std::atomic<uint64_t> totalRoutedMessages{0};
    std::atomic<uint64_t> totalRoutes{0};
};

}  // namespace tamberline
