// The frame that carries one bus message on NATS: who sent it, its sequence
// number, its exact topic and its payload as MessagePack. Pure functions, safe
// from any thread; internal to the bridge library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tamberline::nats_wire {

// One message on the wire: who sent it (the process and the bridge), its
// sequence number among that bridge's messages on the same topic, the exact
// topic, and the payload as MessagePack.
struct FrameHeader {
    uint64_t originProcess = 0;
    uint64_t originBridge = 0;
    uint64_t sequence = 0;
    std::string_view topic;  // points into the decoded bytes
};

constexpr size_t kSequenceOffset = 17;

// Encodes a frame with sequence number 0; the sender patches the number in place
// with setSequence. The payload's bytes are those the JSON library's own
// MessagePack writer gives. Throws std::invalid_argument for a discarded value
// (at any depth), which MessagePack cannot hold, and std::length_error for a
// topic beyond 4 GiB or a string, binary or container beyond 2^32 - 1.
std::vector<uint8_t> encodeFrame(uint64_t originProcess, uint64_t originBridge,
                                 std::string_view topic, const nlohmann::json& data);
void setSequence(std::vector<uint8_t>& frame, uint64_t sequence);

// The header of a frame and the offset of its payload; nullopt for bytes that are
// not a frame of this version.
std::optional<FrameHeader> decodeHeader(const uint8_t* bytes, size_t size, size_t& payloadOffset);

}  // namespace tamberline::nats_wire
