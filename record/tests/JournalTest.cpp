// The journal: what a resumed host starts from, what a killed process leaves, and
// the files a resume must refuse without touching them.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "TestSupport.h"
#include "tamberline/Journal.h"
#include "tamberline/Recorder.h"
#include "tamberline/Recording.h"

namespace fs = std::filesystem;
using nlohmann::json;
using tamberline::Journal;
using tamberline::JournalError;
using tamberline::JournalOptions;
using tamberline::JournalRequest;
using tamberline::JournalSync;

namespace {

const json kIdentity = {{"modules", {{"economy", {{"config", json::object()}}}}}};

JournalOptions optionsFor(const fs::path& path, json identity = kIdentity) {
    JournalOptions options;
    options.path = path.string();
    options.sync = JournalSync::Batch;
    options.identity = std::move(identity);
    return options;
}

JournalRequest trade(int64_t tick, int64_t place, int quantity) {
    JournalRequest request;
    request.module = "economy";
    request.topic = "economy:request";
    request.request = {{"type", "trade"}, {"item", "coal"}, {"quantity", quantity}};
    request.tick = tick;
    request.place = place;
    return request;
}

std::string fileBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Writes two applied requests, a checkpoint, one more applied and one left in flight.
void writeSession(Journal& journal) {
    JournalRequest first = trade(1, 0, 1), second = trade(1, 1, 2), third = trade(3, 0, 3),
                   fourth = trade(4, 0, 4);
    journal.begin(first);
    journal.finish(first.sequence, true);
    journal.begin(second);
    journal.finish(second.sequence, true);
    journal.checkpoint(2, {{"economy", {{"coal", 3}}}});
    journal.begin(third);
    journal.finish(third.sequence, true);
    journal.awaitDurable(journal.begin(fourth));
}

}  // namespace

TEST(Journal, ResumeStartsFromTheLastCheckpointWithTheRequestsAfterIt) {
    tamberline::testing::ScratchDir scratch;
    const fs::path path = scratch.path() / "game.journal";
    writeSession(*Journal::create(optionsFor(path)));

    auto journal = Journal::open(optionsFor(path));
    const auto point = journal->resumePoint();
    EXPECT_EQ(point.tick, 2);
    EXPECT_EQ(point.afterSeq, 2);
    EXPECT_EQ(point.states.at("economy"), json({{"coal", 3}}));
    ASSERT_EQ(point.applied.size(), 1u);
    EXPECT_EQ(point.applied[0].sequence, 3);
    EXPECT_EQ(point.applied[0].tick, 3);
    EXPECT_EQ(point.applied[0].request.at("quantity"), 3);
    ASSERT_EQ(point.inFlight.size(), 1u);
    EXPECT_EQ(point.inFlight[0].sequence, 4);

    // A refused request is neither applied again nor refused a second time.
    journal->awaitDurable(journal->finish(4, false));
    EXPECT_TRUE(journal->resumePoint().inFlight.empty());
    // Sequence numbers go on after the last one.
    JournalRequest next = trade(5, 0, 5);
    journal->awaitDurable(journal->begin(next));
    EXPECT_EQ(next.sequence, 5);

    // The file is a recording too: its requests read as messages.
    journal.reset();
    tamberline::RecordingReader reader(path.string());
    const auto summary = reader.summary();
    EXPECT_EQ(summary.messages, 5u);
    EXPECT_EQ(summary.meta.at("kind"), "journal");
}

TEST(Journal, WithoutACheckpointEveryAppliedRequestIsReplayed) {
    tamberline::testing::ScratchDir scratch;
    const fs::path path = scratch.path() / "game.journal";
    {
        auto journal = Journal::create(optionsFor(path));
        JournalRequest first = trade(0, 0, 1);
        journal->begin(first);
        journal->awaitDurable(journal->finish(first.sequence, true));
    }
    const auto point = Journal::open(optionsFor(path))->resumePoint();
    EXPECT_EQ(point.tick, 0);
    EXPECT_TRUE(point.states.empty());
    EXPECT_EQ(point.applied.size(), 1u);
}

TEST(Journal, WhatWasDurableSurvivesAKilledProcess) {
    tamberline::testing::ScratchDir scratch;
    const fs::path path = scratch.path() / "game.journal";
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        auto journal = Journal::create(optionsFor(path)).release();  // never closed
        for (int i = 0; i < 50; ++i) {
            JournalRequest request = trade(i, 0, i);
            journal->begin(request);
            journal->finish(request.sequence, true);
        }
        journal->awaitDurable(journal->checkpoint(50, {{"economy", {{"coal", 50}}}}));
        ::kill(::getpid(), SIGKILL);
        ::_exit(1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));

    const auto point = Journal::open(optionsFor(path))->resumePoint();
    EXPECT_EQ(point.tick, 50);
    EXPECT_EQ(point.afterSeq, 50);
    EXPECT_EQ(point.states.at("economy").at("coal"), 50);
    EXPECT_TRUE(point.applied.empty());
}

TEST(Journal, FilesAResumeCannotUseAreRefusedAndLeftAsTheyWere) {
    tamberline::testing::ScratchDir scratch;
    const fs::path good = scratch.path() / "good.journal";
    writeSession(*Journal::create(optionsFor(good)));
    const std::string goodBytes = fileBytes(good);

    const fs::path truncated = scratch.path() / "truncated.journal";
    std::ofstream(truncated, std::ios::binary) << goodBytes.substr(0, goodBytes.size() / 2);
    const fs::path corrupted = scratch.path() / "corrupted.journal";
    {
        std::string bytes = goodBytes;
        for (size_t at = 100; at < bytes.size(); at += 97) {
            bytes[at] = static_cast<char>(~bytes[at]);
        }
        std::ofstream(corrupted, std::ios::binary) << bytes;
    }
    const fs::path recording = scratch.path() / "session.db";
    {
        tamberline::RecorderOptions recorder;
        recorder.path = recording.string();
        tamberline::Recorder made(recorder);
    }
    const fs::path text = scratch.path() / "notes.txt";
    std::ofstream(text) << "not a database at all, but long enough to look like a header....";

    struct Case {
        fs::path path;
        json identity;
        const char* why;
    };
    const std::vector<Case> cases = {
        {good, {{"modules", {{"economy", {{"config", {{"max_markets", 2}}}}}}}}, "another game"},
        {truncated, kIdentity, "truncated"},
        {corrupted, kIdentity, "corrupted"},
        {recording, kIdentity, "not a journal"},
        {text, kIdentity, "not a database"},
        {scratch.path() / "missing.journal", kIdentity, "missing"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        const std::string before = fs::exists(c.path) ? fileBytes(c.path) : "";
        try {
            auto journal = Journal::open(optionsFor(c.path, c.identity));
            journal->resumePoint();  // a damage found only when reading counts too
            ADD_FAILURE() << "accepted";
        } catch (const JournalError& error) {
            EXPECT_NE(std::string(error.what()).find(c.path.filename().string()), std::string::npos)
                << error.what();
        }
        EXPECT_EQ(fs::exists(c.path) ? fileBytes(c.path) : "", before);
    }
    EXPECT_EQ(fileBytes(good), goodBytes);
}

TEST(Journal, CreateNeverOverwritesNorFollowsALink) {
    tamberline::testing::ScratchDir scratch;
    const fs::path existing = scratch.path() / "game.journal";
    std::ofstream(existing) << "precious";
    EXPECT_THROW(Journal::create(optionsFor(existing)), JournalError);
    EXPECT_EQ(fileBytes(existing), "precious");

    const fs::path link = scratch.path() / "link.journal";
    fs::create_symlink(scratch.path() / "target.journal", link);
    EXPECT_THROW(Journal::create(optionsFor(link)), JournalError);
    EXPECT_FALSE(fs::exists(scratch.path() / "target.journal"));

    EXPECT_THROW(tamberline::parseJournalSync("sometimes"), std::invalid_argument);
    EXPECT_EQ(tamberline::parseJournalSync("always"), JournalSync::Always);
}

TEST(JournalConcurrency, EveryRequestOfManyThreadsIsKeptOnceInTheOrderOfItsNumbers) {
    tamberline::testing::ScratchDir scratch;
    const fs::path path = scratch.path() / "game.journal";
    constexpr int kThreads = 8;
    constexpr int kEach = 200;
    {
        auto journal = Journal::create(optionsFor(path));
        std::vector<std::thread> clients;
        for (int t = 0; t < kThreads; ++t) {
            clients.emplace_back([&journal, t] {
                for (int i = 0; i < kEach; ++i) {
                    JournalRequest request = trade(t, i, t * kEach + i);
                    journal->awaitDurable(journal->begin(request));
                    journal->awaitDurable(journal->finish(request.sequence, true));
                }
            });
        }
        for (auto& client : clients) {
            client.join();
        }
        EXPECT_EQ(journal->getStats().at("requests"), kThreads * kEach);
        EXPECT_EQ(journal->getStats().at("pending"), 0);
    }
    const auto point = Journal::open(optionsFor(path))->resumePoint();
    ASSERT_EQ(point.applied.size(), static_cast<size_t>(kThreads * kEach));
    std::set<int> quantities;
    for (size_t i = 0; i < point.applied.size(); ++i) {
        EXPECT_EQ(point.applied[i].sequence, static_cast<int64_t>(i + 1));
        quantities.insert(point.applied[i].request.at("quantity").get<int>());
    }
    EXPECT_EQ(quantities.size(), static_cast<size_t>(kThreads * kEach));
}
