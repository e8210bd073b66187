#include "Exporter.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "NatsServerProcess.h"
#include "TestSupport.h"
#include "WireFormat.h"

namespace tamberline::nats_bridge {
namespace {

using json = nlohmann::json;
namespace wire = nats_wire;

// What arrived on one subscription: subject, reply subject, topic, number, payload.
struct Received {
    std::string subject;
    std::string reply;
    std::string topic;
    uint64_t sequence = 0;
    json data;
};

class ExporterTest : public ::testing::Test {
  protected:
    void SetUp() override {
        options.subjectPrefix = "ex";
        options.servers = {server.url()};
        ASSERT_EQ(natsConnection_ConnectTo(&connection, server.url().c_str()), NATS_OK);
        ASSERT_EQ(natsConnection_ConnectTo(&watcher, server.url().c_str()), NATS_OK);
        ASSERT_EQ(natsConnection_SubscribeSync(&everything, watcher, ">"), NATS_OK);
        ASSERT_EQ(natsConnection_Flush(watcher), NATS_OK);
    }
    void TearDown() override {
        natsSubscription_Destroy(everything);
        natsConnection_Destroy(watcher);
        natsConnection_Destroy(connection);
    }

    std::optional<Received> next() {
        natsMsg* msg = nullptr;
        if (natsSubscription_NextMsg(&msg, everything, 5000) != NATS_OK) {
            return std::nullopt;
        }
        Received received;
        received.subject = natsMsg_GetSubject(msg);
        received.reply = natsMsg_GetReply(msg) == nullptr ? "" : natsMsg_GetReply(msg);
        const auto* bytes = reinterpret_cast<const uint8_t*>(natsMsg_GetData(msg));
        const auto size = static_cast<size_t>(natsMsg_GetDataLength(msg));
        size_t offset = 0;
        const auto header = wire::decodeHeader(bytes, size, offset);
        if (header) {
            received.topic = std::string(header->topic);
            received.sequence = header->sequence;
            received.data = wire::decodePayload(bytes + offset, size - offset).value_or(json());
        }
        natsMsg_Destroy(msg);
        return received;
    }

    tamberline::testing::ScratchDir scratchDir;
    tamberline::testing::NatsServerProcess server{scratchDir.path().string()};
    NatsBridgeOptions options;
    natsConnection* connection = nullptr;
    natsConnection* watcher = nullptr;
    natsSubscription* everything = nullptr;
    spdlog::logger logger{"exporter-test", std::make_shared<tamberline::testing::RecordingSink>()};
    BridgeCounters counters{logger};
};

TEST_F(ExporterTest, NumbersEachTopicAndEachAskersAnswersApart) {
    const std::string asker = "_reply.ex." + hex64(1) + hex64(2);
    Exporter exporter(options, counters, 42, "_reply.ex.", "");
    exporter.start(connection);
    exporter.offer("a", json{{"n", 1}});
    exporter.offer("a", json{{"n", 2}, {"reply_to", asker}});
    exporter.offer("b", json{{"n", 3}});
    exporter.offer("a", json{{"n", 4}, {"reply_to", "not a reply subject"}});
    ASSERT_TRUE(exporter.flush(std::chrono::seconds(5)));

    const struct {
        std::string subject;
        std::string topic;
        uint64_t sequence;
        json data;
    } expected[] = {
        {wire::topicSubject("ex", "a"), "a", 1, {{"n", 1}}},
        {asker, "a", 1, {{"n", 2}}},  // its own numbers, and no reply_to
        {wire::topicSubject("ex", "b"), "b", 1, {{"n", 3}}},
        {wire::topicSubject("ex", "a"), "a", 2, {{"n", 4}}},
    };
    for (const auto& e : expected) {
        const std::optional<Received> got = next();
        ASSERT_TRUE(got) << e.subject;
        EXPECT_EQ(got->subject, e.subject);
        EXPECT_EQ(got->reply, "");
        EXPECT_EQ(got->topic, e.topic);
        EXPECT_EQ(got->sequence, e.sequence);
        EXPECT_EQ(got->data, e.data);
    }
    EXPECT_EQ(counters.sent.load(), 4u);
}

TEST_F(ExporterTest, AFullQueueRefusesAndAReplySubjectIsNamedOnEveryMessage) {
    options.maxQueuedMessages = 2;
    const std::string own = "_reply.ex." + hex64(3) + hex64(4);
    Exporter exporter(options, counters, 42, "_reply.ex.", own);
    // Not started yet: nothing leaves the queue.
    for (int n = 0; n < 3; ++n) {
        exporter.offer("a", json{{"n", n}});
    }
    exporter.offer("a", json::object({{"bad", json(json::value_t::discarded)}}));
    Backlog backlog;
    exporter.noteBacklog(backlog);
    EXPECT_EQ(backlog.queued, 2u);
    EXPECT_GT(backlog.queuedBytes, 0u);
    EXPECT_EQ(counters.queueFull.load(), 1u);
    EXPECT_EQ(counters.unencodable.load(), 1u);

    exporter.start(connection);
    ASSERT_TRUE(exporter.flush(std::chrono::seconds(5)));
    for (int n = 0; n < 2; ++n) {
        const std::optional<Received> got = next();
        ASSERT_TRUE(got);
        EXPECT_EQ(got->reply, own);
        EXPECT_EQ(got->data, (json{{"n", n}}));
    }
    exporter.noteBacklog(backlog);
    EXPECT_EQ(backlog.queued, 0u);
}

}  // namespace
}  // namespace tamberline::nats_bridge
