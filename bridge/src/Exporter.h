// The export side of a bridge: bus messages encoded on the publisher's thread
// into a bounded queue, and one sender thread that numbers them per channel and
// hands them to the NATS client. A message that names a reply subject goes to
// that subject only. Internal to the bridge library.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <nats/nats.h>
#include <nlohmann/json.hpp>

#include "BridgeCounters.h"
#include "BridgeSupport.h"
#include "WaitableLock.h"
#include "tamberline/NatsBridge.h"
#include "tamberline/TopicPattern.h"

namespace tamberline::nats_bridge {

class Exporter {
  public:
    // `ownReplySubject`, when not empty, is named as the reply subject of every
    // message sent, so that answers find their way back to this bridge.
    Exporter(const NatsBridgeOptions& options, BridgeCounters& counters, uint64_t bridgeId,
             std::string replyNamespace, std::string ownReplySubject);
    Exporter(const Exporter&) = delete;
    Exporter& operator=(const Exporter&) = delete;
    ~Exporter();

    // Starts the sender on a connected client, which outlives it.
    void start(natsConnection* connection);

    // On the publisher's thread, under the router's lock: encodes and queues, or
    // counts the refusal. Imports of this process and a routing walk's repeats
    // are not sent.
    void offer(const std::string& topic, const nlohmann::json& data);

    // Whether the queue emptied and the server took what was sent within `timeout`.
    bool flush(std::chrono::milliseconds timeout);

    // Stops the sender: what it has not sent by `deadline` is dropped as
    // "unsent_at_close". A write the server does not take blocks it for at most
    // the write deadline beyond.
    void stop(Clock::time_point deadline);

    // Fills in the export queue's messages and bytes.
    void noteBacklog(Backlog& backlog) const;

  private:
    struct Outgoing {
        std::string topic;
        std::vector<uint8_t> frame;
        std::string replySubject;  // when not empty, the only subject it goes to

        // What the message holds in memory while it waits, for the queue's byte bound.
        size_t bytes() const {
            return sizeof(Outgoing) + topic.size() + frame.size() + replySubject.size();
        }
    };
    // Per topic on the sender thread: its subject, computed once, and the
    // sequence number of the last message NATS accepted.
    struct Channel {
        std::string subject;
        uint64_t sequence = 0;
    };

    bool repeatOfThisWalk(const std::string& topic, const nlohmann::json& data);
    void sendLoop();
    bool pastCloseDeadline() const;
    void publishOne(Outgoing& message, int64_t payloadLimit);
    Channel& channelFor(const Outgoing& message);
    Channel& channelKeyed(const std::string& key, const Outgoing& message);

    const NatsBridgeOptions& options;
    BridgeCounters& counters;
    const uint64_t bridgeId;
    const std::string replyNamespace;  // "_reply.<prefix>."
    const std::string replySubject;    // this bridge's own; may be empty
    std::vector<TopicPattern> exportPatterns;
    natsConnection* connection = nullptr;  // set before the sender starts

    mutable WaitableMutex queueMutex;
    std::condition_variable queueChanged;
    std::deque<Outgoing> queue TAMBERLINE_GUARDED_BY(queueMutex);
    size_t queueBytes TAMBERLINE_GUARDED_BY(queueMutex) = 0;
    bool senderBusy TAMBERLINE_GUARDED_BY(queueMutex) = false;
    bool senderWaiting TAMBERLINE_GUARDED_BY(queueMutex) = false;
    bool stopping TAMBERLINE_GUARDED_BY(queueMutex) = false;
    std::thread sender;
    // Set once by stop: the sender drops what it has not sent by closeDeadline.
    Clock::time_point closeDeadline;  // written before closeRequested is set
    std::atomic<bool> closeRequested{false};
    std::unordered_map<std::string, Channel> channels;  // sender thread only
    size_t channelBytes = 0;                            // sender thread only
};

}  // namespace tamberline::nats_bridge
