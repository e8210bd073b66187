#include "SequenceTracker.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tamberline::nats_bridge {
namespace {

struct Step {
    uint64_t origin;
    std::string topic;
    uint64_t sequence;
    uint64_t lost;
    bool restarted;
};

TEST(SequenceTracker, CountsGapsPerOriginAndTopicAndTakesJumpsBackOrFarAheadForRestarts) {
    SequenceTracker tracker(1 << 20, 1000);
    const std::vector<Step> steps = {
        {1, "a", 1, 0, false},        // first of its kind: nothing to compare with
        {1, "a", 2, 0, false},        //
        {1, "a", 5, 2, false},        // 3 and 4 lost
        {1, "b", 7, 0, false},        // another topic has its own numbers
        {2, "a", 9, 0, false},        // another bridge too
        {1, "a", 6, 0, false},        //
        {1, "a", 6, 0, true},         // a repeat: the sender started over
        {1, "a", 3, 0, true},         // back
        {1, "a", 1005, 0, true},      // more than 1000 skipped: a restart, not losses
        {1, "a", 2006, 1000, false},  // exactly the bound still counts
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(std::to_string(step.origin) + "/" + step.topic + "#" +
                     std::to_string(step.sequence));
        const SequenceTracker::Seen seen = tracker.note(step.origin, step.topic, step.sequence);
        EXPECT_EQ(seen.lost, step.lost);
        EXPECT_EQ(seen.restarted, step.restarted);
    }
}

TEST(SequenceTracker, KeepsASendersAnswersApartFromItsSharedStream) {
    SequenceTracker tracker(1 << 20, 1000);
    using Stream = SequenceTracker::Stream;
    tracker.note(1, "t", 10, Stream::shared);
    EXPECT_EQ(tracker.note(1, "t", 1, Stream::reply).restarted, false);
    EXPECT_EQ(tracker.note(1, "t", 11, Stream::shared).lost, 0u);
    EXPECT_EQ(tracker.note(1, "t", 3, Stream::reply).lost, 1u);
}

TEST(SequenceTracker, StaysWithinItsByteBoundAndIgnoresKeysBeyondIt) {
    // A key is the 8-byte origin and the topic.
    SequenceTracker tracker(8 + 4 + 8 + 4, 1000);
    EXPECT_EQ(tracker.note(1, "long topic beyond the bound", 1).lost, 0u);
    EXPECT_EQ(tracker.note(1, "long topic beyond the bound", 9).lost, 0u);
    EXPECT_EQ(tracker.trackedBytes(), 0u);

    tracker.note(1, "aaaa", 1);
    tracker.note(1, "bbbb", 1);
    EXPECT_EQ(tracker.trackedBytes(), 24u);
    EXPECT_EQ(tracker.note(1, "aaaa", 3).lost, 1u);
    // A third key does not fit: the table starts afresh, and what it forgot
    // is new again rather than a gap.
    tracker.note(1, "cccc", 1);
    EXPECT_EQ(tracker.trackedBytes(), 12u);
    EXPECT_EQ(tracker.note(1, "aaaa", 10).lost, 0u);
}

}  // namespace
}  // namespace tamberline::nats_bridge
