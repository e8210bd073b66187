#include "Importer.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "BusInbox.h"
#include "TestSupport.h"
#include "WireFormat.h"
#include "tamberline/IntraIOManager.h"

namespace tamberline::nats_bridge {
namespace {

using json = nlohmann::json;
namespace wire = nats_wire;
using Arrival = Importer::Arrival;

// No server is needed: the importer takes messages as the client would hand them over.
class ImporterTest : public ::testing::Test {
  protected:
    void SetUp() override {
        IntraIOManager::getInstance().setLogLevel(spdlog::level::warn);
        // The client frees messages on a thread it starts when it is opened,
        // which a connection would otherwise do.
        ASSERT_EQ(nats_Open(-1), NATS_OK);
        options.subjectPrefix = "im";
        options.importPatterns = {"game:*"};
        options.maxImportedBytes = 512;
        options.queueGroup = queueGroup();
        importer =
            std::make_unique<Importer>(options, busId, "_reply.im.", "", counters, sequences);
        importer->start();
    }
    void TearDown() override {
        importer->stop();
        inbox->leave();
    }

    // A frame from another process's bridge `origin` on `subject`.
    void arrive(const std::string& subject, const std::string& topic, uint64_t sequence,
                const json& data, Arrival arrival = Arrival::Shared, const char* reply = nullptr,
                uint64_t originProcess = 7, uint64_t origin = 9) {
        std::vector<uint8_t> frame = wire::encodeFrame(originProcess, origin, topic, data);
        wire::setSequence(frame, sequence);
        admitBytes(subject, frame, arrival, reply);
    }
    void admitBytes(const std::string& subject, const std::vector<uint8_t>& bytes,
                    Arrival arrival = Arrival::Shared, const char* reply = nullptr) {
        natsMsg* msg = nullptr;
        ASSERT_EQ(natsMsg_Create(&msg, subject.c_str(), reply,
                                 reinterpret_cast<const char*>(bytes.data()),
                                 static_cast<int>(bytes.size())),
                  NATS_OK);
        importer->admit(msg, arrival);
    }
    std::string subjectOf(const std::string& topic) const {
        return wire::topicSubject("im", topic);
    }

    virtual std::string queueGroup() const { return ""; }

    NatsBridgeOptions options;
    const std::string busId = tamberline::testing::uniqueId("importer");
    spdlog::logger logger{"importer-test", std::make_shared<tamberline::testing::RecordingSink>()};
    BridgeCounters counters{logger};
    SequenceTracker sequences{1 << 20, 1000};
    std::unique_ptr<Importer> importer;
    std::shared_ptr<tamberline::testing::BusInbox> inbox =
        tamberline::testing::BusInbox::join(tamberline::testing::uniqueId("inbox"), {"game:*"});
};

TEST_F(ImporterTest, PublishesWhatPassesTheScreenWithTheAskersReplySubjectOnly) {
    const std::string asker = "_reply.im." + hex64(5) + hex64(6);
    arrive(subjectOf("game:move"), "game:move", 1, {{"x", 1}, {"reply_to", "forged"}},
           Arrival::Shared, asker.c_str());
    arrive(subjectOf("game:move"), "game:move", 2, {{"x", 2}, {"reply_to", "forged"}});
    arrive(subjectOf("other"), "other", 1, {{"x", 3}});  // not imported
    arrive(subjectOf("game:move"), "game:move", 3, {{"x", 4}}, Arrival::Shared, nullptr,
           processOrigin());                               // this process's own
    arrive(subjectOf("game:a"), "game:b", 1, {{"x", 5}});  // another topic's subject
    arrive(subjectOf("game:big"), "game:big", 1, {{"x", std::string(600, 'x')}});
    arrive(subjectOf("game:utf"), "game:utf", 1, {{"x", "\xff"}});
    admitBytes(subjectOf("game:junk"), {1, 2, 3});

    const auto first = inbox->next(std::chrono::seconds(5));
    ASSERT_TRUE(first);
    EXPECT_EQ(first->topic, "game:move");
    EXPECT_EQ(first->data, (json{{"x", 1}, {"reply_to", asker}}));
    const auto second = inbox->next(std::chrono::seconds(5));
    ASSERT_TRUE(second);
    EXPECT_EQ(second->data, (json{{"x", 2}}));
    importer->stop();  // what waits is imported before it returns
    EXPECT_FALSE(inbox->next(std::chrono::milliseconds(0)));

    EXPECT_EQ(counters.received.load(), 2u);
    EXPECT_EQ(counters.mismatchedSubject.load(), 1u);
    EXPECT_EQ(counters.tooLarge.load(), 1u);
    EXPECT_EQ(counters.invalidUtf8.load(), 1u);
    EXPECT_EQ(counters.undecodable.load(), 1u);
    EXPECT_EQ(counters.lostInTransit.load(), 0u);
}

TEST_F(ImporterTest, CountsLossesOnSharedSubjectsButNotAmongObservedReplies) {
    // Another bridge's answers to many askers are numbered per asker: an
    // observer sees all of them interleaved, which is no loss.
    for (const uint64_t sequence : {1, 1, 2, 1, 5}) {
        arrive("_reply.im." + hex64(sequence) + hex64(0), "game:answer", sequence, {{"n", 1}},
               Arrival::ObservedReply);
    }
    EXPECT_EQ(counters.lostInTransit.load(), 0u);
    EXPECT_EQ(counters.sequenceRestarts.load(), 0u);

    arrive(subjectOf("game:tick"), "game:tick", 1, {{"n", 1}});
    arrive(subjectOf("game:tick"), "game:tick", 4, {{"n", 4}});
    EXPECT_EQ(counters.lostInTransit.load(), 2u);
    arrive(subjectOf("game:tick"), "game:tick", 2, {{"n", 2}});
    EXPECT_EQ(counters.sequenceRestarts.load(), 1u);
}

// A member of a queue group gets the part of each sender's stream the server
// hands it: the numbers it skips went to other members.
class QueueGroupImporterTest : public ImporterTest {
  protected:
    std::string queueGroup() const override { return "workers"; }
};

TEST_F(QueueGroupImporterTest, CountsNoLossesInItsPartOfASharedStream) {
    for (const uint64_t sequence : {1, 3, 4, 9, 2}) {
        arrive(subjectOf("game:request"), "game:request", sequence, {{"n", sequence}});
    }
    EXPECT_EQ(counters.lostInTransit.load(), 0u);
    EXPECT_EQ(counters.sequenceRestarts.load(), 0u);
    for (int i = 0; i < 5; ++i) {
        EXPECT_TRUE(inbox->next(std::chrono::seconds(5))) << i;
    }
}

}  // namespace
}  // namespace tamberline::nats_bridge
