#include "Importer.h"

#include <optional>
#include <utility>

#include "WireFormat.h"
#include "tamberline/IntraIOManager.h"

namespace tamberline::nats_bridge {
namespace {

using json = nlohmann::json;
namespace wire = nats_wire;

// Messages decoded per turn of the import thread.
constexpr size_t kImportBatch = 128;
// Imported messages go back to the client this many at a time, or once no
// message has come for a millisecond: the client frees them on a collector
// thread of its own, which a returned message wakes when it was idle, so
// returning them one by one (or a few whenever the import thread catches up)
// costs a wake-up per message under load.
constexpr size_t kReturnedTogether = 1024;
constexpr std::chrono::microseconds kReturnWhenIdleAfter{1000};

}  // namespace

Importer::Importer(const NatsBridgeOptions& opts, const std::string& bus, std::string replies,
                   std::string ownReplySubject, BridgeCounters& counts, SequenceTracker& tracker)
    : options(opts),
      busId(bus),
      replyNamespace(std::move(replies)),
      replySubject(std::move(ownReplySubject)),
      counters(counts),
      sequences(tracker),
      intake(opts.maxImportQueuedPerOrigin, opts.maxImportQueued) {
    for (const std::string& pattern : options.importPatterns) {
        importPatterns.emplace_back(pattern);
    }
}

Importer::~Importer() {
    stop();
}

void Importer::takeReplyPatterns() {
    for (const std::string& pattern : options.privateReplyPatterns) {
        replyPatterns.emplace_back(pattern);
    }
}

void Importer::start() {
    importer = std::thread([this] { importLoop(); });
}

void Importer::stop() {
    intake.close();
    if (importer.joinable()) {
        importer.join();
    }
}

void Importer::onMessage(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
    static_cast<Importer*>(closure)->admit(msg, Arrival::Shared);
}

void Importer::onPrivateReply(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
    importReply(msg, closure, Arrival::OwnReply);
}

void Importer::onObservedReply(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
    auto* self = static_cast<Importer*>(closure);
    // This bridge's own answers come through its own subscription.
    if (natsMsg_GetSubject(msg) == self->replySubject) {
        natsMsg_Destroy(msg);
        return;
    }
    importReply(msg, closure, Arrival::ObservedReply);
}

void Importer::importReply(natsMsg* msg, void* closure, Arrival arrival) {
    // A message sent before anyone subscribed to its subject comes back here as
    // the server's "no responders" notice, which is no frame and no loss.
    if (natsMsg_IsNoResponders(msg)) {
        natsMsg_Destroy(msg);
        return;
    }
    static_cast<Importer*>(closure)->admit(msg, arrival);
}

bool Importer::matchesImport(std::string_view topic, Arrival arrival) const {
    for (const TopicPattern& pattern :
         arrival == Arrival::OwnReply ? replyPatterns : importPatterns) {
        if (pattern.matches(topic)) {
            return true;
        }
    }
    return false;
}

void Importer::noteSequence(const wire::FrameHeader& header, Arrival arrival) {
    const SequenceTracker::Seen seen =
        sequences.note(header.originBridge, header.topic, header.sequence,
                       arrival == Arrival::OwnReply ? SequenceTracker::Stream::reply
                                                    : SequenceTracker::Stream::shared);
    if (seen.restarted) {
        addSaturating(counters.sequenceRestarts, 1);
    }
    if (seen.lost > 0) {
        addSaturating(counters.lostInTransit, seen.lost);
        counters.lossLog.warn(counters.logger, [&] {
            return std::to_string(seen.lost) + " message(s) on '" + shortTopic(header.topic) +
                   "' were lost in transit";
        });
    }
}

// The asker's reply subject, when the message names one, is the only
// "reply_to" the local bus sees: one a sender wrote into its payload could send
// the answer to another client.
void Importer::takeReplySubject(json& data, const char* reply) const {
    if (!data.is_object()) {
        return;
    }
    // An observer answers nothing, so it hands its bus no subject to answer on.
    if (reply != nullptr && !options.observePrivateReplies &&
        isReplySubject(reply, replyNamespace)) {
        data[kReplyToKey] = reply;
    } else if (!data.empty()) {
        data.erase(kReplyToKey);
    }
}

void Importer::importLoop() {
    std::vector<Arrived> batch;
    std::vector<Arrived> imported;
    batch.reserve(kImportBatch);
    imported.reserve(kReturnedTogether + kImportBatch);
    const auto giveBack = [&] { imported.clear(); };
    while (intake.takeBatch(batch, kImportBatch, kReturnWhenIdleAfter, giveBack)) {
        for (Arrived& message : batch) {
            importScreened(message);
            imported.push_back(std::move(message));
        }
        if (imported.size() >= kReturnedTogether) {
            giveBack();
        }
    }
    giveBack();
}

void Importer::admit(natsMsg* raw, Arrival arrival) {
    Arrived message{MessageHandle(raw), arrival};
    if (!screen(raw, arrival)) {
        return;
    }
    // The origin is the reply subject the sender names: the one unit of
    // fairness a message carries before it is decoded.
    const char* origin = natsMsg_GetReply(raw);
    switch (
        intake.push(origin == nullptr ? std::string_view() : std::string_view(origin), message)) {
        case wire::ImportIntake<Arrived>::Admission::queued:
            return;
        case wire::ImportIntake<Arrived>::Admission::closed:
            importScreened(message);  // a delivery the close did not wait for
            return;
        case wire::ImportIntake<Arrived>::Admission::originFull:
            counters.refuse(counters.importQueueFull, counters.intakeLog, [&] {
                return "dropped a message from NATS: its sender's import queue is full (" +
                       std::to_string(options.maxImportQueuedPerOrigin) + " messages)";
            });
            return;
        case wire::ImportIntake<Arrived>::Admission::intakeFull:
            counters.refuse(counters.importQueueFull, counters.intakeLog, [&] {
                return "dropped a message from NATS: the import queues are full (" +
                       std::to_string(options.maxImportQueued) + " messages)";
            });
            return;
    }
}

bool Importer::screen(const natsMsg* msg, Arrival arrival) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(natsMsg_GetData(msg));
    const auto size = static_cast<size_t>(natsMsg_GetDataLength(msg));
    const std::string_view subject = natsMsg_GetSubject(msg);
    size_t payloadOffset = 0;
    const std::optional<wire::FrameHeader> header = wire::decodeHeader(bytes, size, payloadOffset);
    if (!header) {
        counters.refuse(counters.undecodable, counters.decodeLog,
                        [] { return "dropped a NATS message that is not a bus message frame"; });
        return false;
    }
    if (header->originProcess == processOrigin() || !matchesImport(header->topic, arrival)) {
        return false;
    }
    // The server's permissions are per subject: a frame may only carry the topic
    // its subject stands for, or a publisher allowed one subject reaches all.
    // This bridge's own reply subject carries the topics of its answers.
    if (arrival == Arrival::Shared &&
        !wire::isTopicSubject(subject, options.subjectPrefix, header->topic)) {
        counters.refuse(counters.mismatchedSubject, counters.subjectLog, [&] {
            return "dropped a message on '" + shortTopic(header->topic) +
                   "' that came on another topic's subject '" + shortTopic(subject) + "'";
        });
        return false;
    }
    // Noted before the size is judged and before the intake may drop it: a
    // refusal here is no gap for the next one. An observer sees one sender's
    // answers to many askers, each numbered on its own, and a member of a queue
    // group the part of a sender's stream the server gives it: neither can
    // tell a loss from a number meant for someone else.
    if (arrival == Arrival::OwnReply ||
        (arrival == Arrival::Shared && options.queueGroup.empty())) {
        noteSequence(*header, arrival);
    }
    if (options.maxImportedBytes > 0 && size > options.maxImportedBytes) {
        counters.refuse(counters.tooLarge, counters.decodeLog, [&] {
            return "dropped a message on '" + shortTopic(header->topic) + "' of " +
                   std::to_string(size) + " bytes, above the import limit of " +
                   std::to_string(options.maxImportedBytes);
        });
        return false;
    }
    return true;
}

void Importer::importScreened(const Arrived& message) {
    natsMsg* msg = message.msg.get();
    const auto* bytes = reinterpret_cast<const uint8_t*>(natsMsg_GetData(msg));
    const auto size = static_cast<size_t>(natsMsg_GetDataLength(msg));
    size_t payloadOffset = 0;
    const std::optional<wire::FrameHeader> header = wire::decodeHeader(bytes, size, payloadOffset);
    if (!header) {
        return;  // screened already; cannot happen
    }
    try {
        wire::PayloadRefusal why = wire::PayloadRefusal::none;
        std::optional<json> data =
            wire::decodePayload(bytes + payloadOffset, size - payloadOffset, &why);
        if (why == wire::PayloadRefusal::invalidUtf8) {
            counters.refuse(counters.invalidUtf8, counters.decodeLog, [&] {
                return "dropped a message on '" + shortTopic(header->topic) +
                       "' holding text that is not valid UTF-8";
            });
            return;
        }
        if (!data) {
            counters.refuse(counters.undecodable, counters.decodeLog, [&] {
                return "dropped a message on '" + shortTopic(header->topic) +
                       "' with an undecodable payload";
            });
            return;
        }
        takeReplySubject(*data,
                         message.arrival == Arrival::Shared ? natsMsg_GetReply(msg) : nullptr);
        importingOnThisThread = true;
        IntraIOManager::getInstance().routeMessage(busId, std::string(header->topic),
                                                   std::move(*data));
        importingOnThisThread = false;
        counters.received.fetch_add(1);
    } catch (const std::exception& error) {
        importingOnThisThread = false;
        counters.refuse(counters.errors, counters.asyncLog, [&] {
            return "local delivery of '" + shortTopic(header->topic) + "' failed: " + error.what();
        });
    }
}

}  // namespace tamberline::nats_bridge
