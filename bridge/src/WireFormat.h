// How the bridge puts bus messages on NATS: the subject a topic travels on, the
// subjects an import pattern subscribes to, the frame that carries one message,
// and the redaction of credentials in server URLs. Pure functions, safe from
// any thread; internal to the bridge library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tamberline::nats_wire {

// Topic bytes encoded into a subject; longer topics share the subject of their
// first kSubjectTopicBytes bytes and are told apart by the frame's exact topic.
constexpr size_t kSubjectTopicBytes = 128;
// Topic bytes per subject token: a pattern's literal prefix is filtered by the
// server in whole tokens.
constexpr size_t kTokenTopicBytes = 8;

// Throws std::invalid_argument unless `prefix` is one or more dot-separated
// tokens without spaces, control characters or the wildcards '*' and '>'.
void validateSubjectPrefix(const std::string& prefix);

// The subject of a topic: the prefix, then the topic in tokens of eight bytes
// (letters, digits, '_' and '-' as they are, every other byte as %XX), then
// "~" after a whole topic or "+" after a cut one. The empty topic is "<prefix>.~".
std::string topicSubject(const std::string& prefix, std::string_view topic);

// Whether `subject` is topicSubject(prefix, topic), checked without building it:
// the receiver's test that a frame travels on its own topic's subject.
bool isTopicSubject(std::string_view subject, std::string_view prefix, std::string_view topic);

// The one subject a bridge subscribes to for its import patterns: an exact
// pattern's own subject, a wildcard pattern's literal head in whole tokens
// followed by ">", and for several patterns the tokens all of theirs share,
// followed by ">". One subscription per bridge keeps every publisher's order (the
// client delivers each subscription on its own) and receives no message twice.
// Empty when there are no patterns.
std::string importSubject(const std::string& prefix, const std::vector<std::string>& patterns);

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

// One server URL taken apart: the address the client is given, which holds no
// user information, and the credentials the URL carried, percent-decoded. The
// user information runs from after "://" (or the start) to the last '@', so a
// password may hold '/', '@' and ':' unencoded; a '%' not followed by two hex
// digits stays as it is.
struct ServerUrl {
    std::string address;  // "[scheme://]host[:port]"
    std::string shown;    // the address with "user:***@" or "***@" where credentials were
    std::string user;
    std::string password;
    std::string token;  // user information without a ':'
    bool tls = false;   // the scheme is "tls"
};
ServerUrl parseServerUrl(std::string_view url);

// The URLs of comma-separated lists, trimmed, empty ones left out. A comma inside
// a password is kept when the URL's list entry names its scheme and the next
// piece has the '@' but no scheme of its own; "%2C" works everywhere.
std::vector<std::string> splitServerList(const std::vector<std::string>& entries);

std::string percentDecode(std::string_view text);

// The URL with its password, token or user-info part replaced by "***" (user
// names stay): "nats://bob:secret@host:4222" -> "nats://bob:***@host:4222".
std::string redactUrl(const std::string& url);
std::string redactUrls(const std::vector<std::string>& urls);

}  // namespace tamberline::nats_wire
