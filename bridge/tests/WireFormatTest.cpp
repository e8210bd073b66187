// The bridge's wire format without a server: subjects, import subscriptions,
// frames and URL redaction.
#include "WireFormat.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tamberline/JsonDepth.h"
#include "tamberline/TopicPattern.h"

namespace {

using nlohmann::json;
namespace wire = tamberline::nats_wire;

TEST(NatsWireSubjects, TopicsBecomeValidSubjectsInTokensOfEightBytes) {
    const struct {
        std::string topic;
        std::string subject;
    } cases[] = {
        {"", "g.~"},
        {"economy:request", "g.economy%3A.request.~"},
        {"a.b c*>", "g.a%2Eb%20c%2A%3E.~"},
        {"ü", "g.%C3%BC.~"},
        {"%~+", "g.%25%7E%2B.~"},
        {std::string("x\0y", 3), "g.x%00y.~"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(wire::topicSubject("g", c.topic), c.subject);
    }
    for (const auto& c : cases) {
        EXPECT_TRUE(wire::isTopicSubject(c.subject, "g", c.topic)) << c.subject;
        for (const std::string& other :
             {"g" + c.subject.substr(1) + "x", c.subject.substr(0, c.subject.size() - 1),
              "h" + c.subject.substr(1), "g.x" + c.subject.substr(1)}) {
            EXPECT_FALSE(wire::isTopicSubject(other, "g", c.topic)) << other;
        }
    }
    const std::string longTopic(wire::kSubjectTopicBytes + 1, 'a');
    const std::string cut = wire::topicSubject("g", longTopic);
    EXPECT_EQ(cut, wire::topicSubject("g", longTopic + "different tail"))
        << "long topics share the subject of their head";
    EXPECT_EQ(cut.substr(cut.size() - 2), ".+");
    EXPECT_TRUE(wire::isTopicSubject(cut, "g", longTopic + "different tail"));
    EXPECT_FALSE(wire::isTopicSubject(cut, "g", longTopic.substr(1)));
    EXPECT_FALSE(
        wire::isTopicSubject(wire::topicSubject("g", "economy:request"), "g", "globalmap:request"));
}

TEST(NatsWireSubjects, OneImportSubjectCoversEveryPattern) {
    const struct {
        std::vector<std::string> patterns;
        std::string subject;
    } cases[] = {
        {{}, ""},
        {{"economy:request"}, "g.economy%3A.request.~"},
        {{"economy:*"}, "g.economy%3A.>"},
        {{"eco*"}, "g.>"},
        {{"economy:?x"}, "g.>"},  // the character before '?' is optional
        {{"economy:*", "economy:request", "economy:re*"}, "g.economy%3A.>"},
        {{"economy:request", "economy:reply"}, "g.economy%3A.>"},
        {{"a", "a"}, "g.a.~"},
        {{"alpha:xx*", "bravo:yy*"}, "g.>"},
        {{"*", "anything"}, "g.>"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(wire::importSubject("g", c.patterns), c.subject)
            << (c.patterns.empty() ? "" : c.patterns.front());
    }
}

TEST(NatsWireSubjects, PrefixesMustBeSubjectTokens) {
    EXPECT_NO_THROW(wire::validateSubjectPrefix("game.one-2"));
    for (const std::string bad : {"", "a..b", ".a", "a.", "a b", "a*", "a>", "a\tb"}) {
        EXPECT_THROW(wire::validateSubjectPrefix(bad), std::invalid_argument) << bad;
    }
}

TEST(NatsWireFrames, CarryTopicOriginSequenceAndValueExactly) {
    const std::string topic("odd \n topic\0", 12);
    const json value = {
        {"int", std::numeric_limits<int64_t>::min()},
        {"uint", std::numeric_limits<uint64_t>::max()},
        {"double", 0.1},
        {"float_like", 1.5},
        {"negative_zero", -0.0},
        {"binary", json::binary({1, 2, 3})},
        {"nested", {{"a", json::array({1, json::array({2, nullptr})})}}},
    };
    std::vector<uint8_t> frame = wire::encodeFrame(7, 9, topic, value);
    wire::setSequence(frame, 42);

    size_t offset = 0;
    const auto header = wire::decodeHeader(frame.data(), frame.size(), offset);
    ASSERT_TRUE(header);
    EXPECT_EQ(header->originProcess, 7u);
    EXPECT_EQ(header->originBridge, 9u);
    EXPECT_EQ(header->sequence, 42u);
    EXPECT_EQ(header->topic, topic);
    const auto decoded = wire::decodePayload(frame.data() + offset, frame.size() - offset);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, value);
    EXPECT_TRUE((*decoded)["uint"].is_number_unsigned());
    EXPECT_TRUE((*decoded)["int"].is_number_integer());
    EXPECT_TRUE((*decoded)["float_like"].is_number_float());
    EXPECT_TRUE(std::signbit((*decoded)["negative_zero"].get<double>()));
}

TEST(NatsWireFrames, RefuseBytesThatAreNotAFrame) {
    std::vector<uint8_t> frame = wire::encodeFrame(1, 2, "topic", json{{"k", 1}});
    size_t offset = 0;
    EXPECT_FALSE(wire::decodeHeader(frame.data(), 10, offset)) << "truncated header";
    std::vector<uint8_t> otherVersion = frame;
    otherVersion[0] = 2;
    EXPECT_FALSE(wire::decodeHeader(otherVersion.data(), otherVersion.size(), offset));
    EXPECT_FALSE(wire::decodeHeader(frame.data(), 30, offset)) << "topic cut short";

    ASSERT_TRUE(wire::decodeHeader(frame.data(), frame.size(), offset));
    std::vector<uint8_t> payload(frame.begin() + static_cast<long>(offset), frame.end());
    payload.push_back(0xc0);
    EXPECT_FALSE(wire::decodePayload(payload.data(), payload.size())) << "bytes left over";
    payload.resize(payload.size() - 3);
    EXPECT_FALSE(wire::decodePayload(payload.data(), payload.size())) << "value cut short";

    EXPECT_THROW(wire::encodeFrame(1, 2, "t", json(json::value_t::discarded)),
                 std::invalid_argument);

    // Thousands of nested one-element arrays: refused while reading, no deep recursion.
    const std::vector<uint8_t> deep(100000, 0x91);
    EXPECT_FALSE(wire::decodePayload(deep.data(), deep.size()));
}

// The payload decoder holds the bus's limit exactly: a value 256 levels deep
// arrives, one level more is refused, whether the levels are arrays or maps.
TEST(NatsWireFrames, PayloadDepthStopsExactlyAtTheBusLimit) {
    const auto nested = [](size_t depth, bool maps) {
        std::vector<uint8_t> bytes;
        json value = nullptr;
        for (size_t i = 0; i < depth; ++i) {
            if (maps) {
                bytes.insert(bytes.end(), {0x81, 0xa1, 'k'});
                value = json{{"k", std::move(value)}};
            } else {
                bytes.push_back(0x91);
                value = json::array({std::move(value)});
            }
        }
        bytes.push_back(0xc0);
        return std::make_pair(bytes, value);
    };
    for (bool maps : {false, true}) {
        const auto [atLimit, value] = nested(tamberline::kMaxJsonDepth, maps);
        const auto decoded = wire::decodePayload(atLimit.data(), atLimit.size());
        ASSERT_TRUE(decoded) << (maps ? "maps" : "arrays");
        EXPECT_EQ(*decoded, value);
        const auto beyond = nested(tamberline::kMaxJsonDepth + 1, maps).first;
        EXPECT_FALSE(wire::decodePayload(beyond.data(), beyond.size()))
            << (maps ? "maps" : "arrays");
    }
}

// The frame's payload is what the JSON library's own writer makes of the value,
// byte for byte, at each boundary between two forms of a number, a string, a
// binary or a container.
TEST(NatsWireFrames, PayloadsEncodeAsTheJsonLibraryWritesThem) {
    std::vector<json> values = {nullptr, true, false, 0.0, -0.0, 1.5, 0.1, 3.4e38, 1e39, -1e300};
    for (const uint64_t bound : {uint64_t{127}, uint64_t{UINT8_MAX}, uint64_t{UINT16_MAX},
                                 uint64_t{UINT32_MAX}, UINT64_MAX - 1}) {
        values.push_back(bound);
        values.push_back(bound + 1);
        values.push_back(static_cast<int64_t>(bound / 2));
    }
    for (const int64_t bound :
         {int64_t{-32}, int64_t{INT8_MIN}, int64_t{INT16_MIN}, int64_t{INT32_MIN}, INT64_MIN + 1}) {
        values.push_back(bound);
        values.push_back(bound - 1);
    }
    values.push_back(std::numeric_limits<double>::quiet_NaN());
    values.push_back(std::numeric_limits<double>::infinity());
    for (const size_t length : {0, 1, 2, 4, 8, 15, 16, 17, 31, 32, 255, 256, 65535, 65536}) {
        values.push_back(std::string(length, 'x'));
        values.push_back(json::binary(std::vector<uint8_t>(length, 7)));
        values.push_back(json::binary(std::vector<uint8_t>(length, 7), 0x80));
        values.push_back(json(std::vector<int>(length, 1)));
        json object = json::object();
        for (size_t i = 0; i < length; ++i) {
            object[std::to_string(i)] = i;
        }
        values.push_back(object);
    }
    for (const json& value : values) {
        const std::vector<uint8_t> frame = wire::encodeFrame(1, 2, "t", value);
        size_t offset = 0;
        ASSERT_TRUE(wire::decodeHeader(frame.data(), frame.size(), offset));
        const std::vector<uint8_t> expected = json::to_msgpack(value);
        EXPECT_TRUE(std::equal(frame.begin() + static_cast<long>(offset), frame.end(),
                               expected.begin(), expected.end()))
            << value.dump().substr(0, 80);
    }
    json nested = json::array({1, json::object({{"k", json(json::value_t::discarded)}})});
    EXPECT_THROW(wire::encodeFrame(1, 2, "t", nested), std::invalid_argument);
}

// The payload decoder reads what the JSON library's own MessagePack reader
// reads, kind for kind, and refuses what it refuses: every encoding MessagePack
// has, each one cut short at every byte, and the bytes no reader accepts.
TEST(NatsWireFrames, PayloadsDecodeAsTheJsonLibraryReadsThem) {
    using Bytes = std::vector<uint8_t>;
    const Bytes kinds[] = {
        {0x00},
        {0x7f},
        {0xe0},
        {0xff},
        {0xc0},
        {0xc2},
        {0xc3},  // fixints, nil, bools
        {0xcc, 0xff},
        {0xcd, 0x01, 0x00},
        {0xce, 0, 0, 1, 0},                 // unsigned
        {0xcf, 0x80, 0, 0, 0, 0, 0, 0, 0},  // beyond int64
        {0xd0, 0x80},
        {0xd1, 0xff, 0x00},
        {0xd2, 0x80, 0, 0, 0},                                   // signed
        {0xd3, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xfe},  //
        {0xca, 0x3f, 0xc0, 0, 0},
        {0xcb, 0xc0, 0x09, 0x21, 0xfb, 0x54, 0x44, 0x2d, 0x18},
        {0xa3, 'a', 'b', 'c'},
        {0xd9, 0x01, 'x'},
        {0xda, 0, 0x01, 'y'},
        {0xdb, 0, 0, 0, 1, 'z'},
        {0xc4, 0x02, 0x00, 0xff},
        {0xc5, 0, 0x01, 0x07},
        {0xc6, 0, 0, 0, 1, 0x08},  // binaries
        {0xd4, 0x05, 0x01},
        {0xd5, 0xfe, 1, 2},
        {0xd6, 0x01, 1, 2, 3, 4},  // extensions
        {0xd7, 0x01, 1, 2, 3, 4, 5, 6, 7, 8},
        {0xc7, 0x01, 0x7f, 0x09},
        {0xc8, 0, 0, 0x02},
        {0xc9, 0, 0, 0, 1, 0x80, 0x0a},
        {0x92, 0x01, 0xa1, 'a'},
        {0xdc, 0, 0x02, 0xc0, 0xc3},
        {0xdd, 0, 0, 0, 1, 0x90},
        {0x82, 0xa1, 'b', 0x01, 0xa1, 'a', 0x02},              // keys out of order
        {0x82, 0xa1, 'k', 0x01, 0xa1, 'k', 0x92, 0x02, 0x03},  // a repeated key: the later wins
        {0xde, 0, 0x01, 0xd9, 0x01, 'k', 0x80},
        {0xdf, 0, 0, 0, 1, 0xa0, 0xc2},
    };
    for (const Bytes& bytes : kinds) {
        const json expected = json::from_msgpack(bytes);
        wire::PayloadRefusal why = wire::PayloadRefusal::malformed;
        const auto decoded = wire::decodePayload(bytes.data(), bytes.size(), &why);
        ASSERT_TRUE(decoded) << testing::PrintToString(bytes);
        EXPECT_EQ(why, wire::PayloadRefusal::none);
        EXPECT_EQ(decoded->type(), expected.type()) << testing::PrintToString(bytes);
        EXPECT_EQ(json::to_msgpack(*decoded), json::to_msgpack(expected))
            << testing::PrintToString(bytes);  // number kinds and subtypes included
        for (size_t cut = 0; cut < bytes.size(); ++cut) {
            EXPECT_FALSE(wire::decodePayload(bytes.data(), cut, &why));
            EXPECT_EQ(why, wire::PayloadRefusal::malformed) << testing::PrintToString(bytes);
        }
    }
    const Bytes refused[] = {
        {0xc1},                                // never used
        {0x81, 0x01, 0x02},                    // a key that is no string
        {0x81, 0xc4, 0x01, 'k', 0x02},         // nor a binary
        {0xdd, 0xff, 0xff, 0xff, 0xff, 0xc0},  // far fewer elements than declared
        {0xdb, 0xff, 0xff, 0xff, 0xff, 'a'},   // far fewer bytes than declared
    };
    for (const Bytes& bytes : refused) {
        EXPECT_THROW(json::from_msgpack(bytes), json::parse_error);
        EXPECT_FALSE(wire::decodePayload(bytes.data(), bytes.size()))
            << testing::PrintToString(bytes);
    }
}

TEST(NatsWireFrames, TextThatIsNotUtf8IsRefused) {
    const struct {
        std::string text;
        bool valid;
    } cases[] = {
        {"", true},
        {"plain", true},
        {"\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80", true},  // ä € and an emoji
        {"\xF4\x8F\xBF\xBF", true},                      // U+10FFFF
        {"\xFF", false},
        {"\xC3", false},              // cut short
        {"\xC0\xAF", false},          // overlong '/'
        {"\xE0\x80\xAF", false},      // overlong, three bytes
        {"\xED\xA0\x80", false},      // a surrogate
        {"\xF4\x90\x80\x80", false},  // beyond U+10FFFF
        {"\xE2\x82", false},
        {"a\x80"
         "b",
         false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(wire::isValidUtf8(c.text), c.valid) << testing::PrintToString(c.text);
        for (const json& value :
             {json{{"item", c.text}}, json{{c.text, 1}}, json::array({c.text})}) {
            const std::vector<uint8_t> payload = json::to_msgpack(value);
            wire::PayloadRefusal why = wire::PayloadRefusal::malformed;
            const auto decoded = wire::decodePayload(payload.data(), payload.size(), &why);
            EXPECT_EQ(decoded.has_value(), c.valid);
            EXPECT_EQ(why,
                      c.valid ? wire::PayloadRefusal::none : wire::PayloadRefusal::invalidUtf8);
        }
    }
}

TEST(NatsWireUrls, CredentialsAreHidden) {
    const struct {
        std::string url;
        std::string shown;
    } cases[] = {
        {"nats://127.0.0.1:4222", "nats://127.0.0.1:4222"},
        {"nats://bob:s3cret@127.0.0.1:4222", "nats://bob:***@127.0.0.1:4222"},
        {"nats://t0ken@host:4222", "nats://***@host:4222"},
        {"tls://bob:p@ss@host:1", "tls://bob:***@host:1"},
        {"nats://u:Pa/ss9w0rd@host:1", "nats://u:***@host:1"},
        {"nats://u:a:b/c@d@host:1", "nats://u:***@host:1"},
        {"tls://t/k@n@host:1", "tls://***@host:1"},
        {"bob:s3cret@host:4222", "bob:***@host:4222"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(wire::redactUrl(c.url), c.shown);
    }
    EXPECT_EQ(wire::redactUrls({"nats://a:x@h1:1", "nats://h2:2"}),
              "nats://a:***@h1:1, nats://h2:2");
}

TEST(NatsWireUrls, UserInformationIsTakenApartAndDecoded) {
    const struct {
        std::string url;
        std::string address, user, password, token;
        bool tls;
    } cases[] = {
        {"nats://h:1", "nats://h:1", "", "", "", false},
        {"tls://bob:p%2Cw%40d%3A%2F@h:1", "tls://h:1", "bob", "p,w@d:/", "", true},
        {"nats://b%C3%B6b:50%off@h:1", "nats://h:1",
         "b\xC3\xB6"
         "b",
         "50%off", "", false},
        {"nats://tok%2Fen@h", "nats://h", "", "", "tok/en", false},
        {"u:p@h:1", "h:1", "u", "p", "", false},
        {"nats://u:@h:1", "nats://h:1", "u", "", "", false},
        {"nats://u:%4@h:1", "nats://h:1", "u", "%4", "", false},
    };
    for (const auto& c : cases) {
        const wire::ServerUrl parsed = wire::parseServerUrl(c.url);
        EXPECT_EQ(parsed.address, c.address) << c.url;
        EXPECT_EQ(parsed.user, c.user) << c.url;
        EXPECT_EQ(parsed.password, c.password) << c.url;
        EXPECT_EQ(parsed.token, c.token) << c.url;
        EXPECT_EQ(parsed.tls, c.tls) << c.url;
    }
}

TEST(NatsWireUrls, ListsSplitOnCommasOutsidePasswords) {
    const struct {
        std::vector<std::string> entries;
        std::vector<std::string> urls;
    } cases[] = {
        {{"nats://a:1, nats://b:2", "nats://c:3"}, {"nats://a:1", "nats://b:2", "nats://c:3"}},
        {{"a:1,b:2,"}, {"a:1", "b:2"}},
        {{"nats://u:x,y,z@a:1,nats://b:2"}, {"nats://u:x,y,z@a:1", "nats://b:2"}},
        {{"nats://a:1,nats://u:p,q@b:2"}, {"nats://a:1", "nats://u:p,q@b:2"}},
        {{"nats://a:1,b:2"}, {"nats://a:1", "b:2"}},
        {{" , "}, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(wire::splitServerList(c.entries), c.urls) << c.entries.front();
    }
}

}  // namespace
