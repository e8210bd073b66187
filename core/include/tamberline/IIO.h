// The vocabulary every participant of the in-process bus shares: the message
// record, subscription options, the health snapshot, the transport kind, and the
// two endpoint interfaces (IIO for the owner, IIntraIODelivery for the router).
// These are plain types and interfaces; thread safety is up to each implementation.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tamberline/Export.h"
#include "tamberline/JsonAbi.h"

namespace tamberline {

// One message as a subscriber receives it. `timestamp` is the receiving
// endpoint's wall-clock time of acceptance, in milliseconds since the epoch.
struct Message {
    std::string topic;       // the topic it was published under
    nlohmann::json data;     // the payload, owned by the message
    uint64_t timestamp = 0;  // ms since the epoch, see above
};

// Options of one subscription; only low-frequency subscriptions look at
// `replaceable` and `interval`. `batchSize` and `compress` are carried and logged.
struct SubscriptionConfig {
    bool replaceable = false;  // keep only the newest message per topic in a batch
    int32_t interval = 30000;  // milliseconds between low-frequency releases
    int32_t batchSize = 100;   // carried and logged, never enforced
    bool compress = false;     // carried and logged, never applied
};

// Snapshot returned by IIO::getHealth.
struct IOHealth {
    int32_t queueSize = 0;               // messages waiting in both queues
    int32_t maxQueueSize = 0;            // the queue limit both queues share
    bool dropping = false;               // the queues are at the limit: the next delivery drops
    float averageProcessingRate = 0.0f;  // messages pulled per second, last window of >= 1 s
    int32_t droppedMessageCount = 0;     // high-frequency messages dropped since creation
};

// Transport kind. The underlying type is fixed so that any integer value can be
// carried (and reported as "unknown") without leaving the enumeration's range.
enum IOType : int {
    INTRA = 0,
    LOCAL = 1,
    NETWORK = 2,
};

// The endpoint as its owner sees it. Every call is the owner's (the program or
// module that created the endpoint), except wake, which any thread may call.
class TAMBERLINE_API IIO {
  public:
    virtual ~IIO() = default;

    // Sends `data` under `topic` to every other endpoint whose subscription
    // matches; the caller keeps `data`.
    // @throws std::invalid_argument for a payload nested too deep (the bus throws
    // tamberline::InvalidArgument, tamberline/Error.h), and whatever the transport
    // or a delivery throws.
    virtual void publish(const std::string& topic, const nlohmann::json& data) = 0;
    // The same, handing the payload over, so that a transport can keep the value
    // itself instead of copying it. This version publishes it as a const value.
    virtual void publish(const std::string& topic, nlohmann::json&& data) {
        publish(topic, static_cast<const nlohmann::json&>(data));
    }
    // Receives, from now on, every message whose topic matches `topicPattern`
    // (see TopicPattern), queued as it arrives. Nothing is subscribed when it throws.
    // @throws std::regex_error for a rejected pattern (the bus throws
    // tamberline::TopicPatternError), and what else the transport throws.
    virtual void subscribe(const std::string& topicPattern,
                           const SubscriptionConfig& config = SubscriptionConfig{}) = 0;
    // The same, but matching messages are held in a batch that the owner
    // releases with processLowFreqSubscriptions or forceProcessLowFreqBatches.
    virtual void subscribeLowFreq(const std::string& topicPattern,
                                  const SubscriptionConfig& config = SubscriptionConfig{}) = 0;
    // Number of messages waiting to be pulled (a count, not a flag).
    virtual int32_t hasMessages() const = 0;
    // Removes and returns the next waiting message.
    // @throws std::runtime_error when none waits (the bus throws
    // tamberline::RuntimeError).
    virtual Message pullMessage() = 0;
    // A snapshot of the queues and counters; never throws for the endpoint's state.
    virtual IOHealth getHealth() const = 0;
    // The transport kind of this endpoint.
    virtual IOType getType() const = 0;

    // Removes and returns up to `maxCount` waiting messages, in the order that
    // repeated pullMessage calls would return them; empty when none waits (never
    // throws for that). This version pulls one at a time; implementations that
    // can take a batch at once override it.
    virtual std::vector<Message> pullMessages(size_t maxCount) {
        std::vector<Message> messages;
        while (messages.size() < maxCount && hasMessages() > 0) {
            messages.push_back(pullMessage());
        }
        return messages;
    }
    // The same into the caller's vector, which is emptied first: a consumer that
    // keeps one vector for its batches lets a transport reuse its storage, so
    // that pulling allocates nothing once both have grown. Returns the number of
    // messages now in `batch`. This version assigns pullMessages' result.
    virtual size_t pullMessagesInto(std::vector<Message>& batch, size_t maxCount) {
        batch = pullMessages(maxCount);
        return batch.size();
    }

    // Blocks the calling thread until a message waits, `timeout` passes, wake()
    // is called or the endpoint is being destroyed, whichever comes first.
    // Returns the number of messages waiting (hasMessages), 0 at the timeout.
    // A timeout of zero or less only reads the count. Never throws.
    // This version polls hasMessages every millisecond and cannot be woken
    // early; transports that can park a thread override both calls.
    virtual int32_t waitForMessages(std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            const int32_t waiting = hasMessages();
            const auto now = std::chrono::steady_clock::now();
            if (waiting > 0 || now >= deadline) {
                return waiting;
            }
            std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
                std::chrono::milliseconds(1), deadline - now));
        }
    }
    // Makes every thread blocked in waitForMessages on this endpoint return now,
    // with whatever count is waiting (possibly 0). Safe from any thread. This
    // version does nothing.
    virtual void wake() {}

    // Low-frequency batches (subscribeLowFreq) are released only when the owner
    // asks: processLowFreqSubscriptions moves every batch whose interval has passed
    // into the queue, forceProcessLowFreqBatches every batch at once. The owner calls
    // one of them, on its own schedule, before pulling. Throw only std::bad_alloc.
    // These versions do nothing: a transport without low-frequency batches.
    virtual void processLowFreqSubscriptions() {}
    // See processLowFreqSubscriptions.
    virtual void forceProcessLowFreqBatches() {}
};

// The endpoint as the router sees it: the router calls deliverRouted once
// per matching route, with that route's frequency class. Only the router calls
// these; an owner publishes through IIO::publish instead.
class TAMBERLINE_API IIntraIODelivery {
  public:
    virtual ~IIntraIODelivery() = default;

    // Accepts one routed message; the endpoint copies what it keeps and stamps it
    // with its own reading of the system clock.
    virtual void deliverMessage(const std::string& topic, const nlohmann::json& data,
                                bool isLowFreq) = 0;
    // The id the endpoint is registered under; valid as long as the endpoint.
    virtual const std::string& getInstanceId() const = 0;

    // The same, with the acceptance time already read: the router reads the
    // clock once per publish and shares it among that publish's deliveries, all
    // of which are accepted within the same call. `timestamp` is in milliseconds
    // since the epoch. This version ignores it and calls deliverMessage, so an
    // endpoint that only implements deliverMessage is told of every delivery.
    virtual void deliverMessageAt(const std::string& topic, const nlohmann::json& data,
                                  bool isLowFreq, uint64_t timestamp) {
        (void)timestamp;
        deliverMessage(topic, data, isLowFreq);
    }

    // The same, naming the route pattern that the router has just matched
    // against `topic`: an endpoint that subscribed with that very pattern knows
    // the topic matches it without testing it again. The caller guarantees that
    // `routePattern` matches `topic`; what the endpoint accepts is still decided
    // by its own subscriptions.
    // This version ignores it and calls deliverMessageAt.
    virtual void deliverRouted(const std::string& topic, const nlohmann::json& data, bool isLowFreq,
                               uint64_t timestamp, const std::string& routePattern) {
        (void)routePattern;
        deliverMessageAt(topic, data, isLowFreq, timestamp);
    }

    // The same as deliverFrom, handing `data` over: the router passes the payload
    // of a publish this way to the last of its receivers, which may keep the value
    // itself. This version calls deliverFrom with it.
    virtual void deliverRoutedMove(const std::string& sourceId, const std::string& topic,
                                   nlohmann::json&& data, bool isLowFreq, uint64_t timestamp,
                                   const std::string& routePattern) {
        deliverFrom(sourceId, topic, static_cast<const nlohmann::json&>(data), isLowFreq, timestamp,
                    routePattern);
    }

    // The same, naming the instance id of the endpoint that published the
    // message, for participants that keep who said what (a recorder). The router
    // delivers every copy of a publish through this call (or deliverRoutedMove).
    // This version ignores it and calls deliverRouted.
    virtual void deliverFrom(const std::string& sourceId, const std::string& topic,
                             const nlohmann::json& data, bool isLowFreq, uint64_t timestamp,
                             const std::string& routePattern) {
        (void)sourceId;
        deliverRouted(topic, data, isLowFreq, timestamp, routePattern);
    }
};

}  // namespace tamberline
