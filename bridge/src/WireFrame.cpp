#include "WireFrame.h"

#include <algorithm>
#include <stdexcept>

#include "MessagePack.h"

namespace tamberline::nats_wire {
namespace {

using json = nlohmann::json;

constexpr uint8_t kFrameVersion = 1;
constexpr size_t kHeaderSize = 1 + 8 + 8 + 8 + 4;
constexpr size_t kPayloadRoom = 96;

void putU64(std::vector<uint8_t>& out, size_t at, uint64_t value) {
    for (int i = 7; i >= 0; --i) {
        out[at++] = static_cast<uint8_t>(value >> (i * 8));
    }
}

uint64_t getU64(const uint8_t* in) {
    uint64_t value = 0;
    for (int i = 0; i < 8; ++i) {
        value = (value << 8) | in[i];
    }
    return value;
}

}  // namespace

std::vector<uint8_t> encodeFrame(uint64_t originProcess, uint64_t originBridge,
                                 std::string_view topic, const json& data) {
    if (topic.size() > UINT32_MAX) {
        throw std::length_error("topic too long for a frame");
    }
    if (data.is_discarded()) {
        // MessagePack would write nothing at all for it.
        throw std::invalid_argument("a discarded JSON value has no encoding");
    }
    std::vector<uint8_t> frame;
    // Room for a small payload too: the writer appends byte by byte, and a
    // vector grown from the header's size alone is copied once or twice on the
    // way; a large payload grows it as before.
    frame.reserve(kHeaderSize + topic.size() + kPayloadRoom);
    frame.resize(kHeaderSize + topic.size());
    frame[0] = kFrameVersion;
    putU64(frame, 1, originProcess);
    putU64(frame, 9, originBridge);
    putU64(frame, kSequenceOffset, 0);
    const auto length = static_cast<uint32_t>(topic.size());
    for (int i = 0; i < 4; ++i) {
        frame[25 + i] = static_cast<uint8_t>(length >> ((3 - i) * 8));
    }
    std::copy(topic.begin(), topic.end(), frame.begin() + kHeaderSize);
    appendMessagePack(frame, data);
    return frame;
}

void setSequence(std::vector<uint8_t>& frame, uint64_t sequence) {
    putU64(frame, kSequenceOffset, sequence);
}

std::optional<FrameHeader> decodeHeader(const uint8_t* bytes, size_t size, size_t& payloadOffset) {
    if (size < kHeaderSize || bytes[0] != kFrameVersion) {
        return std::nullopt;
    }
    uint32_t length = 0;
    for (int i = 0; i < 4; ++i) {
        length = (length << 8) | bytes[25 + i];
    }
    if (length > size - kHeaderSize) {
        return std::nullopt;
    }
    FrameHeader header;
    header.originProcess = getU64(bytes + 1);
    header.originBridge = getU64(bytes + 9);
    header.sequence = getU64(bytes + kSequenceOffset);
    header.topic = std::string_view(reinterpret_cast<const char*>(bytes + kHeaderSize), length);
    payloadOffset = kHeaderSize + length;
    return header;
}

}  // namespace tamberline::nats_wire
