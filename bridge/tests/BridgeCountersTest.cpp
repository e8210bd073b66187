#include "BridgeCounters.h"

#include <gtest/gtest.h>

#include <climits>
#include <memory>

#include "TestSupport.h"

namespace tamberline::nats_bridge {
namespace {

class BridgeCountersTest : public ::testing::Test {
  protected:
    std::shared_ptr<tamberline::testing::RecordingSink> sink =
        std::make_shared<tamberline::testing::RecordingSink>();
    spdlog::logger logger{"counters-test", sink};
    BridgeCounters counters{logger};
};

TEST_F(BridgeCountersTest, ARefusalCountsItsReasonAndOneErrorAndIsLogged) {
    counters.refuse(counters.queueFull, counters.queueLog, [] { return "queue full"; });
    counters.refuse(counters.errors, counters.asyncLog, [] { return "client error"; });
    const nlohmann::json stats = counters.stats({});
    EXPECT_EQ(stats["dropped_by_reason"]["queue_full"], 1);
    EXPECT_EQ(stats["errors"], 2);  // the error itself is not counted twice
    EXPECT_EQ(stats["dropped"], 1);
    EXPECT_TRUE(sink->contains(spdlog::level::warn, "queue full"));
    EXPECT_TRUE(sink->contains(spdlog::level::warn, "client error"));
}

TEST_F(BridgeCountersTest, DroppedSumsEveryReasonWithoutWrappingAndDeniedPublishesAreNotSent) {
    counters.lostInTransit = UINT64_MAX - 1;
    addSaturating(counters.lostInTransit, 5);
    EXPECT_EQ(counters.lostInTransit.load(), UINT64_MAX);
    counters.tooLarge = 3;
    counters.sent = 10;
    counters.publishDenied = 4;
    const nlohmann::json stats = counters.stats({2, 300, 4, 50});
    EXPECT_EQ(stats["dropped"], UINT64_MAX);
    EXPECT_EQ(stats["sent"], 6);
    EXPECT_EQ(stats["queued"], 2);
    EXPECT_EQ(stats["queued_bytes"], 300);
    EXPECT_EQ(stats["import_queued"], 4);
    EXPECT_EQ(stats["tracked_topic_bytes"], 50);

    // A denial the server reports after more publishes than were counted
    // never makes "sent" wrap.
    counters.publishDenied = 20;
    EXPECT_EQ(counters.stats({})["sent"], 0);
}

}  // namespace
}  // namespace tamberline::nats_bridge
