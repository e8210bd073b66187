// The page for clients in other languages (docs/wire.md) shows frames byte by
// byte and subjects character by character; a client author copies them. These
// tests read the page itself and hold its examples to the bridge's own encoder
// and decoder, so that the page cannot drift from the wire.
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "WireFormat.h"

#ifdef TAMBERLINE_WIRE_DOC_MARKET
#include "tamberline/EconomyModule.h"
#endif

namespace {

using nlohmann::json;
namespace wire = tamberline::nats_wire;

const char* const kPrefix = "tamberline";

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
        EXPECT_EQ(wire::topicSubject(kPrefix, topic), frame.said["subject"].get<std::string>());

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
        EXPECT_EQ(wire::topicSubject(kPrefix, topic), subject) << row;
        EXPECT_TRUE(wire::isTopicSubject(subject, kPrefix, topic)) << row;
        ++checked;
    }
    EXPECT_GE(checked, 5);
    std::string cut = std::string(kPrefix) + ".";
    for (int token = 0; token < 16; ++token) {
        cut += "aaaaaaaa.";
    }
    EXPECT_EQ(wire::topicSubject(kPrefix, std::string(130, 'a')), cut + "+");
}

}  // namespace
