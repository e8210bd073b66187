#include "Exporter.h"

#include <climits>
#include <utility>

#include "WireFormat.h"

namespace tamberline::nats_bridge {
namespace {

using json = nlohmann::json;
namespace wire = nats_wire;

// The router calls a participant once per matching route, so a topic matching
// two export patterns arrives twice within one routing walk, with the same topic
// and value objects. The walk is remembered here so that it is exported once.
struct RoutingWalk {
    const void* exporter = nullptr;
    const std::string* topic = nullptr;
    const nlohmann::json* data = nullptr;
    size_t repeatsLeft = 0;
};
thread_local RoutingWalk currentWalk;

}  // namespace

Exporter::Exporter(const NatsBridgeOptions& opts, BridgeCounters& counts, uint64_t bridge,
                   std::string replies, std::string ownReplySubject)
    : options(opts),
      counters(counts),
      bridgeId(bridge),
      replyNamespace(std::move(replies)),
      replySubject(std::move(ownReplySubject)) {
    for (const std::string& pattern : options.exportPatterns) {
        exportPatterns.emplace_back(pattern);  // refuses a bad pattern before connecting
    }
}

Exporter::~Exporter() {
    if (sender.joinable()) {
        stop(Clock::now());
    }
}

bool Exporter::repeatOfThisWalk(const std::string& topic, const json& data) {
    if (exportPatterns.size() < 2) {
        return false;
    }
    RoutingWalk& walk = currentWalk;
    if (walk.repeatsLeft > 0 && walk.exporter == this && walk.topic == &topic &&
        walk.data == &data) {
        --walk.repeatsLeft;
        return true;
    }
    size_t matching = 0;
    for (const TopicPattern& pattern : exportPatterns) {
        matching += pattern.matches(topic) ? 1 : 0;
    }
    walk = RoutingWalk{this, &topic, &data, matching > 0 ? matching - 1 : 0};
    return false;
}

void Exporter::offer(const std::string& topic, const json& data) {
    if (importingOnThisThread || repeatOfThisWalk(topic, data)) {
        return;
    }
    Outgoing message;
    try {
        message.topic = topic;
        const auto replyTo = data.is_object() ? data.find(kReplyToKey) : data.end();
        if (replyTo == data.end()) {
            message.frame = wire::encodeFrame(processOrigin(), bridgeId, topic, data);
        } else {
            // An answer to one asker goes to its reply subject only, without the member.
            if (replyTo->is_string() &&
                isReplySubject(replyTo->get_ref<const std::string&>(), replyNamespace)) {
                message.replySubject = replyTo->get<std::string>();
            }
            json answer = data;
            answer.erase(kReplyToKey);
            message.frame = wire::encodeFrame(processOrigin(), bridgeId, topic, answer);
        }
    } catch (const std::exception& error) {
        counters.refuse(counters.unencodable, counters.decodeLog, [&] {
            return "cannot encode a message on '" + shortTopic(topic) + "': " + error.what();
        });
        return;
    }
    {
        WaitableLock lock(queueMutex);
        const size_t bytes = message.bytes();
        if (queue.size() < options.maxQueuedMessages &&
            queueBytes + bytes <= options.maxQueuedBytes && !stopping) {
            queueBytes += bytes;
            queue.push_back(std::move(message));
            // A busy sender takes the message with its next batch unasked.
            if (senderWaiting) {
                queueChanged.notify_all();
            }
            return;
        }
    }
    counters.refuse(counters.queueFull, counters.queueLog, [&] {
        return "export queue full; dropped a message on '" + shortTopic(topic) + "'";
    });
}

void Exporter::start(natsConnection* client) {
    connection = client;
    sender = std::thread([this] { sendLoop(); });
}

void Exporter::stop(Clock::time_point deadline) {
    if (!sender.joinable()) {
        return;
    }
    {
        WaitableLock lock(queueMutex);
        closeDeadline = deadline;
        closeRequested.store(true, std::memory_order_release);
        stopping = true;
        queueChanged.notify_all();
    }
    sender.join();
}

void Exporter::noteBacklog(Backlog& backlog) const {
    WaitableLock lock(queueMutex);
    backlog.queued = queue.size();
    backlog.queuedBytes = queueBytes;
}

void Exporter::sendLoop() {
    std::deque<Outgoing> batch;
    WaitableLock lock(queueMutex);
    for (;;) {
        if (queue.empty()) {
            senderBusy = false;
            senderWaiting = true;
            queueChanged.notify_all();
            queueChanged.wait(lock.forWaiting(), [&]() TAMBERLINE_REQUIRES(queueMutex) {
                return !queue.empty() || stopping;
            });
            senderWaiting = false;
        }
        if (queue.empty()) {
            return;
        }
        batch.swap(queue);
        queueBytes = 0;
        senderBusy = true;
        lock.unlock();
        const int64_t payloadLimit = natsConnection_GetMaxPayload(connection);
        size_t done = 0;
        for (; done < batch.size() && !pastCloseDeadline(); ++done) {
            publishOne(batch[done], payloadLimit);
        }
        addSaturating(counters.unsentAtClose, batch.size() - done);
        batch.clear();
        lock.lock();
        if (pastCloseDeadline()) {
            addSaturating(counters.unsentAtClose, queue.size());
            queue.clear();
            queueBytes = 0;
            senderBusy = false;
            queueChanged.notify_all();
            return;
        }
        if (queue.empty() && counters.connected) {
            // Nothing else to send: push the client's buffer out now instead of
            // when its flusher next wakes, which would add about a millisecond to
            // every message of a quiet stream.
            lock.unlock();
            natsConnection_FlushTimeout(connection, 100);
            lock.lock();
        }
    }
}

// Checked per message only once stopping has begun, so sending costs no clock read.
bool Exporter::pastCloseDeadline() const {
    return closeRequested.load(std::memory_order_acquire) && Clock::now() >= closeDeadline;
}

// Answers to one asker are numbered apart from the topic's shared stream (a key
// no topic has, as a subject is never empty and a topic never starts with NUL),
// so that each receiver sees its own numbers without gaps.
Exporter::Channel& Exporter::channelFor(const Outgoing& message) {
    if (message.replySubject.empty()) {
        return channelKeyed(message.topic, message);  // no key built per message
    }
    return channelKeyed(std::string(1, '\0') + message.replySubject + '\0' + message.topic,
                        message);
}

Exporter::Channel& Exporter::channelKeyed(const std::string& key, const Outgoing& message) {
    const bool privateReply = !message.replySubject.empty();
    const std::string& topic = message.topic;
    auto found = channels.find(key);
    if (found != channels.end()) {
        return found->second;
    }
    std::string subject =
        privateReply ? message.replySubject : wire::topicSubject(options.subjectPrefix, topic);
    const size_t bytes = key.size() + subject.size();
    if (channels.size() >= kMaxTrackedTopics ||
        channelBytes + bytes > options.maxTrackedTopicBytes) {
        channels.clear();
        channelBytes = 0;
    }
    channelBytes += bytes;
    return channels.emplace(key, Channel{std::move(subject), 0}).first->second;
}

void Exporter::publishOne(Outgoing& message, int64_t limit) {
    Channel& channel = channelFor(message);
    if (message.frame.size() > static_cast<size_t>(INT_MAX) ||
        (limit > 0 && message.frame.size() > static_cast<uint64_t>(limit))) {
        counters.refuse(counters.oversized, counters.oversizeLog, [&] {
            return "message on '" + shortTopic(message.topic) + "' is " +
                   std::to_string(message.frame.size()) + " bytes, above the server's limit of " +
                   std::to_string(limit);
        });
        return;
    }
    // The number is taken only when NATS accepts the message, so a refusal
    // here is not counted a second time as a gap by the receivers.
    wire::setSequence(message.frame, channel.sequence + 1);
    const natsStatus status =
        replySubject.empty()
            ? natsConnection_Publish(connection, channel.subject.c_str(), message.frame.data(),
                                     static_cast<int>(message.frame.size()))
            : natsConnection_PublishRequest(connection, channel.subject.c_str(),
                                            replySubject.c_str(), message.frame.data(),
                                            static_cast<int>(message.frame.size()));
    if (status == NATS_OK) {
        ++channel.sequence;
        counters.sent.fetch_add(1);
    } else if (status == NATS_MAX_PAYLOAD) {
        counters.refuse(counters.oversized, counters.oversizeLog, [&] {
            return "message on '" + shortTopic(message.topic) +
                   "' exceeds the server's payload limit";
        });
    } else {
        counters.refuse(counters.publishFailed, counters.publishLog, [&] {
            return "could not hand a message on '" + shortTopic(message.topic) +
                   "' to NATS: " + natsStatus_GetText(status);
        });
    }
}

bool Exporter::flush(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    {
        WaitableLock lock(queueMutex);
        if (!queueChanged.wait_until(
                lock.forWaiting(), deadline,
                [&]() TAMBERLINE_REQUIRES(queueMutex) { return queue.empty() && !senderBusy; })) {
            return false;
        }
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 && natsConnection_FlushTimeout(connection, left) == NATS_OK;
}

}  // namespace tamberline::nats_bridge
