// The journal's poisonous requests: a request in flight when the process died,
// once marked, is never in a resume point again, stays listed across opens, and
// is the same request whatever request_id and reply_to a resend carries.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "TestSupport.h"
#include "tamberline/Journal.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tamberline::Journal;
using tamberline::JournalRequest;

tamberline::JournalOptions poisonOptions(const fs::path& path) {
    tamberline::JournalOptions options;
    options.path = path.string();
    options.identity = {{"modules", {"fragile", "economy"}}};
    return options;
}

JournalRequest crash(int64_t place) {
    JournalRequest request;
    request.module = "fragile";
    request.topic = "fragile:request";
    request.request = {{"type", "crash"}, {"request_id", "first"}};
    request.tick = 7;
    request.place = place;
    return request;
}

}  // namespace

TEST(JournalPoison, AMarkedRequestIsNeverResumedAgainAndStaysListed) {
    tamberline::testing::ScratchDir scratch;
    const fs::path path = scratch.path() / "game.journal";
    {
        auto journal = Journal::create(poisonOptions(path));
        JournalRequest applied = crash(0);
        applied.request = {{"type", "count"}};
        journal->begin(applied);
        journal->finish(applied.sequence, true);
        JournalRequest fatal = crash(1);
        journal->awaitDurable(journal->begin(fatal));  // the process dies here
    }
    {
        auto journal = Journal::open(poisonOptions(path));
        const auto point = journal->resumePoint();
        ASSERT_EQ(point.inFlight.size(), 1u);
        journal->poison(point.inFlight[0].sequence);
        EXPECT_TRUE(journal->resumePoint().inFlight.empty());
        EXPECT_EQ(journal->resumePoint().applied.size(), 1u);
        // Only a request in flight can be marked.
        EXPECT_THROW(journal->poison(point.applied[0].sequence), tamberline::JournalError);
        EXPECT_THROW(journal->poison(99), tamberline::JournalError);
    }
    auto journal = Journal::open(poisonOptions(path));
    const auto poisoned = journal->poisoned();
    ASSERT_EQ(poisoned.size(), 1u);
    EXPECT_EQ(poisoned[0].module, "fragile");
    EXPECT_EQ(poisoned[0].topic, "fragile:request");
    EXPECT_EQ(poisoned[0].tick, 7);
    EXPECT_EQ(poisoned[0].request["type"], "crash");
}

TEST(JournalPoison, TheKeyIgnoresTheRequestIdAndReplyToAndNothingElse) {
    const std::string key = Journal::poisonKey("fragile", "fragile:request", {{"type", "crash"}});
    EXPECT_EQ(Journal::poisonKey("fragile", "fragile:request",
                                 {{"reply_to", "_reply.x"}, {"type", "crash"}, {"request_id", 4}}),
              key);
    for (const auto& [module, topic, request] :
         {std::tuple<std::string, std::string, json>{
              "fragile", "fragile:request", {{"type", "crash"}, {"n", 1}}},
          {"economy", "fragile:request", {{"type", "crash"}}},
          {"fragile", "fragile:other", {{"type", "crash"}}},
          {"fragile:", "request", {{"type", "crash"}}},
          {"fragile", "fragile:request", "crash"}}) {
        EXPECT_NE(Journal::poisonKey(module, topic, request), key) << module << " " << topic;
    }
}
