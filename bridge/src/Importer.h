// The import side of a bridge: the NATS client's delivery thread screens each
// message (frame, origin, subject, size; its sequence number noted) and queues
// it in the intake under its sender; one import thread decodes what waits and
// publishes it on the local bus. Internal to the bridge library.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nats/nats.h>
#include <nlohmann/json.hpp>

#include "BridgeCounters.h"
#include "ImportIntake.h"
#include "SequenceTracker.h"
#include "tamberline/NatsBridge.h"
#include "tamberline/TopicPattern.h"

namespace tamberline::nats_wire {
struct FrameHeader;
}

namespace tamberline::nats_bridge {

class Importer {
  public:
    // How a message from NATS came: on its topic's shared subject, on this
    // bridge's own reply subject, or on another bridge's reply subject, which an
    // observing bridge (a recorder) takes too.
    enum class Arrival { Shared, OwnReply, ObservedReply };

    // Publishes on the bus as `busId`. `ownReplySubject` is this bridge's reply
    // subject (may be empty); answers on it are matched to the private reply
    // patterns, everything else to the import patterns.
    Importer(const NatsBridgeOptions& options, const std::string& busId, std::string replyNamespace,
             std::string ownReplySubject, BridgeCounters& counters, SequenceTracker& sequences);
    Importer(const Importer&) = delete;
    Importer& operator=(const Importer&) = delete;
    ~Importer();

    // Takes the private reply patterns; the bridge's construction refuses a bad
    // export pattern before a bad reply pattern, so they come apart.
    void takeReplyPatterns();

    // Starts the import thread; before the first message can arrive.
    void start();
    // Once no delivery can start any more: what waits is still imported.
    void stop();

    // On the client's delivery thread: screens the message (taking it over) and
    // queues it for the import thread under its origin, or refuses it.
    void admit(natsMsg* msg, Arrival arrival);

    size_t queued() const { return intake.size(); }

    // The client's message handlers; the closure is the Importer.
    static void onMessage(natsConnection*, natsSubscription*, natsMsg* msg, void* closure);
    static void onPrivateReply(natsConnection*, natsSubscription*, natsMsg* msg, void* closure);
    static void onObservedReply(natsConnection*, natsSubscription*, natsMsg* msg, void* closure);

  private:
    struct MessageDestroyer {
        void operator()(natsMsg* msg) const { natsMsg_Destroy(msg); }
    };
    // A message taken from the client, handed back to it when dropped.
    using MessageHandle = std::unique_ptr<natsMsg, MessageDestroyer>;
    // A message from NATS the delivery thread has screened, waiting in the intake.
    struct Arrived {
        MessageHandle msg;
        Arrival arrival = Arrival::Shared;
    };

    static void importReply(natsMsg* msg, void* closure, Arrival arrival);
    void importLoop();
    // The cheap checks, which need no decoding: whether the frame is for this
    // bridge, travels on its topic's subject and fits; notes its sequence number.
    bool screen(const natsMsg* msg, Arrival arrival);
    // On the import thread: decodes the payload and publishes it on the bus.
    void importScreened(const Arrived& message);
    bool matchesImport(std::string_view topic, Arrival arrival) const;
    void takeReplySubject(nlohmann::json& data, const char* replySubject) const;
    void noteSequence(const nats_wire::FrameHeader& header, Arrival arrival);

    const NatsBridgeOptions& options;
    const std::string& busId;
    const std::string replyNamespace;  // "_reply.<prefix>."
    const std::string replySubject;    // this bridge's own; may be empty
    BridgeCounters& counters;
    SequenceTracker& sequences;
    std::vector<TopicPattern> importPatterns;
    std::vector<TopicPattern> replyPatterns;

    // Messages from NATS, screened, waiting for the import thread by origin.
    nats_wire::ImportIntake<Arrived> intake;
    std::thread importer;
};

}  // namespace tamberline::nats_bridge
