// The Recorder and the reader on real SQLite files, fed through the real router.
#include <sys/stat.h>

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "RecordingTestSupport.h"
#include "TestSupport.h"
#include "tamberline/IntraIO.h"
#include "tamberline/IntraIOManager.h"
#include "tamberline/JsonDepth.h"
#include "tamberline/Logging.h"
#include "tamberline/Recorder.h"
#include "tamberline/Recording.h"

namespace {

using recordtest::readAll;
using recordtest::WriteLock;

using nlohmann::json;
using tamberline::IntraIOManager;
using tamberline::RecordedMessage;
using tamberline::Recorder;
using tamberline::RecorderOptions;
using tamberline::RecordingError;
using tamberline::RecordingReader;
using tamberline::testing::uniqueId;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

class RecorderFiles : public ::testing::Test {
  protected:
    // googletest calls this once, before the suite's first test, so logging is already off when a
    // Recorder is built.
    static void SetUpTestSuite() {
        tamberline::LogSettings quiet;
        quiet.consoleLevel = spdlog::level::off;
        quiet.fileLevel = spdlog::level::off;
        tamberline::setLogSettings(quiet);
    }

    std::string file(const std::string& name) const { return (scratch.path() / name).string(); }

    // A recording of "flood" whose queue holds 100 messages, and whose writer waits
    // up to a minute for a lock another connection holds.
    RecorderOptions heldBackFlood(const std::string& name) {
        RecorderOptions o = options(name, {"flood"});
        o.maxQueuedMessages = 100;
        o.busyTimeout = 60s;
        return o;
    }

    // A new instance id on each call lets several options objects exist side by side without
    // clashing on the bus. Nothing is created on disk here; that is left to the Recorder.
    RecorderOptions options(const std::string& name, std::vector<std::string> patterns = {"*"}) {
        RecorderOptions o;
        o.path = file(name);
        o.patterns = std::move(patterns);
        o.instanceId = uniqueId("recorder");
        return o;
    }

    // Goes straight to the router under a source name, with no endpoint created for it, so a plain
    // unique string can stand as the publisher.
    static void publish(const std::string& source, const std::string& topic, const json& data) {
        IntraIOManager::getInstance().routeMessage(source, topic, data);
    }

    // Runs `sql` on the file through a connection of the test's own.
    static void execute(const std::string& path, const std::string& sql) {
        // sqlite3_open creates a missing file, which the "other.db" case relies on. A failed
        // ASSERT returns from this helper but not from the test that called it.
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
        char* error = nullptr;
        EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK)
            << (error ? error : "");
        // On success the pointer is still null, which sqlite3_free accepts. The text has to be
        // freed after the check above has printed it.
        sqlite3_free(error);
        sqlite3_close(db);
    }

    static bool registered(const std::string& id) {
        const auto ids = IntraIOManager::getInstance().getInstanceIds();
        return std::find(ids.begin(), ids.end(), id) != ids.end();
    }

    // googletest builds a new fixture for each test, and this member outlives the recorders and
    // readers that are local to the test body.
    tamberline::testing::ScratchDir scratch;
};

TEST_F(RecorderFiles, KeepsEveryMatchingMessageOnceInOrderWithItsExactValue) {
    // "game:*" and "game:tick" overlap, and "game:*" is named twice: a message
    // is kept once whatever the number of routes that deliver it.
    Recorder recorder(options("session.db", {"game:*", "game:tick", "game:*", "chat"}));
    const std::string source = uniqueId("publisher");
    // Five of these six should be kept. "game:" shows that the star also matches an empty rest,
    // 18446744073709551615 is the largest 64-bit unsigned value and fits no signed one, and the
    // binary value holds a zero byte and 0xFF, which text handling would spoil.
    const std::vector<std::pair<std::string, json>> sent = {
        {"game:tick", {{"n", 1}}},
        {"other:topic", "not kept"},
        {"chat", {{"text", "h\xC3\xA9llo"}, {"big", 18446744073709551615u}, {"neg", -42}}},
        {"game:state",
         {{"pi", 3.25}, {"list", {1, "two", nullptr, false}}, {"empty", json::object()}}},
        {"game:", json::binary({0x00, 0xFF, 0x10})},
        {"game:tick", {{"n", 2}}},
    };
    for (const auto& [topic, data] : sent) {
        publish(source, topic, data);
    }
    ASSERT_TRUE(recorder.flush(10s));
    recorder.stop();
    // SQLite deletes the write-ahead log when the last connection closes cleanly, so a leftover
    // file would mean the database was still open or not folded together.
    EXPECT_FALSE(fs::exists(recorder.path() + "-wal")) << "a clean stop folds the log in";

    const auto messages = readAll(recorder.path());
    ASSERT_EQ(messages.size(), 5u);
    size_t kept = 0;
    for (const auto& [topic, data] : sent) {
        if (topic == "other:topic") {
            continue;
        }
        // The increment makes `kept` the 1-based number of this message: the first one is read at
        // index 0 and must have sequence 1. The previous message is therefore at `kept - 2` below.
        const RecordedMessage& message = messages[kept++];
        EXPECT_EQ(message.sequence, kept);
        EXPECT_EQ(message.topic, topic);
        EXPECT_EQ(message.data, data) << topic;
        // nlohmann's == holds 1 and 1.0 equal, so the check above would miss an integer that came
        // back as a float. Their text differs.
        EXPECT_EQ(message.data.dump(), data.dump()) << "integers keep their kind";
        EXPECT_EQ(message.publisher, source) << "the router names who published it";
        if (kept > 1) {
            EXPECT_GE(message.timeNs, messages[kept - 2].timeNs);
        }
    }

    const tamberline::RecorderStats stats = recorder.getStats();
    // The unmatched "other:topic" does not reach the recorder at all, so it counts neither as
    // accepted nor as dropped.
    EXPECT_EQ(stats.accepted, 5u);
    EXPECT_EQ(stats.written, 5u);
    EXPECT_EQ(stats.dropped, 0u);
    EXPECT_FALSE(registered(recorder.getInstanceId())) << "a stopped recorder left the bus";

    RecordingReader reader(recorder.path());
    const tamberline::RecordingSummary summary = reader.summary();
    EXPECT_TRUE(summary.complete);
    EXPECT_EQ(summary.messages, 5u);
    EXPECT_EQ(summary.meta["kept"], 5);
    // Four patterns were given and three come back: the repeated "game:*" is listed once, at its
    // first place.
    EXPECT_EQ(summary.meta["patterns"], json({"game:*", "game:tick", "chat"}));
    std::map<std::string, uint64_t> counts;
    for (const auto& topic : summary.topics) {
        counts[topic.topic] = topic.count;
        // Equality is allowed because a topic with a single message, such as "chat", has the same
        // first and last time.
        EXPECT_LE(topic.firstNs, topic.lastNs);
        EXPECT_GT(topic.payloadBytes, 0u);
    }
    EXPECT_EQ(counts, (std::map<std::string, uint64_t>{
                          {"chat", 1}, {"game:", 1}, {"game:state", 1}, {"game:tick", 2}}));
}

TEST_F(RecorderFiles, MessagesFromAnEndpointAreKeptAndStartingFromATimeSkipsEarlierOnes) {
    Recorder recorder(options("endpoint.db", {"a:*"}));
    auto endpoint = IntraIOManager::getInstance().createInstance(uniqueId("endpoint"));
    endpoint->publish("a:1", 1);
    // Waiting here puts the first message wholly behind `between`, at whatever stage it gets its
    // time.
    ASSERT_TRUE(recorder.flush(10s));
    const int64_t between = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count();
    std::this_thread::sleep_for(2ms);  // the clock moves on, so the second message is later
    endpoint->publish("a:2", 2);
    // There is no flush for the second message, so stop() itself has to write what is still
    // queued.
    recorder.stop();

    RecordingReader reader(recorder.path());
    std::vector<json> later;
    reader.forEach(between, [&](const RecordedMessage& m) {
        later.push_back(m.data);
        return true;
    });
    EXPECT_EQ(later, std::vector<json>{2});
    // Both messages are in the file: the skipping is done by the reader, not by the recorder.
    EXPECT_EQ(readAll(recorder.path()).size(), 2u);
}

// A publish that hands its payload over reaches its last receiver through the
// moving call: the recorder keeps who published it there too, beside a copy
// that went to an endpoint.
TEST_F(RecorderFiles, KeepsThePublisherOfMovedAndCopiedDeliveries) {
    // Routes are offered in the order they were made, so the recorder, made
    // last, is the receiver that is handed the value.
    auto& router = IntraIOManager::getInstance();
    auto publisher = router.createInstance(uniqueId("mover"));
    auto listener = router.createInstance(uniqueId("listener"));
    listener->subscribe("moved:*");
    Recorder recorder(options("moved.db", {"moved:*"}));
    publisher->publish("moved:one", json{{"n", 1}});
    json payload = {{"n", 2}};
    publisher->publish("moved:two", std::move(payload));
    ASSERT_TRUE(recorder.flush(10s));
    recorder.stop();

    const auto messages = readAll(recorder.path());
    ASSERT_EQ(messages.size(), 2u);
    for (const RecordedMessage& message : messages) {
        EXPECT_EQ(message.publisher, publisher->getInstanceId()) << message.topic;
    }
    // The listener's copies were not pulled, so both still wait. Handing the value to the recorder
    // must not cost the other receiver its message.
    EXPECT_EQ(listener->hasMessages(), 2);
    // The router outlives the test, so both endpoints are taken off it by id.
    router.removeInstance(publisher->getInstanceId());
    router.removeInstance(listener->getInstanceId());
}

// The writer is held off by a write lock another connection keeps: the
// publisher goes on, the queue stays within its bound, the rest is counted.
TEST_F(RecorderFiles, BeyondTheBoundMessagesAreDroppedAndCountedWithoutBlockingThePublisher) {
    Recorder recorder(heldBackFlood("bounded.db"));

    WriteLock blocker(recorder.path());
    ASSERT_TRUE(blocker.held());
    const std::string source = uniqueId("flooder");
    for (int i = 0; i < 1000; ++i) {
        publish(source, "flood", {{"i", i}});
        ASSERT_LE(recorder.getStats().queuedMessages, 100u);
    }
    ASSERT_TRUE(blocker.release());
    ASSERT_TRUE(recorder.flush(30s));
    recorder.stop();

    const tamberline::RecorderStats stats = recorder.getStats();
    EXPECT_EQ(stats.accepted, 1000u);
    EXPECT_EQ(stats.written + stats.dropped, 1000u);
    EXPECT_LE(stats.written, 100u);
    EXPECT_GT(stats.written, 0u);
    EXPECT_EQ(stats.writeFailures, 0u);
    const auto messages = readAll(recorder.path());
    ASSERT_EQ(messages.size(), stats.written);
    for (size_t i = 1; i < messages.size(); ++i) {
        EXPECT_LT(messages[i - 1].data["i"], messages[i].data["i"]) << "kept in order";
        EXPECT_EQ(messages[i].data["i"].get<uint64_t>() + 1, messages[i].sequence)
            << "a message's sequence counts the dropped ones too";
    }
}

// The writer's batch is held too: while it waits for the file, the queue
// behind it takes only what the bound leaves, and a message kept after the
// drops still counts them in its sequence.
TEST_F(RecorderFiles, TheBatchBeingWrittenCountsInTheBoundAndDropsLeaveAGap) {
    Recorder recorder(heldBackFlood("writing.db"));
    WriteLock blocker(recorder.path());
    ASSERT_TRUE(blocker.held());
    const std::string source = uniqueId("flooder");
    int sent = 0;
    for (; sent < 100; ++sent) {
        publish(source, "flood", {{"i", sent}});
    }
    // A flush makes the writer take the whole queue now; it cannot finish.
    EXPECT_FALSE(recorder.flush(200ms));
    size_t peak = 0;
    for (; sent < 1000; ++sent) {
        publish(source, "flood", {{"i", sent}});
        peak = std::max(peak, recorder.getStats().queuedMessages);
    }
    ASSERT_TRUE(blocker.release());
    EXPECT_LE(peak, 100u);
    ASSERT_TRUE(recorder.flush(30s));
    publish(source, "flood", {{"i", sent}});
    recorder.stop();

    const tamberline::RecorderStats stats = recorder.getStats();
    EXPECT_EQ(stats.written, 101u);
    EXPECT_EQ(stats.dropped, 900u);
    const auto messages = readAll(recorder.path());
    ASSERT_EQ(messages.size(), 101u);
    for (const RecordedMessage& message : messages) {
        EXPECT_EQ(message.data["i"].get<uint64_t>() + 1, message.sequence);
    }
    EXPECT_EQ(messages.back().sequence, 1001u) << "the drops before it leave a gap";
}

TEST_F(RecorderFiles, ByteBoundAndUnencodableValuesDropAndCount) {
    RecorderOptions o = options("bytes.db", {"*"});
    o.maxQueuedBytes = 64;
    Recorder recorder(o);
    const std::string source = uniqueId("publisher");
    publish(source, "small", 1);
    publish(source, "large", std::string(100, 'x'));  // more than the bound alone
    // This is the state nlohmann gives a failed parse. It has no content to encode, so it is
    // dropped for another reason than the large value.
    publish(source, "discarded", json(json::value_t::discarded));
    ASSERT_TRUE(recorder.flush(10s));
    const tamberline::RecorderStats stats = recorder.getStats();
    EXPECT_EQ(stats.written, 1u);
    EXPECT_EQ(stats.dropped, 2u);
    // The peak would have passed 64 if the large message had been queued even for a moment.
    EXPECT_LE(stats.peakQueuedBytes, 64u);
}

TEST_F(RecorderFiles, ARefusedBatchIsCountedWithSQLitesReasonAndRecordingGoesOn) {
    RecorderOptions o = options("locked.db", {"t"});
    o.busyTimeout = 1ms;
    Recorder recorder(o);
    WriteLock blocker(recorder.path());
    ASSERT_TRUE(blocker.held());
    const std::string source = uniqueId("publisher");
    publish(source, "t", 1);
    ASSERT_TRUE(recorder.flush(10s));
    ASSERT_TRUE(blocker.release());
    publish(source, "t", 2);
    recorder.stop();

    const tamberline::RecorderStats stats = recorder.getStats();
    EXPECT_EQ(stats.writeFailures, 1u);
    EXPECT_EQ(stats.dropped, 1u);
    EXPECT_EQ(stats.written, 1u);
    EXPECT_NE(stats.lastError.find("database is locked"), std::string::npos) << stats.lastError;
    const auto messages = readAll(recorder.path());
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].data, 2);
}

// A recording is made where it is named, never through a link; of two
// recorders on one path the second is refused and the first records on.
TEST_F(RecorderFiles, ARecordingIsCreatedExclusivelyNeverThroughALink) {
    fs::create_symlink(file("target.db"), file("link.db"));
    EXPECT_THROW(Recorder{options("link.db")}, std::invalid_argument);
    EXPECT_FALSE(fs::exists(file("target.db"))) << "the link's target was made";

    const std::string source = uniqueId("source");
    auto first = std::make_unique<Recorder>(options("one.db", {"both:*"}));
    EXPECT_THROW(Recorder{options("one.db", {"both:*"})}, std::invalid_argument);
    publish(source, "both:a", {{"n", 1}});
    first.reset();
    RecordingReader reader(file("one.db"));
    EXPECT_EQ(reader.summary().messages, 1u);
}

TEST_F(RecorderFiles, BadOptionsAreRefusedAndLeaveNoFileAndNoParticipant) {
    const std::string taken = uniqueId("taken");
    auto endpoint = IntraIOManager::getInstance().createInstance(taken);
    // The temporary stream closes at the end of the statement, so the text is on disk before a
    // Recorder sees the path.
    std::ofstream(file("existing.db")) << "keep me";

    RecorderOptions noPatterns = options("a.db", {});
    // The valid pattern comes first, so a refusal at the second one must also leave nothing of the
    // first behind.
    RecorderOptions badPattern = options("b.db", {"ok", "?bad"});
    RecorderOptions existing = options("existing.db");
    RecorderOptions idInUse = options("c.db");
    idInUse.instanceId = taken;
    // SQLite creates a missing file but not a missing directory, so this fails when the database
    // is opened.
    RecorderOptions noDirectory = options("missing/d.db");

    EXPECT_THROW(Recorder{noPatterns}, std::invalid_argument);
    EXPECT_THROW(Recorder{badPattern}, std::regex_error);
    EXPECT_THROW(Recorder{existing}, std::invalid_argument);
    EXPECT_THROW(Recorder{idInUse}, std::invalid_argument);
    try {
        Recorder recorder(noDirectory);
        ADD_FAILURE() << "created a file in a missing directory";
    } catch (const RecordingError& error) {
        EXPECT_NE(std::string(error.what()).find("unable to open database file"), std::string::npos)
            << error.what();
    }
    // `existing` and `idInUse` are left out because the file of the one and the id of the other
    // are rightly there. Both are checked below.
    for (const RecorderOptions* o : {&noPatterns, &badPattern, &noDirectory}) {
        EXPECT_FALSE(registered(o->instanceId)) << o->path;
        EXPECT_FALSE(fs::exists(o->path)) << o->path;
    }
    EXPECT_TRUE(registered(taken)) << "the other participant keeps its id";
    std::ifstream kept(file("existing.db"));
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "keep me");
}

TEST_F(RecorderFiles, FilesThatAreNoRecordingThisBuildReadsAreRefusedWithTheReason) {
    { Recorder recorder(options("newer.db")); }
    execute(file("newer.db"), "PRAGMA user_version=2");
    std::ofstream(file("text.db")) << "not a database at all, just some text that is long enough";
    execute(file("other.db"), "CREATE TABLE t(x)");
    { Recorder recorder(options("view.db")); }
    execute(file("view.db"),
            "DROP TABLE messages; CREATE VIEW messages(seq, time_ns, topic, publisher, payload) AS "
            "WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r) "
            "SELECT n, 0, 't', NULL, x'01' FROM r");
    // Tables that compute what is read: each row as costly as their author likes.
    const std::string computes =
        "not a recording (its messages or meta compute what they hold: a virtual table or a "
        "generated column)";
    { Recorder recorder(options("virtual.db")); }
    execute(file("virtual.db"),
            "DROP TABLE messages; CREATE VIRTUAL TABLE messages USING "
            "fts5(seq, time_ns, topic, publisher, payload)");
    { Recorder recorder(options("generated.db")); }
    execute(file("generated.db"),
            "DROP TABLE messages; CREATE TABLE messages(seq INTEGER PRIMARY KEY, time_ns INTEGER,"
            " topic TEXT, publisher TEXT, payload BLOB GENERATED ALWAYS AS"
            " (zeroblob(200000000)) VIRTUAL); INSERT INTO messages(seq, time_ns, topic)"
            " VALUES(1, 0, 't')");
    { Recorder recorder(options("generated-meta.db")); }
    execute(file("generated-meta.db"),
            "DROP TABLE meta; CREATE TABLE meta(key TEXT PRIMARY KEY, value TEXT GENERATED "
            "ALWAYS AS (printf('%.*c', 200000000, 'x')) STORED)");

    ASSERT_EQ(::mkfifo(file("fifo.db").c_str(), 0600), 0);
    fs::create_directory(file("directory.db"));

    const std::vector<std::pair<std::string, std::string>> cases = {
        {"newer.db", "schema version 2 is newer than this build reads (1)"},
        {"text.db", "not a recording (reading the file header: file is not a database)"},
        {"other.db", "not a recording (an SQLite file of another kind)"},
        {"view.db", "not a recording (its messages and meta are not both tables)"},
        {"virtual.db", computes},
        {"fifo.db", "not a recording (not a regular file)"},
        {"directory.db", "not a recording (not a regular file)"},
        {"generated.db", computes},
        {"generated-meta.db", computes},
        {"absent.db", "cannot open: unable to open database file"},
    };
    for (const auto& [name, reason] : cases) {
        try {
            RecordingReader reader(file(name));
            ADD_FAILURE() << name << " was read";
        } catch (const RecordingError& error) {
            EXPECT_EQ(std::string(error.what()), file(name) + ": " + reason);
        }
    }
    EXPECT_FALSE(fs::exists(file("absent.db"))) << "reading creates nothing";
}

TEST_F(RecorderFiles, DamagedOrTooDeepPayloadsStopTheReadNamingTheMessage) {
    {
        Recorder recorder(options("damaged.db"));
        publish(uniqueId("p"), "fine", 1);
    }
    // 0xC1 is no MessagePack type; 300 nested one-element arrays are beyond the bus's limit.
    execute(
        file("damaged.db"),
        "INSERT INTO messages VALUES(2, 0, 'bad', NULL, x'C1');"
        "INSERT INTO messages VALUES(3, 0, 'deep', NULL, x'" +
            [] {
                // Each 91 opens an array of one element and the closing C0 is nil, so this is
                // well-formed MessagePack that fails by its depth alone.
                std::string hex;
                for (int i = 0; i < 300; ++i) {
                    hex += "91";
                }
                return hex + "C0";
            }() +
            "');");
    // Opening succeeds in spite of the bad rows; payloads are decoded later, as forEach reaches
    // them.
    RecordingReader reader(file("damaged.db"));
    std::vector<std::string> seen;
    try {
        reader.forEach(0, [&](const RecordedMessage& m) {
            seen.push_back(m.topic);
            return true;
        });
        ADD_FAILURE() << "a damaged payload was read";
    } catch (const RecordingError& error) {
        EXPECT_STREQ(error.what(), "message 2: payload is not MessagePack the bus accepts");
    }
    // The callback got message 1 and nothing after it: the error comes before the damaged message
    // is handed over.
    EXPECT_EQ(seen, std::vector<std::string>{"fine"});
    // Row 2 would stop the read before row 3. With it gone, the second read gets as far as the
    // payload that is too deep.
    execute(file("damaged.db"), "DELETE FROM messages WHERE seq = 2");
    EXPECT_THROW(readAll(file("damaged.db")), RecordingError);
}

TEST_F(RecorderFiles, APayloadNestedToTheLimitIsReadBack) {
    json deepest = 1;
    for (size_t i = 0; i < tamberline::kMaxJsonDepth; ++i) {
        deepest = json::array({deepest});
    }
    ASSERT_FALSE(tamberline::exceedsJsonDepth(deepest));
    {
        Recorder recorder(options("deepest.db"));
        publish(uniqueId("p"), "deep", deepest);
        recorder.stop();
        EXPECT_EQ(recorder.getStats().written, 1u);
    }
    const auto messages = readAll(file("deepest.db"));
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].data, deepest);
}

// Several publishers at once: nothing is lost below the bound, and each
// publisher's messages keep their order.
TEST_F(RecorderFiles, RecorderConcurrencyManyPublishersLoseNothingAndKeepTheirOrder) {
    Recorder recorder(options("concurrent.db", {"load:*"}));
    constexpr int kPublishers = 4;
    constexpr int kEach = 5000;
    std::vector<std::thread> publishers;
    for (int p = 0; p < kPublishers; ++p) {
        // `p` is captured by value because the loop variable changes while the threads run.
        publishers.emplace_back([p] {
            const std::string source = uniqueId("load");
            for (int n = 0; n < kEach; ++n) {
                publish(source, "load:" + std::to_string(p), {{"p", p}, {"n", n}});
            }
        });
    }
    std::atomic<bool> sampling{true};
    // Calls getStats() and flush() from another thread during the load. A flush of 1ms may well
    // time out, so its result is not checked.
    std::thread sampler([&] {
        while (sampling) {
            (void)recorder.getStats();
            recorder.flush(1ms);
        }
    });
    for (auto& thread : publishers) {
        thread.join();
    }
    // Cleared after the publishers have been joined, so the sampling spans the whole load. The
    // sampler must end before stop().
    sampling = false;
    sampler.join();
    recorder.stop();

    EXPECT_EQ(recorder.getStats().written, uint64_t{kPublishers * kEach});
    std::vector<int> next(kPublishers, 0);
    uint64_t sequence = 0;
    for (const RecordedMessage& m : readAll(recorder.path())) {
        // The sequence must run from 1 to 20000 without a gap, across all four publishers.
        EXPECT_EQ(m.sequence, ++sequence);
        const int p = m.data["p"];
        EXPECT_EQ(m.topic, "load:" + std::to_string(p));
        // `next[p]` is the number due from publisher p, so a lost, doubled or swapped message
        // shows up here. Messages of different publishers may interleave freely.
        EXPECT_EQ(m.data["n"], next[p]++);
    }
    EXPECT_EQ(next, std::vector<int>(kPublishers, kEach));
}

TEST_F(RecorderFiles, ANoteJoinsTheMetaWhileRecordingAndTheRecordersOwnKeysAreRefused) {
    Recorder recorder(options("noted.db"));
    const std::string source = uniqueId("publisher");
    publish(source, "game:tick", {{"n", 1}});
    const json checkpoint = {{"tick", 7}, {"states", {{"economy", {{"food", 1.5}}}}}};
    recorder.note("checkpoint", checkpoint);
    EXPECT_EQ(RecordingReader(recorder.path()).summary().meta["checkpoint"], checkpoint)
        << "committed before it returns";
    publish(source, "game:tick", {{"n", 2}});
    for (const char* own : {"kept", "patterns", "finished_ns"}) {
        EXPECT_THROW(recorder.note(own, 1), std::invalid_argument) << own;
    }
    recorder.stop();
    const tamberline::RecordingSummary summary = RecordingReader(recorder.path()).summary();
    EXPECT_EQ(summary.meta["checkpoint"], checkpoint);
    EXPECT_EQ(summary.meta["kept"], 2);
    EXPECT_EQ(readAll(recorder.path()).size(), 2u);
}

}  // namespace
