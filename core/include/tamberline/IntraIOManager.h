// IntraIOManager is the process-wide router of the in-process bus: a registry of
// endpoints by instance id and an ordered list of subscription routes. Each
// published message is delivered to every other endpoint whose route matches.
// Thread-safe. The router's lock is a reader-writer lock: routing takes it
// shared, so publishers on several threads route and copy at the same time;
// every change to the registry or the routes takes it exclusively (waiting
// writers go before new readers, so a change is never starved by traffic).
// Lock order: the router's lock, then the target endpoint's lock inside
// deliverMessage. Registry handles are never released under the lock,
// because an endpoint's destructor calls back into the router.
// Deliveries follow route registration order. Routes are indexed by their exact
// topic or literal head, so that, while the per-route log lines are off, a
// publish only looks at the routes that can match its topic; with those lines
// on, every route is walked and logged. The clock is read once per publish and
// that time stamps all of its deliveries (see IIntraIODelivery::deliverMessageAt).
// An operation whose comment names no exception throws only std::bad_alloc and, for
// the router's lock, std::system_error when the system refuses it.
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
#include "tamberline/JsonAbi.h"
#include "tamberline/ThreadAnnotations.h"
#include "tamberline/TopicPattern.h"

namespace tamberline {

class IntraIO;
namespace details {
class RouteTable;
struct Route;
}  // namespace details

class TAMBERLINE_API IntraIOManager {
  public:
    // One subscription route: which endpoint receives the topics that match.
    struct RouteEntry {
        std::string instanceId;       // the receiving endpoint
        TopicPattern pattern;         // the compiled pattern
        std::string originalPattern;  // the pattern as the subscriber gave it
        bool isLowFreq;               // delivered into the low-frequency batch
    };

    // The one router of the process, built on first use.
    // @throws LogFileError (a spdlog::spdlog_ex) when, at that first use, the
    // router's log file cannot be opened; the next call tries again.
    static IntraIOManager& getInstance();
    // True once the router's teardown at process exit has finished; endpoints
    // destroyed later must not reach for it.
    static bool hasBeenDestroyed();

    ~IntraIOManager();
    IntraIOManager(const IntraIOManager&) = delete;
    IntraIOManager& operator=(const IntraIOManager&) = delete;

    // Returns the endpoint registered under the id, building and registering a
    // new one when there is none.
    // @throws LoggerExistsError, LogFileError as building the endpoint throws them
    // (IntraIO::IntraIO); nothing is registered then.
    std::shared_ptr<IntraIO> createInstance(const std::string& instanceId);
    // Delivers to `delivery` under the id from now on, replacing what was there.
    // @throws InvalidArgument (a std::invalid_argument), registering nothing, when
    // `delivery` is null.
    void registerInstance(const std::string& instanceId,
                          std::shared_ptr<IIntraIODelivery> delivery);
    // Takes the id and its routes out of the router, releasing the router's
    // handle after unlocking; a warning line, and nothing else, for an unknown
    // id. An endpoint's destructor calls it.
    void removeInstance(const std::string& instanceId);
    // The endpoint registered under the id when it is an IntraIO, otherwise null.
    std::shared_ptr<IntraIO> getInstance(const std::string& instanceId) const;
    // True when `delivery` itself is what the router delivers to under the id.
    bool isRegistered(const std::string& instanceId, const IIntraIODelivery* delivery) const;
    // How many ids are registered.
    size_t getInstanceCount() const;
    // The registered ids, in no particular order.
    std::vector<std::string> getInstanceIds() const;

    // Adds a route to the id for the topics that match `pattern`.
    // @throws TopicPatternError (a std::regex_error) when the pattern is refused;
    // no route is added then.
    void registerSubscription(const std::string& instanceId, const std::string& pattern,
                              bool isLowFreq);
    // Removes the id's routes made with exactly `pattern`; a warning line, and
    // nothing else, when there is none.
    void unregisterSubscription(const std::string& instanceId, const std::string& pattern);
    // Removes every route of every endpoint; the registry stays.
    void clearAllRoutes();

    // Delivers `data` to every matching route but the publisher's own.
    // @throws std::system_error when the system refuses the router's lock, and what
    // a delivery throws (std::bad_alloc); the deliveries before it stay made.
    void routeMessage(const std::string& sourceId, const std::string& topic,
                      const nlohmann::json& data);
    // The same, handing `data` to the last matching route and copies to the
    // others. With the per-route log lines on, every receiver gets a copy.
    void routeMessage(const std::string& sourceId, const std::string& topic, nlohmann::json&& data);
    // Counts of instances, routes and routed messages as one object.
    nlohmann::json getRoutingStats() const;
    // Sets the router's logger level only; the endpoints keep theirs.
    void setLogLevel(spdlog::level::level_enum level);

  private:
    struct DeliveryTime;

    // A reader-writer lock whose waiting writers block new readers (the C
    // library's writer-preferring kind where it has one). Readers must not take it
    // twice on one thread. lock() and lock_shared() throw std::system_error when
    // the system refuses. The system's lock lives in the storage below, so that
    // this header needs no system header and routing reaches the lock without an
    // indirection; its calls are defined beside the router's, which inlines them.
    class TAMBERLINE_CAPABILITY("mutex") RouterLock {
      public:
        TAMBERLINE_LOCAL RouterLock();
        TAMBERLINE_LOCAL ~RouterLock();
        RouterLock(const RouterLock&) = delete;
        RouterLock& operator=(const RouterLock&) = delete;
        TAMBERLINE_LOCAL void lock() TAMBERLINE_ACQUIRE();
        TAMBERLINE_LOCAL void unlock() noexcept TAMBERLINE_RELEASE();
        TAMBERLINE_LOCAL void lock_shared() TAMBERLINE_ACQUIRE_SHARED();
        TAMBERLINE_LOCAL void unlock_shared() noexcept TAMBERLINE_RELEASE_SHARED();

      private:
        // Room for the system's reader-writer lock (56 bytes on 64-bit Linux, 32
        // on 32-bit); the router's source checks that it fits.
        static constexpr std::size_t kStorageBytes = sizeof(void*) == 8 ? 56 : 32;
        TAMBERLINE_LOCAL void* native() noexcept;
        alignas(alignof(long)) unsigned char storage[kStorageBytes];
    };
    using Exclusive = details::LockGuard<RouterLock>;
    using Shared = details::SharedLockGuard<RouterLock>;

    TAMBERLINE_LOCAL IntraIOManager();
    nlohmann::json buildRoutingStats() const TAMBERLINE_REQUIRES_SHARED(managerMutex);
    // `Payload` is a const or movable nlohmann::json reference.
    template <typename Payload>
    TAMBERLINE_LOCAL void route(const std::string& sourceId, const std::string& topic,
                                Payload&& data);
    // One route's test in routeMessage: true when the message goes to its
    // target.
    TAMBERLINE_LOCAL bool accepts(const details::Route& route, const std::string& sourceId,
                                  const std::string& topic, bool routeLines) const
        TAMBERLINE_REQUIRES_SHARED(managerMutex);
    // Delivers to an accepted route and writes its line.
    template <typename Payload>
    void deliverTo(const details::Route& route, const std::string& sourceId,
                   const std::string& topic, Payload&& data, bool routeLines,
                   DeliveryTime& time) const TAMBERLINE_REQUIRES_SHARED(managerMutex);

    std::shared_ptr<spdlog::logger> logger;
    mutable RouterLock managerMutex;

    // State below is protected by managerMutex.
    std::unordered_map<std::string, std::shared_ptr<IIntraIODelivery>> instances
        TAMBERLINE_GUARDED_BY(managerMutex);
    std::unique_ptr<details::RouteTable> routes TAMBERLINE_GUARDED_BY(managerMutex);

    // Raised by routing under the shared lock; read from anywhere.
    std::atomic<uint64_t> totalRoutedMessages{0};
    // Raised only under the exclusive lock; read from anywhere.
    std::atomic<uint64_t> totalRoutes{0};
};

}  // namespace tamberline
