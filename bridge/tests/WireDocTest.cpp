// The page for clients in other languages (docs/wire.md) shows frames byte by
// byte and subjects character by character; a client author copies them. These
// tests read the page itself and hold its examples to the bridge's own encoder
// and decoder, so that the page cannot drift from the wire.
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nats/nats.h>
#include <nlohmann/json.hpp>

#include "NatsServerProcess.h"
#include "TestSupport.h"
#include "WireFormat.h"

#ifdef TAMBERLINE_WIRE_DOC_MARKET
#include "tamberline/EconomyModule.h"
#endif

namespace {

using nlohmann::json;
namespace wire = tamberline::nats_wire;

const char* const kDocPrefix = "tamberline";

std::string pageText() {
    std::ifstream file(TAMBERLINE_WIRE_PAGE);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// The page between "<!-- wire-example:NAME -->" and its closing marker.
std::string section(const std::string& name) {
    const std::string page = pageText();
    const std::string open = "<!-- wire-example:" + name + " -->";
    const std::string close = "<!-- /wire-example:" + name + " -->";
    const size_t begin = page.find(open);
    const size_t end = page.find(close);
    if (begin == std::string::npos || end == std::string::npos || end < begin) {
        ADD_FAILURE() << "the page has no section '" << name << "'";
        return "";
    }
    return page.substr(begin + open.size(), end - begin - open.size());
}

// The body of the fenced block whose opening line is "```<info>".
std::string fencedBlock(const std::string& text, const std::string& info) {
    const std::string open = "```" + info + "\n";
    const size_t begin = text.find(open);
    const size_t end = begin == std::string::npos ? begin : text.find("```", begin + open.size());
    if (end == std::string::npos) {
        ADD_FAILURE() << "no ```" << info << " block";
        return "";
    }
    return text.substr(begin + open.size(), end - begin - open.size());
}

// A dump's lines are "<offset>  <byte> <byte> ..."; each offset must be the
// count of the bytes before it, so that a line lost or doubled is noticed.
std::vector<uint8_t> hexDump(const std::string& dump) {
    std::vector<uint8_t> bytes;
    std::istringstream lines(dump);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string offset, byte;
        fields >> offset;
        EXPECT_EQ(std::stoul(offset, nullptr, 16), bytes.size()) << line;
        while (fields >> byte) {
            EXPECT_EQ(byte.size(), 2u) << line;
            bytes.push_back(static_cast<uint8_t>(std::stoul(byte, nullptr, 16)));
        }
    }
    return bytes;
}

struct PageFrame {
    std::vector<uint8_t> bytes;
    json said;  // the page's "decoded" block
};

PageFrame pageFrame(const std::string& name) {
    const std::string text = section(name);
    return {hexDump(fencedBlock(text, "text")), json::parse(fencedBlock(text, "json decoded"))};
}

uint64_t hexId(const json& text) {
    return std::stoull(text.get<std::string>(), nullptr, 16);
}

TEST(WireDoc, ExampleFramesDecodeToWhatThePageSaysAndAreWhatTheEncoderWrites) {
    for (const char* name : {"request", "reply"}) {
        SCOPED_TRACE(name);
        const PageFrame frame = pageFrame(name);
        size_t payloadOffset = 0;
        const auto header =
            wire::decodeHeader(frame.bytes.data(), frame.bytes.size(), payloadOffset);
        ASSERT_TRUE(header.has_value());
        EXPECT_EQ(header->originProcess, hexId(frame.said["origin_process"]));
        EXPECT_EQ(header->originBridge, hexId(frame.said["origin_bridge"]));
        EXPECT_EQ(header->sequence, frame.said["sequence"].get<uint64_t>());
        const std::string topic(header->topic);
        EXPECT_EQ(topic, frame.said["topic"].get<std::string>());
        EXPECT_EQ(wire::topicSubject(kDocPrefix, topic), frame.said["subject"].get<std::string>());

        wire::PayloadRefusal why = wire::PayloadRefusal::malformed;
        const auto payload = wire::decodePayload(frame.bytes.data() + payloadOffset,
                                                 frame.bytes.size() - payloadOffset, &why);
        ASSERT_TRUE(payload.has_value());
        EXPECT_EQ(why, wire::PayloadRefusal::none);
        // Compared as text: 10 and 10.0 are equal numbers but not the same value.
        EXPECT_EQ(payload->dump(), frame.said["payload"].dump());

        // Byte for byte what the encoder writes today (float32 where exact, the
        // shortest integer forms, keys in order), not merely something decodable.
        std::vector<uint8_t> encoded = wire::encodeFrame(
            header->originProcess, header->originBridge, topic, frame.said["payload"]);
        wire::setSequence(encoded, header->sequence);
        EXPECT_EQ(encoded, frame.bytes);
    }
}

TEST(WireDoc, TheExampleReplyAnswersTheExampleRequest) {
    const json request = pageFrame("request").said;
    const json reply = pageFrame("reply").said;
    EXPECT_EQ(request["topic"], "economy:request");
    EXPECT_EQ(reply["topic"], "economy:response");
    EXPECT_EQ(reply["payload"]["source"], "economy");
    EXPECT_EQ(reply["payload"]["request_id"], request["payload"]["request_id"]);
    EXPECT_FALSE(request["payload"].contains("reply_to"));
    EXPECT_FALSE(reply["payload"].contains("reply_to"));
    EXPECT_NE(reply["origin_process"], request["origin_process"]);
#ifdef TAMBERLINE_WIRE_DOC_MARKET
    // The market as world_server configures it gives exactly this answer.
    tamberline::EconomyModule market;
    market.initialize(json{{"max_markets", 64}});
    json asked = request["payload"];
    asked.erase("request_id");
    EXPECT_EQ(market.process(asked).dump(), reply["payload"]["data"].dump());
#endif
}

TEST(WireDoc, TheSubjectTableIsWhatTheEncoderBuilds) {
    std::istringstream rows(section("subjects"));
    std::string row;
    int checked = 0;
    while (std::getline(rows, row)) {
        // "| `topic` | `subject` |"
        if (row.rfind("| `", 0) != 0) {
            continue;
        }
        const size_t topicEnd = row.find('`', 3);
        const size_t subjectBegin = row.find('`', topicEnd + 1) + 1;
        const size_t subjectEnd = row.find('`', subjectBegin);
        const std::string topic = row.substr(3, topicEnd - 3);
        const std::string subject = row.substr(subjectBegin, subjectEnd - subjectBegin);
        EXPECT_EQ(wire::topicSubject(kDocPrefix, topic), subject) << row;
        EXPECT_TRUE(wire::isTopicSubject(subject, kDocPrefix, topic)) << row;
        ++checked;
    }
    EXPECT_GE(checked, 5);
    std::string cut = std::string(kDocPrefix) + ".";
    for (int token = 0; token < 16; ++token) {
        cut += "aaaaaaaa.";
    }
    EXPECT_EQ(wire::topicSubject(kDocPrefix, std::string(130, 'a')), cut + "+");
}

// What a client in another language does, with a NATS client and nothing of
// tamberline: the page's request bytes, sent as they are with a private reply
// subject, are answered on that subject with the page's answer, byte for byte
// after the server's own ids.
TEST(WireDoc, WorldServerAnswersThePagesRequestWithThePagesAnswer) {
    if (std::string(TAMBERLINE_WORLD_SERVER).empty()) {
        GTEST_SKIP() << "world programs not built";
    }
    const PageFrame request = pageFrame("request");
    const PageFrame reply = pageFrame("reply");
    tamberline::testing::ScratchDir scratch;
    tamberline::testing::NatsServerProcess nats(scratch.path().string());
    tamberline::testing::ChildProcess server(TAMBERLINE_WORLD_SERVER,
                                             {"--nats", nats.url(), "--prefix", kDocPrefix},
                                             scratch.path().string());
    const std::optional<std::string> ready = server.readLine(std::chrono::seconds(20));
    ASSERT_TRUE(ready && ready->rfind("world_server ready", 0) == 0);

    natsConnection* connection = nullptr;
    natsSubscription* inbox = nullptr;
    natsMsg* answer = nullptr;
    const std::string replySubject =
        std::string("_reply.") + kDocPrefix + ".00112233445566778899aabbccddeeff";
    ASSERT_EQ(natsConnection_ConnectTo(&connection, nats.url().c_str()), NATS_OK);
    EXPECT_EQ(natsConnection_SubscribeSync(&inbox, connection, replySubject.c_str()), NATS_OK);
    EXPECT_EQ(natsConnection_FlushTimeout(connection, 5000), NATS_OK);
    // Sent once: the request is a trade, and a second one would trade again.
    EXPECT_EQ(natsConnection_PublishRequest(connection,
                                            request.said["subject"].get<std::string>().c_str(),
                                            replySubject.c_str(), request.bytes.data(),
                                            static_cast<int>(request.bytes.size())),
              NATS_OK);
    EXPECT_EQ(natsSubscription_NextMsg(&answer, inbox, 20000), NATS_OK);
    if (answer != nullptr) {
        const auto* bytes = reinterpret_cast<const uint8_t*>(natsMsg_GetData(answer));
        const std::vector<uint8_t> got(bytes, bytes + natsMsg_GetDataLength(answer));
        size_t payloadOffset = 0;
        const auto header = wire::decodeHeader(got.data(), got.size(), payloadOffset);
        ASSERT_TRUE(header.has_value());
        EXPECT_EQ(header->sequence, reply.said["sequence"].get<uint64_t>());
        // The topic length, the topic and the payload: everything after the ids
        // and the sequence number.
        const size_t fixedPart = 25;
        ASSERT_GE(got.size(), fixedPart);
        EXPECT_EQ(std::vector<uint8_t>(got.begin() + fixedPart, got.end()),
                  std::vector<uint8_t>(reply.bytes.begin() + fixedPart, reply.bytes.end()));
        natsMsg_Destroy(answer);
    }
    natsSubscription_Destroy(inbox);
    natsConnection_Destroy(connection);
    EXPECT_EQ(server.stop(SIGTERM), 0);
}

}  // namespace
