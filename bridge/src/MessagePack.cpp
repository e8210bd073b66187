#include "MessagePack.h"

#include <cstring>
#include <limits>
#include <stdexcept>

#include "tamberline/JsonDepth.h"

namespace tamberline::nats_wire {
namespace {

using json = nlohmann::json;

// Reads a MessagePack value as the JSON library's own reader does (the same
// values, number kinds, binaries and subtypes; a later duplicate key wins) but
// takes strings and binaries whole instead of byte by byte, never reserves more
// than the bytes left could hold, and refuses to open a container beyond the
// bus's nesting limit, so hostile input cannot recurse deep. The first fault
// found is the one reported.
class PayloadReader {
  public:
    PayloadReader(const uint8_t* bytes, size_t size) : at(bytes), end(bytes + size) {}

    PayloadRefusal read(json& result) {
        if (value(result, 0) && at != end) {
            refusal = PayloadRefusal::malformed;  // bytes left over
        }
        return refusal;
    }

  private:
    bool fail(PayloadRefusal why) {
        refusal = why;
        return false;
    }
    size_t left() const { return static_cast<size_t>(end - at); }
    bool need(size_t count) { return left() >= count || fail(PayloadRefusal::malformed); }

    // A big-endian unsigned number of `count` bytes.
    bool unsignedNumber(size_t count, uint64_t& number) {
        if (!need(count)) {
            return false;
        }
        number = 0;
        for (size_t i = 0; i < count; ++i) {
            number = (number << 8) | *at++;
        }
        return true;
    }
    template <typename Signed>
    bool signedNumber(json& result) {
        uint64_t bits = 0;
        if (!unsignedNumber(sizeof(Signed), bits)) {
            return false;
        }
        result = static_cast<json::number_integer_t>(static_cast<Signed>(bits));
        return true;
    }

    bool text(size_t count, std::string& out) {
        if (!need(count)) {
            return false;
        }
        out.assign(reinterpret_cast<const char*>(at), count);
        at += count;
        return isValidUtf8(out) || fail(PayloadRefusal::invalidUtf8);
    }
    bool sizedText(size_t lengthBytes, std::string& out) {
        uint64_t count = 0;
        return unsignedNumber(lengthBytes, count) && text(static_cast<size_t>(count), out);
    }
    // A map key: only the string kinds.
    bool key(std::string& out) {
        if (!need(1)) {
            return false;
        }
        const uint8_t kind = *at++;
        if (kind >= 0xa0 && kind <= 0xbf) {
            return text(kind & 0x1fu, out);
        }
        if (kind >= 0xd9 && kind <= 0xdb) {
            return sizedText(size_t{1} << (kind - 0xd9), out);
        }
        return fail(PayloadRefusal::malformed);
    }

    bool binary(size_t count, json& result, bool withSubtype, uint8_t subtype) {
        if (!need(count)) {
            return false;
        }
        json::binary_t bytes(std::vector<uint8_t>(at, at + count));
        at += count;
        if (withSubtype) {
            bytes.set_subtype(subtype);
        }
        result = std::move(bytes);
        return true;
    }
    bool sizedBinary(size_t lengthBytes, json& result) {
        uint64_t count = 0;
        return unsignedNumber(lengthBytes, count) &&
               binary(static_cast<size_t>(count), result, false, 0);
    }
    // An extension: its length (unless fixed), its type byte, then its bytes.
    bool extension(size_t lengthBytes, size_t fixedCount, json& result) {
        uint64_t count = fixedCount;
        uint64_t subtype = 0;
        return (lengthBytes == 0 || unsignedNumber(lengthBytes, count)) &&
               unsignedNumber(1, subtype) &&
               binary(static_cast<size_t>(count), result, true, static_cast<uint8_t>(subtype));
    }

    bool array(uint64_t count, json& result, size_t depth) {
        if (depth + 1 > kMaxJsonDepth) {
            return fail(PayloadRefusal::malformed);
        }
        result = json::array();
        auto& elements = result.get_ref<json::array_t&>();
        elements.reserve(static_cast<size_t>(std::min<uint64_t>(count, left())));
        for (uint64_t i = 0; i < count; ++i) {
            elements.emplace_back();
            if (!value(elements.back(), depth + 1)) {
                return false;
            }
        }
        return true;
    }
    bool object(uint64_t count, json& result, size_t depth) {
        if (depth + 1 > kMaxJsonDepth) {
            return fail(PayloadRefusal::malformed);
        }
        result = json::object();
        auto& members = result.get_ref<json::object_t&>();
        std::string name;
        for (uint64_t i = 0; i < count; ++i) {
            if (!key(name)) {
                return false;
            }
            // Keys usually come sorted (the encoder writes them so): the hint
            // makes each insertion constant time; a repeated key finds its member.
            json& member = members.emplace_hint(members.end(), std::move(name), nullptr)->second;
            if (!value(member, depth + 1)) {
                return false;
            }
        }
        return true;
    }
    bool sizedContainer(size_t lengthBytes, bool isMap, json& result, size_t depth) {
        uint64_t count = 0;
        return unsignedNumber(lengthBytes, count) &&
               (isMap ? object(count, result, depth) : array(count, result, depth));
    }

    bool value(json& result, size_t depth) {
        if (!need(1)) {
            return false;
        }
        const uint8_t kind = *at++;
        if (kind <= 0x7f) {
            result = static_cast<json::number_unsigned_t>(kind);
            return true;
        }
        if (kind >= 0xe0) {
            result = static_cast<json::number_integer_t>(static_cast<int8_t>(kind));
            return true;
        }
        if (kind <= 0x8f) {
            return object(kind & 0x0fu, result, depth);
        }
        if (kind <= 0x9f) {
            return array(kind & 0x0fu, result, depth);
        }
        if (kind <= 0xbf) {
            std::string out;
            return text(kind & 0x1fu, out) && assign(result, std::move(out));
        }
        return tagged(kind, result, depth);
    }
    static bool assign(json& result, std::string&& out) {
        result = std::move(out);
        return true;
    }

    // The kinds 0xc0 to 0xdf, each named by its whole first byte.
    bool tagged(uint8_t kind, json& result, size_t depth) {
        uint64_t bits = 0;
        switch (kind) {
            case 0xc0:
                result = nullptr;
                return true;
            case 0xc2:
            case 0xc3:
                result = kind == 0xc3;
                return true;
            case 0xc4:
            case 0xc5:
            case 0xc6:
                return sizedBinary(size_t{1} << (kind - 0xc4), result);
            case 0xc7:
            case 0xc8:
            case 0xc9:
                return extension(size_t{1} << (kind - 0xc7), 0, result);
            case 0xca: {
                if (!unsignedNumber(4, bits)) {
                    return false;
                }
                const auto narrow = static_cast<uint32_t>(bits);
                float number = 0;
                std::memcpy(&number, &narrow, sizeof number);
                result = static_cast<double>(number);
                return true;
            }
            case 0xcb: {
                if (!unsignedNumber(8, bits)) {
                    return false;
                }
                double number = 0;
                std::memcpy(&number, &bits, sizeof number);
                result = number;
                return true;
            }
            case 0xcc:
            case 0xcd:
            case 0xce:
            case 0xcf:
                if (!unsignedNumber(size_t{1} << (kind - 0xcc), bits)) {
                    return false;
                }
                result = static_cast<json::number_unsigned_t>(bits);
                return true;
            case 0xd0:
                return signedNumber<int8_t>(result);
            case 0xd1:
                return signedNumber<int16_t>(result);
            case 0xd2:
                return signedNumber<int32_t>(result);
            case 0xd3:
                return signedNumber<int64_t>(result);
            case 0xd4:
            case 0xd5:
            case 0xd6:
            case 0xd7:
            case 0xd8:
                return extension(0, size_t{1} << (kind - 0xd4), result);
            case 0xd9:
            case 0xda:
            case 0xdb: {
                std::string out;
                return sizedText(size_t{1} << (kind - 0xd9), out) && assign(result, std::move(out));
            }
            case 0xdc:
            case 0xdd:
                return sizedContainer(kind == 0xdc ? 2 : 4, false, result, depth);
            case 0xde:
            case 0xdf:
                return sizedContainer(kind == 0xde ? 2 : 4, true, result, depth);
            default:  // 0xc1, which MessagePack never uses
                return fail(PayloadRefusal::malformed);
        }
    }

    const uint8_t* at;
    const uint8_t* const end;
    PayloadRefusal refusal = PayloadRefusal::none;
};

// Writes MessagePack byte for byte as the JSON library's own writer does (the
// smallest form of each number, float32 for a double it holds exactly), but
// straight into the frame: the library's writer goes through an output adapter
// call per byte, which was most of the cost of publishing a small message.
// Throws std::invalid_argument for a discarded value and std::length_error for
// a string, binary or container beyond MessagePack's 32-bit lengths.
class PayloadWriter {
  public:
    explicit PayloadWriter(std::vector<uint8_t>& frame) : out(frame) {}

    void value(const json& data) {
        switch (data.type()) {
            case json::value_t::null:
                out.push_back(0xc0);
                return;
            case json::value_t::boolean:
                out.push_back(data.get<bool>() ? 0xc3 : 0xc2);
                return;
            case json::value_t::number_integer:
                integer(data.get<json::number_integer_t>());
                return;
            case json::value_t::number_unsigned:
                unsignedInteger(data.get<json::number_unsigned_t>());
                return;
            case json::value_t::number_float:
                floating(data.get<json::number_float_t>());
                return;
            case json::value_t::string:
                text(data.get_ref<const json::string_t&>());
                return;
            case json::value_t::binary:
                binary(data.get_binary());
                return;
            case json::value_t::array:
                container(data.size(), 0x90, 0xdc);
                for (const json& element : data) {
                    value(element);
                }
                return;
            case json::value_t::object:
                container(data.size(), 0x80, 0xde);
                for (const auto& member : data.get_ref<const json::object_t&>()) {
                    text(member.first);
                    value(member.second);
                }
                return;
            case json::value_t::discarded:
            default:
                throw std::invalid_argument("a discarded JSON value has no encoding");
        }
    }

  private:
    void big(uint64_t number, size_t bytes) {
        for (size_t i = bytes; i-- > 0;) {
            out.push_back(static_cast<uint8_t>(number >> (i * 8)));
        }
    }
    void tagged(uint8_t tag, uint64_t number, size_t bytes) {
        out.push_back(tag);
        big(number, bytes);
    }
    // The length of a string, binary or container, which must fit 32 bits.
    static void fits(size_t length) {
        if (length > UINT32_MAX) {
            throw std::length_error("a value too long for MessagePack");
        }
    }

    void unsignedInteger(uint64_t number) {
        if (number < 128) {
            out.push_back(static_cast<uint8_t>(number));
        } else if (number <= UINT8_MAX) {
            tagged(0xcc, number, 1);
        } else if (number <= UINT16_MAX) {
            tagged(0xcd, number, 2);
        } else if (number <= UINT32_MAX) {
            tagged(0xce, number, 4);
        } else {
            tagged(0xcf, number, 8);
        }
    }
    void integer(int64_t number) {
        if (number >= 0) {
            unsignedInteger(static_cast<uint64_t>(number));
            return;
        }
        const auto bits = static_cast<uint64_t>(number);
        if (number >= -32) {
            out.push_back(static_cast<uint8_t>(bits));
        } else if (number >= INT8_MIN) {
            tagged(0xd0, bits, 1);
        } else if (number >= INT16_MIN) {
            tagged(0xd1, bits, 2);
        } else if (number >= INT32_MIN) {
            tagged(0xd2, bits, 4);
        } else {
            tagged(0xd3, bits, 8);
        }
    }
    void floating(double number) {
        // The range is checked first: converting a double beyond it is undefined.
        if (number >= static_cast<double>(std::numeric_limits<float>::lowest()) &&
            number <= static_cast<double>(std::numeric_limits<float>::max()) &&
            static_cast<double>(static_cast<float>(number)) == number) {
            const auto narrow = static_cast<float>(number);
            uint32_t bits = 0;
            std::memcpy(&bits, &narrow, sizeof bits);
            tagged(0xca, bits, 4);
        } else {
            uint64_t bits = 0;
            std::memcpy(&bits, &number, sizeof bits);
            tagged(0xcb, bits, 8);
        }
    }
    void text(const std::string& chars) {
        const size_t length = chars.size();
        fits(length);
        if (length <= 31) {
            out.push_back(static_cast<uint8_t>(0xa0 | length));
        } else if (length <= UINT8_MAX) {
            tagged(0xd9, length, 1);
        } else if (length <= UINT16_MAX) {
            tagged(0xda, length, 2);
        } else {
            tagged(0xdb, length, 4);
        }
        out.insert(out.end(), chars.begin(), chars.end());
    }
    void binary(const json::binary_t& bytes) {
        const size_t length = bytes.size();
        fits(length);
        const bool extension = bytes.has_subtype();
        const bool fixed =
            extension && (length == 1 || length == 2 || length == 4 || length == 8 || length == 16);
        if (fixed) {
            const uint8_t fixedTags[] = {0, 0xd4, 0xd5, 0, 0xd6, 0, 0, 0, 0xd7};
            out.push_back(length == 16 ? 0xd8 : fixedTags[length]);
        } else if (length <= UINT8_MAX) {
            tagged(extension ? 0xc7 : 0xc4, length, 1);
        } else if (length <= UINT16_MAX) {
            tagged(extension ? 0xc8 : 0xc5, length, 2);
        } else {
            tagged(extension ? 0xc9 : 0xc6, length, 4);
        }
        if (extension) {
            out.push_back(static_cast<uint8_t>(bytes.subtype()));
        }
        out.insert(out.end(), bytes.begin(), bytes.end());
    }
    void container(size_t size, uint8_t fixedTag, uint8_t tag16) {
        fits(size);
        if (size <= 15) {
            out.push_back(static_cast<uint8_t>(fixedTag | size));
        } else if (size <= UINT16_MAX) {
            tagged(tag16, size, 2);
        } else {
            tagged(static_cast<uint8_t>(tag16 + 1), size, 4);
        }
    }

    std::vector<uint8_t>& out;
};

}  // namespace

void appendMessagePack(std::vector<uint8_t>& out, const json& data) {
    PayloadWriter(out).value(data);
}

std::optional<json> decodePayload(const uint8_t* bytes, size_t size, PayloadRefusal* why) {
    json result;
    const PayloadRefusal refusal = PayloadReader(bytes, size).read(result);
    if (why != nullptr) {
        *why = refusal;
    }
    if (refusal != PayloadRefusal::none) {
        return std::nullopt;
    }
    return result;
}

bool isValidUtf8(std::string_view text) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const size_t size = text.size();
    size_t i = 0;
    while (i < size) {
        const unsigned char lead = bytes[i];
        if (lead < 0x80) {
            ++i;
            continue;
        }
        size_t length = 0;
        unsigned char low = 0x80;  // bounds of the second byte
        unsigned char high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            low = lead == 0xE0 ? 0xA0 : 0x80;   // no overlong forms
            high = lead == 0xED ? 0x9F : 0xBF;  // no surrogates
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            low = lead == 0xF0 ? 0x90 : 0x80;
            high = lead == 0xF4 ? 0x8F : 0xBF;  // nothing beyond U+10FFFF
        } else {
            return false;
        }
        if (size - i < length || bytes[i + 1] < low || bytes[i + 1] > high) {
            return false;
        }
        for (size_t k = 2; k < length; ++k) {
            if ((bytes[i + k] & 0xC0) != 0x80) {
                return false;
            }
        }
        i += length;
    }
    return true;
}

}  // namespace tamberline::nats_wire
