// The bridge's decoder of what arrives from the network: a frame header, then a
// MessagePack payload. Any bytes must give either a refusal (nullopt) or a value
// that holds the bus's nesting limit, that encodes again into a frame, and whose
// encoding decodes back to the same bytes; the header of a frame built by the
// encoder must come back field by field.
//
// Input layout: the whole input is decoded as a frame, and also as a bare
// payload, so seeds can aim at either decoder.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "WireFormat.h"
#include "tamberline/JsonDepth.h"

namespace {

using json = nlohmann::json;
namespace wire = tamberline::nats_wire;
using tamberline::fuzz::require;

// Version byte, two origins, the sequence number and the topic's length.
constexpr size_t kFrameHeaderBytes = 1 + 8 + 8 + 8 + 4;

// A decoded value survives another trip through the encoder and the decoder.
void checkRoundTrip(const json& value, std::string_view topic) {
    require(!tamberline::exceedsJsonDepth(value), "a decoded payload nests beyond the limit");
    const std::vector<uint8_t> frame = wire::encodeFrame(3, 5, topic, value);
    size_t offset = 0;
    const std::optional<wire::FrameHeader> header =
        wire::decodeHeader(frame.data(), frame.size(), offset);
    require(header.has_value(), "an encoded frame has no header");
    require(header->originProcess == 3 && header->originBridge == 5 && header->sequence == 0 &&
                header->topic == topic,
            "an encoded frame's header changed");
    const std::optional<json> again =
        wire::decodePayload(frame.data() + offset, frame.size() - offset);
    require(again.has_value(), "an encoded payload is refused");
    require(json::to_msgpack(*again) == json::to_msgpack(value),
            "a payload changed on its way through the encoder");
}

void decodeAsFrame(const uint8_t* data, size_t size) {
    size_t offset = 0;
    const std::optional<wire::FrameHeader> header = wire::decodeHeader(data, size, offset);
    if (!header) {
        return;
    }
    require(offset == kFrameHeaderBytes + header->topic.size() && offset <= size &&
                header->topic.data() == reinterpret_cast<const char*>(data) + kFrameHeaderBytes,
            "a header points outside its frame");
    const std::optional<json> value = wire::decodePayload(data + offset, size - offset);
    if (value) {
        checkRoundTrip(*value, header->topic);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    decodeAsFrame(data, size);
    if (const std::optional<json> value = wire::decodePayload(data, size)) {
        checkRoundTrip(*value, "fuzz");
    }
    return 0;
}
