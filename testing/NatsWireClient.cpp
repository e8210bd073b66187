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

NatsWireClient::NatsWireClient(const std::string& url, const std::string& subjectPrefix)
    : prefix(subjectPrefix), origin(randomWord()) {
    char token[33];
    std::snprintf(token, sizeof token, "%016llx%016llx",
                  static_cast<unsigned long long>(randomWord()),
                  static_cast<unsigned long long>(randomWord()));
    reply = "_reply." + prefix + "." + token;
    if (natsConnection_ConnectTo(&connection, url.c_str()) != NATS_OK ||
        natsConnection_SubscribeSync(&replies, connection, reply.c_str()) != NATS_OK ||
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

void NatsWireClient::send(const std::string& topic, const nlohmann::json& data) {
    std::vector<uint8_t> frame = wire::encodeFrame(origin, 1, topic, data);
    wire::setSequence(frame, ++sequences[topic]);
    const std::string subject = wire::topicSubject(prefix, topic);
    natsConnection_PublishRequest(connection, subject.c_str(), reply.c_str(), frame.data(),
                                  static_cast<int>(frame.size()));
}

bool NatsWireClient::flush(std::chrono::milliseconds timeout) {
    return natsConnection_FlushTimeout(connection, timeout.count()) == NATS_OK;
}

std::optional<NatsWireClient::Reply> NatsWireClient::next(std::chrono::milliseconds timeout,
                                                          bool decode) {
    natsMsg* message = nullptr;
    if (natsSubscription_NextMsg(&message, replies, timeout.count()) != NATS_OK) {
        return std::nullopt;
    }
    const auto* bytes = reinterpret_cast<const uint8_t*>(natsMsg_GetData(message));
    const auto size = static_cast<size_t>(natsMsg_GetDataLength(message));
    size_t offset = 0;
    std::optional<Reply> got;
    if (const auto header = wire::decodeHeader(bytes, size, offset)) {
        got = Reply{header->originProcess, header->originBridge, header->sequence,
                    std::string(header->topic), nullptr};
        if (decode) {
            got->data = wire::decodePayload(bytes + offset, size - offset).value_or(nullptr);
        }
    }
    natsMsg_Destroy(message);
    if (!got) {
        return Reply{};  // not a frame: origin 0, no topic
    }
    return got;
}

}  // namespace tamberline::testing
