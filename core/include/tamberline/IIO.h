// The vocabulary every participant of the in-process bus shares: the message
// record, subscription options, the health snapshot, the transport kind, and the
// two endpoint interfaces (IIO for the owner, IIntraIODelivery for the router).
// These are plain types and interfaces; thread safety is up to each implementation.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "tamberline/Export.h"

namespace tamberline {

// One message as a subscriber receives it. `timestamp` is the receiving
// endpoint's wall-clock time of acceptance, in milliseconds since the epoch.
struct Message {
    std::string topic;
    nlohmann::json data;
    uint64_t timestamp = 0;
};

// Options of one subscription; only low-frequency subscriptions look at
// `replaceable` and `interval`. `batchSize` and `compress` are carried and logged.
struct SubscriptionConfig {
    bool replaceable = false;
    int32_t interval = 30000;  // milliseconds
    int32_t batchSize = 100;
    bool compress = false;
};

// Snapshot returned by IIO::getHealth.
struct IOHealth {
    int32_t queueSize = 0;
    int32_t maxQueueSize = 0;
    bool dropping = false;
    float averageProcessingRate = 0.0f;
    int32_t droppedMessageCount = 0;
};

// Transport kind. The underlying type is fixed so that any integer value can be
// carried (and reported as "unknown") without leaving the enumeration's range.
enum IOType : int {
    INTRA = 0,
    LOCAL = 1,
    NETWORK = 2,
};

// The endpoint as its owner sees it.
class TAMBERLINE_API IIO {
  public:
    virtual ~IIO() = default;

    virtual void publish(const std::string& topic, const nlohmann::json& data) = 0;
    virtual void subscribe(const std::string& topicPattern,
                           const SubscriptionConfig& config = SubscriptionConfig{}) = 0;
    virtual void subscribeLowFreq(const std::string& topicPattern,
                                  const SubscriptionConfig& config = SubscriptionConfig{}) = 0;
    // Number of messages waiting to be pulled (a count, not a flag).
    virtual int32_t hasMessages() const = 0;
    // Removes and returns the next waiting message; throws std::runtime_error when none waits.
    virtual Message pullMessage() = 0;
    virtual IOHealth getHealth() const = 0;
    virtual IOType getType() const = 0;
};

// The endpoint as the router sees it: the router calls deliverMessage once per
// matching route, with that route's frequency class.
class TAMBERLINE_API IIntraIODelivery {
  public:
    virtual ~IIntraIODelivery() = default;

    virtual void deliverMessage(const std::string& topic, const nlohmann::json& data,
                                bool isLowFreq) = 0;
    virtual const std::string& getInstanceId() const = 0;
};

}  // namespace tamberline
