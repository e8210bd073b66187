// The bridge against real nats-server processes on loopback, with a second
// process (nats_peer) on the other side: exact transfer both ways, pattern
// meaning, order, no echo, a server restart, refusals, a cluster.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nats/nats.h>

#include "BusInbox.h"
#include "NatsServerProcess.h"
#include "TestSupport.h"
#include "WireFormat.h"
#include "tamberline/IntraIOManager.h"
#include "tamberline/Logging.h"
#include "tamberline/NatsBridge.h"
#include "tamberline/TopicPattern.h"

namespace {

using nlohmann::json;
using tamberline::NatsBridge;
using tamberline::NatsBridgeOptions;
using tamberline::testing::BusInbox;
using tamberline::testing::ChildProcess;
using tamberline::testing::NatsServerProcess;
using tamberline::testing::StandardErrorToFile;
using namespace std::chrono_literals;

constexpr const char* kPrefix = "t";
// The peer imports every topic with at most one line break and answers on
// "echo:" + topic; the parent imports those answers.
const std::vector<std::string> kEverything = {"*", "*\n*"};
const std::vector<std::string> kEchoes = {"echo:*", "echo:*\n*"};

// An inbox that leaves the router when the test ends.
struct Inbox {
    explicit Inbox(const std::string& id, const std::vector<std::string>& patterns)
        : inbox(BusInbox::join(id, patterns)) {}
    ~Inbox() { inbox->leave(); }
    BusInbox* operator->() { return inbox.get(); }
    std::shared_ptr<BusInbox> inbox;
};

// Counters are raised on the client's threads, after what the test sees (a
// delivery, a "reconnected" line): a check waits for the value with a bound.
template <typename Condition>
bool eventually(Condition condition) {
    return tamberline::testing::waitUntil(condition, 10s);
}

bool statReaches(const NatsBridge& bridge, const std::string& key, uint64_t value) {
    return eventually([&] { return bridge.getStats()[key].get<uint64_t>() >= value; });
}

class NatsBridgeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        tamberline::IntraIOManager::getInstance().setLogLevel(spdlog::level::warn);
        server.emplace(scratch);
    }

    static NatsBridgeOptions bridgeOptions(const std::string& url, std::vector<std::string> exports,
                                           std::vector<std::string> imports) {
        NatsBridgeOptions options;
        options.servers = {url};
        options.subjectPrefix = kPrefix;
        options.exportPatterns = std::move(exports);
        options.importPatterns = std::move(imports);
        return options;
    }

    // Starts the peer process and waits until its bridge is subscribed.
    std::unique_ptr<ChildProcess> startPeer(const std::string& url,
                                            const std::vector<std::string>& imports,
                                            std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {"--nats", url, "--prefix", kPrefix};
        for (const std::string& pattern : imports) {
            args.insert(args.end(), {"--import", pattern});
        }
        args.insert(args.end(), extra.begin(), extra.end());
        auto peer = std::make_unique<ChildProcess>(TAMBERLINE_NATS_PEER, args, scratch);
        while (auto line = peer->readLine(10s)) {
            if (*line == "ready") {
                return peer;
            }
        }
        throw std::runtime_error("nats_peer did not start");
    }

    // Publishes `topic` until its echo comes back: the path through the
    // server(s) to the peer and back is up. Drops whatever else arrives meanwhile.
    static bool echoed(Inbox& inbox, const std::string& topic, std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            inbox->publish(topic, json{{"probe", true}});
            const auto until = std::chrono::steady_clock::now() + 100ms;
            while (auto message = inbox->next(std::chrono::duration_cast<std::chrono::milliseconds>(
                       until - std::chrono::steady_clock::now()))) {
                if (message->topic == "echo:" + topic) {
                    return true;
                }
            }
        }
        return false;
    }

    // The messages that arrive up to and including the one on `fence`.
    static std::vector<tamberline::Message> collectUntil(Inbox& inbox, const std::string& fence) {
        std::vector<tamberline::Message> got;
        while (auto message = inbox->next(5s)) {
            got.push_back(std::move(*message));
            if (got.back().topic == fence) {
                break;
            }
        }
        return got;
    }

    // Ends a flood on the peer and returns its answer: the count and its stats.
    // The end is itself a message of the stream, published again when lost (a lost
    // one is then counted as a gap by the next); `published` counts each attempt.
    static json finishFlood(Inbox& inbox, uint64_t& published) {
        for (int attempt = 0; attempt < 3; ++attempt) {
            inbox->publish("flood", json{{"end", true}});
            ++published;
            while (auto message = inbox->next(2s)) {
                if (message->topic == "echo:flood-count") {
                    return message->data;
                }
            }
        }
        return nullptr;
    }

    // Every message of a flood either arrived or is counted as lost by one of
    // the two bridges.
    static void expectFloodAccounted(const json& answer, const json& senderStats,
                                     uint64_t published) {
        ASSERT_TRUE(answer.is_object());
        const uint64_t arrived = answer["count"];
        const uint64_t lostInTransit = answer["stats"]["dropped_by_reason"]["lost_in_transit"];
        const uint64_t refusedBySender = senderStats["dropped"];
        EXPECT_EQ(arrived + lostInTransit + refusedBySender, published)
            << answer.dump() << senderStats.dump();
    }

    // Declared before the server, so that the server is gone before its
    // directory is removed.
    tamberline::testing::ScratchDir scratchDir;
    const std::string scratch = scratchDir.path().string();
    std::optional<NatsServerProcess> server;
};

TEST_F(NatsBridgeTest, TwoProcessesExchangeExactTopicsAndValuesInOrder) {
    auto peer = startPeer(server->url(), kEverything);
    NatsBridge bridge(bridgeOptions(server->url(), {"in:*", "in:*\n*"}, kEchoes));
    Inbox inbox("parent", kEchoes);

    const std::string longHead(200, 'L');
    const std::vector<std::string> topics = {
        "in:plain",
        "in:a.b c",
        "in:*>",
        "in:ü€",
        "in:%41~+",
        "in:line\nbreak",
        "in:",
        "in:" + longHead + "1",
        "in:" + longHead + "2",
        std::string("in:nul\0byte", 11),
    };
    std::vector<json> values;
    for (size_t i = 0; i < topics.size(); ++i) {
        values.push_back({{"index", i},
                          {"min", std::numeric_limits<int64_t>::min()},
                          {"max", std::numeric_limits<uint64_t>::max()},
                          {"tenth", 0.1},
                          {"text", "ä\t\"q\""},
                          {"list", json::array({nullptr, true, -1, json::object()})}});
        inbox->publish(topics[i], values.back());
    }
    for (size_t i = 0; i < topics.size(); ++i) {
        const auto reply = inbox->next(5s);
        ASSERT_TRUE(reply) << "no reply for message " << i;
        EXPECT_EQ(reply->topic, "echo:" + topics[i]) << "order or topic bytes changed";
        EXPECT_EQ(reply->data, values[i]);
        EXPECT_TRUE(reply->data["max"].is_number_unsigned());
        EXPECT_TRUE(reply->data["min"].is_number_integer());
        EXPECT_TRUE(reply->data["tenth"].is_number_float());
    }
    EXPECT_FALSE(inbox->next(200ms)) << "each message crosses exactly once";
    EXPECT_TRUE(statReaches(bridge, "sent", topics.size()));
    EXPECT_TRUE(statReaches(bridge, "received", topics.size()));
    const json stats = bridge.getStats();
    EXPECT_EQ(stats["sent"], topics.size());
    EXPECT_EQ(stats["received"], topics.size());
    EXPECT_EQ(stats["dropped"], 0);
}

TEST_F(NatsBridgeTest, OrderHoldsAcrossImportPatterns) {
    // Heads of eight bytes or more, which the server could filter apart.
    auto peer = startPeer(server->url(), {"alpha:xx*", "bravo:yy*"});
    NatsBridge bridge(bridgeOptions(server->url(), {"alpha:xx*", "bravo:yy*"}, kEchoes));
    Inbox inbox("parent", kEchoes);
    std::vector<std::string> sent;
    for (int i = 0; i < 300; ++i) {
        sent.push_back((i % 3 == 0 ? "alpha:xx" : "bravo:yy") + std::to_string(i));
        inbox->publish(sent.back(), json{{"i", i}});
    }
    for (const std::string& topic : sent) {
        const auto reply = inbox->next(5s);
        ASSERT_TRUE(reply);
        ASSERT_EQ(reply->topic, "echo:" + topic);
    }
}

TEST_F(NatsBridgeTest, PatternsMeanWhatTheyMeanOnTheLocalBus) {
    auto peer = startPeer(server->url(), kEverything);
    const std::vector<std::string> topics = {
        "in:",        "in:ab",  "in:b",    "in:aab", "in:a.b", "in:x:x",   "in:exact",
        "in:exactly", "in:abc", "in:a\nb", "in:a*b", "in:a?b", "other:ab", "in:ax:b:c",
    };
    const std::vector<std::string> patterns = {
        "in:*", "in:a?b", "in:*:x", "in:exact", "in:a*b*c", "in:a\nb", "*\n*", "in:a\\*b",
    };
    const std::string fence = "\n";
    Inbox inbox("parent", kEchoes);
    for (const std::string& pattern : patterns) {
        // The fence matches "*\n*" too: that pattern also checks that a topic
        // matching two export patterns is sent once.
        NatsBridge bridge(bridgeOptions(server->url(), {pattern, fence}, kEchoes));
        for (const std::string& topic : topics) {
            inbox->publish(topic, json{{"pattern", pattern}});
        }
        inbox->publish(fence, json{{"pattern", pattern}});

        std::multiset<std::string> expected, got;
        const tamberline::TopicPattern local(pattern);
        for (const std::string& topic : topics) {
            if (local.matches(topic)) {
                expected.insert("echo:" + topic);
            }
        }
        for (const auto& message : collectUntil(inbox, "echo:" + fence)) {
            if (message.topic != "echo:" + fence) {
                got.insert(message.topic);
            }
        }
        EXPECT_EQ(got, expected) << "pattern '" << pattern << "'";
    }
}

TEST_F(NatsBridgeTest, BridgesDoNotEchoEachOthersMessages) {
    // Both sides export and import "chat:*"; the peer answers on "echo:*".
    auto peer = startPeer(server->url(), {"chat:*"}, {"--export", "chat:*"});
    NatsBridge bridge(bridgeOptions(server->url(), {"chat:*"}, {"chat:*", "echo:*"}));
    Inbox inbox("parent", {"chat:*", "echo:*"});
    Inbox listener("listener", {"chat:*"});

    inbox->publish("chat:hello", json{{"n", 1}});
    const auto got = collectUntil(inbox, "echo:chat:hello");
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back().topic, "echo:chat:hello");
    EXPECT_EQ(got.size(), 1u)
        << "neither this bridge's own message nor the peer's import came back";
    EXPECT_FALSE(inbox->next(300ms));
    const auto heard = listener->next(100ms);
    ASSERT_TRUE(heard);
    EXPECT_EQ(heard->topic, "chat:hello");
    EXPECT_FALSE(listener->next(100ms)) << "the local listener heard the message once";

    // A second bridge of this process on the same server imports the same topics:
    // it ignores what its neighbour sent, and neither sends the other's imports out.
    NatsBridge neighbour(bridgeOptions(server->url(), {"none"}, {"chat:*"}));
    inbox->publish("chat:again", json{{"n", 2}});
    EXPECT_EQ(collectUntil(inbox, "echo:chat:again").size(), 1u);
    ASSERT_TRUE(listener->next(100ms));
    EXPECT_FALSE(listener->next(300ms)) << "no copy through the neighbour";
    EXPECT_EQ(neighbour.getStats()["received"], 0);
    EXPECT_TRUE(statReaches(bridge, "sent", 2));
    EXPECT_EQ(bridge.getStats()["sent"], 2);
}

TEST_F(NatsBridgeTest, ServerRestartMidStreamReconnectsCountsTheLossAndGoesOn) {
    auto peer = startPeer(server->url(), kEverything);
    NatsBridgeOptions options = bridgeOptions(server->url(), {"flood", "probe"}, kEchoes);
    options.reconnectWait = 100ms;
    NatsBridge bridge(options);
    Inbox inbox("parent", kEchoes);

    constexpr int kBatch = 200;
    uint64_t published = 0;
    const auto flood = [&] {
        for (int i = 0; i < kBatch; ++i, ++published) {
            inbox->publish("flood", json{{"i", published}});
        }
    };
    flood();
    ASSERT_TRUE(bridge.flush(2s));
    std::this_thread::sleep_for(100ms);  // the first batch reaches the peer
    server->restart();
    flood();  // while the client reconnects: buffered, or lost on the way
    ASSERT_TRUE(statReaches(bridge, "reconnects", 1));
    // The peer has reconnected and subscribed again once it answers.
    ASSERT_TRUE(echoed(inbox, "probe", 10s));
    flood();
    const json answer = finishFlood(inbox, published);

    const json stats = bridge.getStats();
    EXPECT_GE(stats["reconnects"].get<int>(), 1);
    EXPECT_GE(stats["disconnects"].get<int>(), 1);
    EXPECT_TRUE(stats["connected"].get<bool>());
    expectFloodAccounted(answer, stats, published);
    EXPECT_GT(answer["count"].get<uint64_t>(), static_cast<uint64_t>(kBatch))
        << "the stream went on";
}

TEST_F(NatsBridgeTest, SlowConsumerLossIsCountedAndTheBridgeGoesOn) {
    // A receiving client that holds at most two messages cannot keep up with a flood.
    auto peer = startPeer(server->url(), kEverything, {"--max-pending", "2"});
    NatsBridge bridge(bridgeOptions(server->url(), {"flood"}, kEchoes));
    Inbox inbox("parent", kEchoes);
    uint64_t published = 0;
    for (; published < 20000; ++published) {
        inbox->publish("flood", json{{"i", published}});
    }
    ASSERT_TRUE(bridge.flush(5s));
    std::this_thread::sleep_for(200ms);  // the peer catches up before the end
    const json answer = finishFlood(inbox, published);
    expectFloodAccounted(answer, bridge.getStats(), published);
    EXPECT_GE(answer["stats"]["slow_consumer_events"].get<int>(), 1) << answer.dump();
    EXPECT_GT(answer["stats"]["dropped_by_reason"]["lost_in_transit"].get<int>(), 0);
}

TEST_F(NatsBridgeTest, BadSettingsAndUnreachableServersAreRefusedClearly) {
    const std::string port = std::to_string(tamberline::testing::freeLoopbackPort());
    const struct {
        std::string url;
        std::string shown;
        std::string secret;
    } cases[] = {
        {"nats://alice:s3cret@127.0.0.1:" + port, "nats://alice:***@127.0.0.1:" + port, "s3cret"},
        {"nats://t0kenvalue@127.0.0.1:" + port, "nats://***@127.0.0.1:" + port, "t0kenvalue"},
    };
    for (const auto& c : cases) {
        NatsBridgeOptions options = bridgeOptions(c.url, {"x"}, {"y"});
        options.instanceId = "unreachable";
        try {
            NatsBridge bridge(options);
            ADD_FAILURE() << "connected to a port nothing listens on";
        } catch (const std::runtime_error& error) {
            const std::string text = error.what();
            EXPECT_NE(text.find(c.shown), std::string::npos) << text;
            EXPECT_EQ(text.find(c.secret), std::string::npos) << text;
        }
        const auto ids = tamberline::IntraIOManager::getInstance().getInstanceIds();
        EXPECT_EQ(std::count(ids.begin(), ids.end(), "unreachable"), 0);
    }
    EXPECT_THROW(NatsBridge(bridgeOptions(server->url(), {"x"}, {"?bad"})), std::regex_error);
    {
        Inbox taken("taken", {});
        NatsBridgeOptions sameId = bridgeOptions(server->url(), {"x"}, {});
        sameId.instanceId = "taken";
        EXPECT_THROW(NatsBridge{sameId}, std::invalid_argument);
    }
    NatsBridgeOptions badPrefix = bridgeOptions(server->url(), {"x"}, {});
    badPrefix.subjectPrefix = "two words";
    EXPECT_THROW(NatsBridge{badPrefix}, std::invalid_argument);
}

TEST_F(NatsBridgeTest, OversizedAndUndecodableMessagesAreRefusedAndCounted) {
    server.emplace(scratch, "max_payload: 1024\n");
    auto peer = startPeer(server->url(), kEverything);
    NatsBridge bridge(bridgeOptions(server->url(), {"big", "small", "flood"}, kEchoes));
    Inbox inbox("parent", kEchoes);

    inbox->publish("big", json{{"text", std::string(4096, 'x')}});
    inbox->publish("small", json{{"after", "big"}});
    const auto reply = inbox->next(5s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->topic, "echo:small") << "the oversized message was refused, the next one sent";
    EXPECT_TRUE(statReaches(bridge, "errors", 1));
    json stats = bridge.getStats();
    EXPECT_EQ(stats["dropped_by_reason"]["oversized"], 1);
    EXPECT_GE(stats["errors"].get<int>(), 1);

    // Bytes on the peer's subjects that are no bus message: refused there, and the
    // peer goes on.
    natsConnection* raw = nullptr;
    ASSERT_EQ(natsConnection_ConnectTo(&raw, server->url().c_str()), NATS_OK);
    const std::string subject = tamberline::nats_wire::topicSubject(kPrefix, "small");
    natsConnection_PublishString(raw, subject.c_str(), "not a frame");
    natsConnection_Flush(raw);
    natsConnection_Destroy(raw);
    inbox->publish("small", json{{"after", "garbage"}});
    ASSERT_TRUE(inbox->next(5s));
    uint64_t ends = 0;
    const json answer = finishFlood(inbox, ends);
    EXPECT_EQ(answer["stats"]["dropped_by_reason"]["undecodable"], 1) << answer.dump();
    EXPECT_GE(answer["stats"]["received"].get<int>(), 2);
}

TEST_F(NatsBridgeTest, MessagesCrossATwoServerCluster) {
    const int routeA = tamberline::testing::freeLoopbackPort();
    const int routeB = tamberline::testing::freeLoopbackPort();
    const auto clusterArgs = [](int own, int other) {
        return std::vector<std::string>{
            "--cluster_name", "tl",
            "--cluster",      "nats://127.0.0.1:" + std::to_string(own),
            "--routes",       "nats://127.0.0.1:" + std::to_string(other)};
    };
    server.emplace(scratch, "", clusterArgs(routeA, routeB));
    NatsServerProcess second(scratch, "", clusterArgs(routeB, routeA));

    auto peer = startPeer(second.url(), kEverything);
    NatsBridge bridge(
        bridgeOptions(server->url() + "," + second.url(), {"in:*", "probe"}, kEchoes));
    Inbox inbox("parent", kEchoes);
    ASSERT_TRUE(echoed(inbox, "probe", 10s)) << "the route between the servers carries messages";
    for (int i = 0; i < 20; ++i) {
        inbox->publish("in:" + std::to_string(i), json{{"i", i}});
    }
    for (int i = 0; i < 20; ++i) {
        const auto reply = inbox->next(5s);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->topic, "echo:in:" + std::to_string(i));
        EXPECT_EQ(reply->data["i"], i);
    }

    // Its server gone, the bridge moves to the other one and goes on.
    server->stop();
    ASSERT_TRUE(echoed(inbox, "probe", 10s));
    EXPECT_TRUE(statReaches(bridge, "reconnects", 1)) << bridge.getStats().dump();
}

// Frames from one origin, written straight to the bridge's subject: sequence 1,
// then 2 with a payload that is no MessagePack, then 3. Number 2 arrived, so it
// is undecodable and not also lost in transit.
TEST_F(NatsBridgeTest, AnUndecodableMessageIsNotAlsoCountedAsLost) {
    NatsBridge bridge(bridgeOptions(server->url(), {}, {"seq:*"}));
    Inbox inbox("parent", {"seq:*"});
    const std::string topic = "seq:one";
    const uint64_t origin = 0x5eedf00d5eedf00dULL;
    std::vector<std::vector<uint8_t>> frames;
    for (uint64_t sequence = 1; sequence <= 3; ++sequence) {
        std::vector<uint8_t> frame =
            tamberline::nats_wire::encodeFrame(origin, 1, topic, json{{"n", sequence}});
        tamberline::nats_wire::setSequence(frame, sequence);
        if (sequence == 2) {
            size_t offset = 0;
            ASSERT_TRUE(tamberline::nats_wire::decodeHeader(frame.data(), frame.size(), offset));
            frame.resize(offset);
            frame.push_back(0xc1);  // never used by MessagePack
        }
        frames.push_back(std::move(frame));
    }
    natsConnection* raw = nullptr;
    ASSERT_EQ(natsConnection_ConnectTo(&raw, server->url().c_str()), NATS_OK);
    const std::string subject = tamberline::nats_wire::topicSubject(kPrefix, topic);
    for (const auto& frame : frames) {
        natsConnection_Publish(raw, subject.c_str(), frame.data(), static_cast<int>(frame.size()));
    }
    natsConnection_Flush(raw);
    natsConnection_Destroy(raw);

    for (uint64_t n : {1u, 3u}) {
        const auto message = inbox->next(5s);
        ASSERT_TRUE(message) << "no message " << n;
        EXPECT_EQ(message->data["n"], n);
    }
    ASSERT_TRUE(statReaches(bridge, "received", 2));
    const json stats = bridge.getStats();
    EXPECT_EQ(stats["dropped_by_reason"]["undecodable"], 1) << stats.dump();
    EXPECT_EQ(stats["dropped_by_reason"]["lost_in_transit"], 0) << stats.dump();
    EXPECT_EQ(stats["dropped"], 1) << stats.dump();
}

// A program that turned the console down to warnings gets none of the bridge's
// start lines; with the bus's default settings they are written.
TEST_F(NatsBridgeTest, LogLinesFollowTheLogSettings) {
    const tamberline::LogSettings before = tamberline::getLogSettings();
    for (const auto level : {spdlog::level::warn, spdlog::level::debug}) {
        tamberline::LogSettings settings = before;
        settings.consoleLevel = level;
        tamberline::setLogSettings(settings);
        StandardErrorToFile captured(scratch + "/bridge-stderr.txt");
        { NatsBridge bridge(bridgeOptions(server->url(), {"x"}, {"y"})); }
        const std::string lines = captured.finish();
        if (level == spdlog::level::warn) {
            EXPECT_EQ(lines.find("[info]"), std::string::npos) << lines;
        } else {
            EXPECT_NE(lines.find("] [info] connected to"), std::string::npos) << lines;
            EXPECT_EQ(lines.find("[debug]"), std::string::npos) << "a bridge starts at info";
        }
    }
    tamberline::setLogSettings(before);
}

// The password is in the server URL the bridge was given; the lines it writes
// while it loses the server and reconnects show the user only.
TEST_F(NatsBridgeTest, ReconnectingWithAPasswordNeverLogsIt) {
    server.emplace(scratch, "authorization { user: alice, password: s3cretPw }\n");
    const std::string url = "nats://alice:s3cretPw@127.0.0.1:" + std::to_string(server->port());
    StandardErrorToFile captured(scratch + "/bridge-stderr.txt");
    std::string lines;
    {
        NatsBridgeOptions options = bridgeOptions(url, {"x"}, {"y"});
        options.reconnectWait = 100ms;
        NatsBridge bridge(options);
        server->restart();
        ASSERT_TRUE(statReaches(bridge, "reconnects", 1)) << bridge.getStats().dump();
    }
    lines = captured.finish();
    EXPECT_NE(lines.find("disconnected from NATS"), std::string::npos) << lines;
    EXPECT_NE(lines.find("reconnected to"), std::string::npos) << lines;
    EXPECT_NE(lines.find("alice:***@"), std::string::npos) << lines;
    EXPECT_EQ(lines.find("s3cretPw"), std::string::npos) << lines;
}

}  // namespace
