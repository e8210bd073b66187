// The bridge's bounds against what a hostile publisher or a frozen server can
// do: the export queue and the sequence table bounded by bytes, forged sequence
// numbers that count no losses and wrap nothing, import queues per sender that
// leave a flood's excess to the flooder, and a destructor that returns
// while the server has stopped reading.
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nats/nats.h>

#include "BusInbox.h"
#include "NatsCluster.h"
#include "NatsServerProcess.h"
#include "TestSupport.h"
#include "WireFormat.h"
#include "tamberline/IntraIOManager.h"
#include "tamberline/NatsBridge.h"

namespace {

using nlohmann::json;
using tamberline::NatsBridge;
using tamberline::NatsBridgeOptions;
using tamberline::testing::BusInbox;
using tamberline::testing::NatsServerProcess;
using namespace std::chrono_literals;
namespace wire = tamberline::nats_wire;

class NatsLimits : public ::testing::Test {
  protected:
    void SetUp() override {
        tamberline::IntraIOManager::getInstance().setLogLevel(spdlog::level::warn);
        server.emplace(scratch);
    }

    NatsBridgeOptions options(std::vector<std::string> exports,
                              std::vector<std::string> imports) const {
        NatsBridgeOptions options;
        options.servers = {server->url()};
        options.subjectPrefix = "lim";
        options.exportPatterns = std::move(exports);
        options.importPatterns = std::move(imports);
        return options;
    }

    // Frames as another process's bridge would send them, with chosen numbers.
    struct ForeignPublisher {
        explicit ForeignPublisher(const std::string& url) {
            if (natsConnection_ConnectTo(&connection, url.c_str()) != NATS_OK) {
                throw std::runtime_error("raw connection failed");
            }
        }
        ~ForeignPublisher() { natsConnection_Destroy(connection); }
        // With `reply`, the NATS reply subject the message names.
        void publish(const std::string& topic, uint64_t sequence, const json& data = {},
                     const std::string& reply = "") {
            std::vector<uint8_t> frame = wire::encodeFrame(77, 88, topic, data);
            wire::setSequence(frame, sequence);
            const std::string subject = wire::topicSubject("lim", topic);
            const auto size = static_cast<int>(frame.size());
            if (reply.empty()) {
                natsConnection_Publish(connection, subject.c_str(), frame.data(), size);
            } else {
                natsConnection_PublishRequest(connection, subject.c_str(), reply.c_str(),
                                              frame.data(), size);
            }
        }
        void flush() { natsConnection_Flush(connection); }
        natsConnection* connection = nullptr;
    };

    // Waits, with a generous bound, until the bridge has published `count` imports.
    static json statsAfterReceiving(const NatsBridge& bridge, uint64_t count) {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        json stats = bridge.getStats();
        while (stats["received"].get<uint64_t>() + stats["dropped"].get<uint64_t>() < count &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(10ms);
            stats = bridge.getStats();
        }
        return stats;
    }

    tamberline::testing::ScratchDir scratchDir;
    const std::string scratch = scratchDir.path().string();
    std::optional<NatsServerProcess> server;
};

TEST_F(NatsLimits, TheExportQueueIsBoundedByBytes) {
    NatsBridgeOptions settings = options({"*"}, {});
    settings.maxQueuedBytes = 4096;
    NatsBridge bridge(settings);
    auto inbox = BusInbox::join("exporter", {});
    inbox->publish("big", {{"text", std::string(8192, 'x')}});
    inbox->publish("small", {{"text", "fits"}});
    EXPECT_TRUE(bridge.flush(5s));
    inbox->leave();
    const json stats = bridge.getStats();
    EXPECT_EQ(stats["dropped_by_reason"]["queue_full"], 1) << stats.dump();
    EXPECT_EQ(stats["sent"], 1);
    EXPECT_EQ(stats["queued_bytes"], 0);
}

TEST_F(NatsLimits, ForgedSequenceNumbersCountNoLossesAndWrapNothing) {
    NatsBridgeOptions settings = options({}, {"*"});
    settings.maxCountedGap = 100;
    NatsBridge bridge(settings);
    ForeignPublisher publisher(server->url());
    const struct {
        uint64_t first, second;
        uint64_t lost;
        uint64_t restarts;
    } cases[] = {
        {1, 2, 0, 0},     {1, 4, 2, 0},
        {1, 102, 100, 0},  // the largest gap still counted
        {1, 103, 0, 1},   {1, std::numeric_limits<uint64_t>::max(), 0, 1},
        {9, 3, 0, 1},     {std::numeric_limits<uint64_t>::max(), 1, 0, 1},
    };
    uint64_t published = 0;
    uint64_t lost = 0;
    uint64_t restarts = 0;
    for (size_t i = 0; i < std::size(cases); ++i) {
        const std::string topic = "seq" + std::to_string(i);
        publisher.publish(topic, cases[i].first);
        publisher.publish(topic, cases[i].second);
        publisher.flush();
        published += 2;
        lost += cases[i].lost;
        restarts += cases[i].restarts;
        const json stats = statsAfterReceiving(bridge, published + lost);
        EXPECT_EQ(stats["dropped_by_reason"]["lost_in_transit"], lost) << "case " << i;
        EXPECT_EQ(stats["sequence_restarts"], restarts) << "case " << i;
        EXPECT_EQ(stats["received"], published) << "case " << i;
    }
}

TEST_F(NatsLimits, TextThatIsNotUtf8IsRefusedAndCounted) {
    NatsBridge bridge(options({}, {"economy:request"}));
    auto inbox = BusInbox::join("market", {"economy:request"});
    ForeignPublisher publisher(server->url());
    publisher.publish("economy:request", 1, {{"type", "market_update"}, {"item", "bad\xFF"}});
    publisher.publish("economy:request", 2, {{"type", "get_prices"}});
    publisher.flush();
    const auto delivered = inbox->next(5s);
    ASSERT_TRUE(delivered);
    EXPECT_EQ(delivered->data["type"], "get_prices");
    EXPECT_FALSE(inbox->next(100ms));
    inbox->leave();
    const json stats = bridge.getStats();
    EXPECT_EQ(stats["dropped_by_reason"]["invalid_utf8"], 1);
    EXPECT_EQ(stats["received"], 1);
}

TEST_F(NatsLimits, TheSequenceTableIsBoundedByBytes) {
    NatsBridgeOptions settings = options({}, {"*"});
    settings.maxTrackedTopicBytes = 64 * 1024;
    NatsBridge bridge(settings);
    ForeignPublisher publisher(server->url());
    const std::string longHead(10 * 1024, 'h');
    for (int i = 0; i < 40; ++i) {
        publisher.publish(longHead + std::to_string(i), 1);
    }
    publisher.publish(std::string(100 * 1024, 'g'), 1);  // beyond the bound alone
    publisher.flush();
    const json stats = statsAfterReceiving(bridge, 41);
    EXPECT_EQ(stats["received"], 41);
    EXPECT_GT(stats["tracked_topic_bytes"].get<size_t>(), 0u);
    EXPECT_LE(stats["tracked_topic_bytes"].get<size_t>(), settings.maxTrackedTopicBytes);
}

TEST_F(NatsLimits, DestructionReturnsWhileTheServerIsFrozen) {
    NatsBridgeOptions settings = options({"*"}, {});
    settings.closeTimeout = 300ms;
    settings.maxQueuedBytes = 256 * 1024 * 1024;
    auto bridge = std::make_unique<NatsBridge>(settings);
    auto inbox = BusInbox::join("exporter", {});
    ASSERT_EQ(::kill(server->pid(), SIGSTOP), 0);
    // More than the sockets between the two can hold, so that the sender blocks.
    const json big = {{"text", std::string(100 * 1024, 'x')}};
    for (int i = 0; i < 600; ++i) {
        inbox->publish("big", big);
    }
    inbox->leave();
    const auto started = std::chrono::steady_clock::now();
    auto destroyed = std::async(std::launch::async, [&] { bridge.reset(); });
    const bool returned = destroyed.wait_for(30s) == std::future_status::ready;
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - started);
    ::kill(server->pid(), SIGCONT);
    ASSERT_TRUE(returned) << "the destructor is still waiting";
    RecordProperty("destruction_ms", static_cast<int>(took.count()));
    std::printf("destruction with a frozen server took %lld ms\n",
                static_cast<long long>(took.count()));
}

// A bus participant that holds the bridge's import thread inside the delivery
// of "gate" until released, and keeps the order of everything else.
class GatedInbox : public tamberline::IIntraIODelivery {
  public:
    void deliverMessage(const std::string& topic, const json& data, bool) override {
        std::unique_lock<std::mutex> lock(mutex);
        if (topic == "gate") {
            entered = true;
            changed.notify_all();
            changed.wait(lock, [&] { return released; });
            return;
        }
        arrived.push_back(data["from"].get<std::string>() + std::to_string(data["n"].get<int>()));
        changed.notify_all();
    }
    const std::string& getInstanceId() const override { return id; }

    bool waitUntil(const std::function<bool()>& condition) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, 10s, condition);
    }
    void release() {
        std::lock_guard<std::mutex> lock(mutex);
        released = true;
        changed.notify_all();
    }

    const std::string id = "gated";
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false;              // guarded by mutex
    bool released = false;             // guarded by mutex
    std::vector<std::string> arrived;  // guarded by mutex
};

TEST_F(NatsLimits, AFloodingSenderLosesItsOwnExcessAndTheOthersGetTheirTurn) {
    NatsBridgeOptions settings = options({}, {"*"});
    settings.maxImportQueuedPerOrigin = 4;
    NatsBridge bridge(settings);
    auto inbox = std::make_shared<GatedInbox>();
    tamberline::IntraIOManager& router = tamberline::IntraIOManager::getInstance();
    router.registerInstance(inbox->id, inbox);
    router.registerSubscription(inbox->id, "*", false);
    ForeignPublisher publisher(server->url());
    const std::string flooder = "_reply.lim.flooder";
    publisher.publish("gate", 0, {}, flooder);
    publisher.flush();
    ASSERT_TRUE(inbox->waitUntil([&] { return inbox->entered; }));

    // The import thread is held: the flood fills its sender's queue, the asker
    // and a sender naming no reply subject each get a queue of their own.
    for (int n = 1; n <= 10; ++n) {
        publisher.publish("flood", static_cast<uint64_t>(n), {{"from", "f"}, {"n", n}}, flooder);
    }
    publisher.publish("ask", 1, {{"from", "a"}, {"n", 1}}, "_reply.lim.asker");
    publisher.publish("plain", 1, {{"from", "p"}, {"n", 1}});
    publisher.publish("flood", 11, {{"from", "f"}, {"n", 11}}, flooder);
    publisher.flush();
    const auto refused = [&] {
        return bridge.getStats()["dropped_by_reason"]["import_queue_full"].get<uint64_t>();
    };
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (refused() < 7 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    inbox->release();
    ASSERT_TRUE(inbox->waitUntil([&] { return inbox->arrived.size() == 6; }));
    {
        std::lock_guard<std::mutex> lock(inbox->mutex);
        EXPECT_EQ(inbox->arrived, (std::vector<std::string>{"f1", "a1", "p1", "f2", "f3", "f4"}));
    }
    router.removeInstance(inbox->id);
    // Counted once the delivery has returned: waited for, every message accounted.
    const json stats = statsAfterReceiving(bridge, 7 + 7);
    EXPECT_EQ(stats["dropped_by_reason"]["import_queue_full"], 7) << stats.dump();
    // Noted before they were refused: the flood's later numbers show no gap.
    EXPECT_EQ(stats["dropped_by_reason"]["lost_in_transit"], 0) << stats.dump();
    EXPECT_EQ(stats["received"], 7);  // the gate too
    EXPECT_EQ(stats["dropped"], 7);
    EXPECT_EQ(stats["import_queued"], 0);
}

TEST_F(NatsLimits, ARoleHasOneHolderAtATime) {
    auto holder = std::make_unique<NatsBridge>(options({}, {}));
    NatsBridge other(options({}, {}));
    EXPECT_TRUE(holder->claimRole("market", 500ms));
    EXPECT_FALSE(other.claimRole("market", 500ms));
    EXPECT_TRUE(other.claimRole("bank", 500ms)) << "roles are told apart";
    NatsBridgeOptions elsewhere = options({}, {});
    elsewhere.subjectPrefix = "other";
    EXPECT_TRUE(NatsBridge(elsewhere).claimRole("market", 500ms)) << "and prefixes";
    holder.reset();
    EXPECT_TRUE(other.claimRole("market", 500ms)) << "free again once its holder is gone";
    EXPECT_THROW(other.claimRole("a.b", 500ms), std::invalid_argument);
}

// Twenty trials of two claims of one role let go at one moment by a gate:
// exactly one holds it each time, and a later claim finds it held.
void claimTogetherTwentyTimes(NatsBridge& first, NatsBridge& second, NatsBridge& late) {
    for (int trial = 0; trial < 20; ++trial) {
        const std::string role = "market-" + std::to_string(trial);
        // Both threads wait at the gate, then claim at once.
        std::mutex gate;
        std::condition_variable opened;
        int waiting = 0;
        bool open = false;
        const auto claim = [&](NatsBridge& bridge) {
            {
                std::unique_lock<std::mutex> lock(gate);
                ++waiting;
                opened.notify_all();
                opened.wait(lock, [&] { return open; });
            }
            return bridge.claimRole(role, 200ms);
        };
        auto a = std::async(std::launch::async, claim, std::ref(first));
        auto b = std::async(std::launch::async, claim, std::ref(second));
        {
            std::unique_lock<std::mutex> lock(gate);
            opened.wait(lock, [&] { return waiting == 2; });
            open = true;
            opened.notify_all();
        }
        const bool firstHolds = a.get();
        const bool secondHolds = b.get();
        EXPECT_NE(firstHolds, secondHolds) << "trial " << trial << ": exactly one holds";
        EXPECT_FALSE(late.claimRole(role, 500ms)) << "trial " << trial;
    }
}

TEST_F(NatsLimits, OfTwoClaimsStartedTogetherExactlyOneHoldsTheRole) {
    NatsBridge first(options({}, {}));
    NatsBridge second(options({}, {}));
    NatsBridge late(options({}, {}));
    claimTogetherTwentyTimes(first, second, late);
}

// The same with each claimant on a node of its own: a claim's subscription
// reaches the other node later than its own.
TEST_F(NatsLimits, OfTwoClaimsStartedTogetherOnTwoNodesExactlyOneHoldsTheRole) {
    tamberline::testing::NatsCluster cluster(scratch);
    const auto on = [&](size_t node) {
        NatsBridgeOptions attached = options({}, {});
        attached.servers = {cluster.url(node)};
        return attached;
    };
    NatsBridge first(on(0));
    NatsBridge second(on(1));
    NatsBridge late(on(2));
    claimTogetherTwentyTimes(first, second, late);
}

TEST_F(NatsLimits, MembersOfAQueueGroupCountNoLossesInTheirShareOfAStream) {
    NatsBridgeOptions member = options({}, {"qg:*"});
    member.queueGroup = "workers";
    NatsBridge first(member);
    NatsBridge second(member);
    // Another process's bridge, numbering its stream from 1.
    natsConnection* sender = nullptr;
    ASSERT_EQ(natsConnection_ConnectTo(&sender, server->url().c_str()), NATS_OK);
    constexpr uint64_t kSent = 300;
    for (uint64_t sequence = 1; sequence <= kSent; ++sequence) {
        std::vector<uint8_t> frame = wire::encodeFrame(77, 78, "qg:work", {{"n", sequence}});
        wire::setSequence(frame, sequence);
        ASSERT_EQ(natsConnection_Publish(sender, wire::topicSubject("lim", "qg:work").c_str(),
                                         frame.data(), static_cast<int>(frame.size())),
                  NATS_OK);
    }
    ASSERT_EQ(natsConnection_Flush(sender), NATS_OK);
    natsConnection_Destroy(sender);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    json a = first.getStats();
    json b = second.getStats();
    while (a["received"].get<uint64_t>() + b["received"].get<uint64_t>() < kSent &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
        a = first.getStats();
        b = second.getStats();
    }
    EXPECT_EQ(a["received"].get<uint64_t>() + b["received"].get<uint64_t>(), kSent);
    EXPECT_GT(a["received"].get<uint64_t>(), 0u) << "the server shares the stream out";
    EXPECT_GT(b["received"].get<uint64_t>(), 0u);
    for (const json& stats : {a, b}) {
        EXPECT_EQ(stats["dropped"], 0) << stats.dump();
        EXPECT_EQ(stats["sequence_restarts"], 0) << stats.dump();
    }
}

}  // namespace
