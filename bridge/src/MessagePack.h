// The payload of a frame: MessagePack written and read with the JSON library's
// own values and bytes, and the UTF-8 check its strings pass. Pure functions,
// safe from any thread; internal to the bridge library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tamberline::nats_wire {

// Appends `data` as MessagePack, byte for byte as the JSON library's own writer
// does. Throws std::invalid_argument for a discarded value (at any depth) and
// std::length_error for a string, binary or container beyond 2^32 - 1.
void appendMessagePack(std::vector<uint8_t>& out, const nlohmann::json& data);

// Why a payload was refused.
enum class PayloadRefusal { none, malformed, invalidUtf8 };

// The payload's value; nullopt when it is not MessagePack, has bytes left over,
// nests deeper than the bus accepts (checked while reading, so no deep
// recursion) or holds a string or key that is not valid UTF-8, which no JSON
// text could carry on. `why`, when given, says which.
std::optional<nlohmann::json> decodePayload(const uint8_t* bytes, size_t size,
                                            PayloadRefusal* why = nullptr);

// Whether `text` is well-formed UTF-8: no overlong forms, no surrogates, nothing
// beyond U+10FFFF.
bool isValidUtf8(std::string_view text);

}  // namespace tamberline::nats_wire
