// The bridge's import queues without a server: origins served in turn, order kept
// per origin, both bounds, and closing while a consumer waits.
#include "ImportIntake.h"

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using Intake = tamberline::nats_wire::ImportIntake<std::string>;
using Admission = Intake::Admission;

Admission push(Intake& intake, const std::string& origin, std::string item) {
    return intake.push(origin, item);
}

std::vector<std::string> take(Intake& intake, size_t max) {
    std::vector<std::string> batch;
    EXPECT_TRUE(intake.takeBatch(batch, max));
    return batch;
}

TEST(ImportIntake, ServesOriginsInTurnAndKeepsEachOnesOrder) {
    Intake intake(100, 1000);
    for (int i = 0; i < 5; ++i) {
        push(intake, "flooder", "f" + std::to_string(i));
    }
    push(intake, "", "n0");  // no reply subject: an origin like any other
    push(intake, "asker", "a0");
    push(intake, "asker", "a1");
    EXPECT_EQ(take(intake, 4), (std::vector<std::string>{"f0", "n0", "a0", "f1"}));
    // An origin that comes in now waits one round, not behind the flood.
    push(intake, "late", "l0");
    EXPECT_EQ(take(intake, 100), (std::vector<std::string>{"a1", "f2", "l0", "f3", "f4"}));
    EXPECT_EQ(intake.size(), 0u);
    // An emptied origin starts over at the back of the turns.
    push(intake, "flooder", "f5");
    push(intake, "asker", "a2");
    EXPECT_EQ(take(intake, 100), (std::vector<std::string>{"f5", "a2"}));
}

TEST(ImportIntake, RefusesBeyondItsBoundsAndLeavesTheItemToTheCaller) {
    Intake intake(2, 3);
    EXPECT_EQ(push(intake, "a", "a0"), Admission::queued);
    EXPECT_EQ(push(intake, "a", "a1"), Admission::queued);
    std::string refused = "a2";
    EXPECT_EQ(intake.push("a", refused), Admission::originFull);
    EXPECT_EQ(refused, "a2");
    EXPECT_EQ(push(intake, "b", "b0"), Admission::queued);
    EXPECT_EQ(push(intake, "c", "c0"), Admission::intakeFull);
    EXPECT_EQ(intake.size(), 3u);
    EXPECT_EQ(take(intake, 1), std::vector<std::string>{"a0"});
    EXPECT_EQ(push(intake, "c", "c0"), Admission::queued);  // room again
    EXPECT_EQ(take(intake, 10), (std::vector<std::string>{"b0", "a1", "c0"}));
}

TEST(ImportIntake, CloseWakesTheConsumerWhichStillTakesWhatWaits) {
    Intake intake(10, 10);
    std::vector<std::string> batch;
    auto consumer = std::async(std::launch::async, [&] { return intake.takeBatch(batch, 10); });
    push(intake, "a", "a0");
    ASSERT_EQ(consumer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(consumer.get());
    EXPECT_EQ(batch, std::vector<std::string>{"a0"});

    push(intake, "a", "a1");
    intake.close();
    EXPECT_EQ(push(intake, "b", "b0"), Admission::closed);
    EXPECT_EQ(take(intake, 10), std::vector<std::string>{"a1"});
    auto drained = std::async(std::launch::async, [&] { return intake.takeBatch(batch, 10); });
    ASSERT_EQ(drained.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_FALSE(drained.get());
    EXPECT_TRUE(batch.empty());
}

}  // namespace
