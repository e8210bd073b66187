#include "NatsWireClient.h"

#include <cstdio>
#include <random>
#include <stdexcept>
#include <vector>

#include "WireFormat.h"

namespace tamberline::testing {

namespace wire = tamberline::nats_wire;

namespace {

uint64_t randomWord() {
    std::random_device device;
    return (static_cast<uint64_t>(device()) << 32) | device();
}

}  // namespace

NatsWireClient::NatsWireClient(const std::string& url, const std::string& subjectPrefix,
                               bool everyAsker)
    : prefix(subjectPrefix), origin(randomWord()), tokens(randomWord()) {
    reply = freshReplySubject();
    const std::string subscribed = everyAsker ? "_reply." + prefix + ".*" : reply;
    if (natsConnection_ConnectTo(&connection, url.c_str()) != NATS_OK ||
        natsConnection_SubscribeSync(&replies, connection, subscribed.c_str()) != NATS_OK ||
        natsSubscription_SetPendingLimits(replies, -1, -1) != NATS_OK ||
        natsConnection_Flush(connection) != NATS_OK) {
        natsSubscription_Destroy(replies);
        natsConnection_Destroy(connection);
        throw std::runtime_error("cannot connect a wire client to " + url);
    }
}

NatsWireClient::~NatsWireClient() {
    natsSubscription_Destroy(replies);
    natsConnection_Destroy(connection);
}

std::string NatsWireClient::freshReplySubject() {
    char token[33];
    const uint64_t high = tokens();
    std::snprintf(token, sizeof token, "%016llx%016llx", static_cast<unsigned long long>(high),
                  static_cast<unsigned long long>(tokens()));
    return "_reply." + prefix + "." + token;
}

std::vector<uint8_t> NatsWireClient::encode(const std::string& topic,
                                            const nlohmann::json& data) const {
    return wire::encodeFrame(origin, 1, topic, data);
}

void NatsWireClient::sendFrame(const std::string& topic, std::vector<uint8_t>& frame,
                               const std::string& replySubject) {
    wire::setSequence(frame, ++sequences[topic]);
    const std::string subject = wire::topicSubject(prefix, topic);
    natsConnection_PublishRequest(connection, subject.c_str(), replySubject.c_str(), frame.data(),
                                  static_cast<int>(frame.size()));
}

void NatsWireClient::send(const std::string& topic, const nlohmann::json& data) {
    send(topic, data, reply);
}

void NatsWireClient::send(const std::string& topic, const nlohmann::json& data,
                          const std::string& replySubject) {
    std::vector<uint8_t> frame = encode(topic, data);
    sendFrame(topic, frame, replySubject);
}

bool NatsWireClient::flush(std::chrono::milliseconds timeout) {
    return natsConnection_FlushTimeout(connection, timeout.count()) == NATS_OK;
}

std::optional<NatsWireClient::Reply> NatsWireClient::next(std::chrono::milliseconds timeout,
                                                          bool decode) {
    natsMsg* message = nullptr;
    const natsStatus status = natsSubscription_NextMsg(&message, replies, timeout.count());
    if (status == NATS_NO_RESPONDERS) {
        Reply none;
        none.noResponders = true;
        return none;
    }
    if (status != NATS_OK) {
        return std::nullopt;
    }
    const auto* bytes = reinterpret_cast<const uint8_t*>(natsMsg_GetData(message));
    const auto size = static_cast<size_t>(natsMsg_GetDataLength(message));
    size_t offset = 0;
    std::optional<Reply> got;
    if (const auto header = wire::decodeHeader(bytes, size, offset)) {
        got = Reply{header->originProcess,
                    header->originBridge,
                    header->sequence,
                    std::string(header->topic),
                    nullptr,
                    natsMsg_GetSubject(message)};
        if (decode) {
            got->data = wire::decodePayload(bytes + offset, size - offset).value_or(nullptr);
        }
    }
    if (!got) {
        got = Reply{};  // not a frame: origin 0, no topic
        got->subject = natsMsg_GetSubject(message);
    }
    natsMsg_Destroy(message);
    return got;
}

}  // namespace tamberline::testing
