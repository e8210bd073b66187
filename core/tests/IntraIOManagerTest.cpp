#include "tamberline/IntraIOManager.h"

#include <regex>
#include <stdexcept>

#include <gtest/gtest.h>

#include "TestSupport.h"
#include "tamberline/IntraIO.h"

namespace tamberline {
namespace {

using testing::recordLogger;
using testing::uniqueId;
using Json = nlohmann::json;

// A delivery target under the test's control: it counts deliveries, can throw,
// and can call back into the router from its destructor the way endpoints do.
class FakeDelivery : public IIntraIODelivery {
  public:
    explicit FakeDelivery(std::string id, bool throws = false)
        : id_(std::move(id)), throws_(throws) {}
    ~FakeDelivery() override {
        if (callRouterOnDestruction) {
            (void)IntraIOManager::getInstance().getInstanceCount();
        }
    }
    void deliverMessage(const std::string&, const Json&, bool isLowFreq) override {
        if (throws_) {
            throw std::runtime_error("delivery refused");
        }
        ++deliveries;
        lastWasLowFreq = isLowFreq;
    }
    const std::string& getInstanceId() const override { return id_; }

    int deliveries = 0;
    bool lastWasLowFreq = false;
    bool callRouterOnDestruction = false;

  private:
    std::string id_;
    bool throws_;
};

class IntraIOManagerTest : public ::testing::Test {
  protected:
    void SetUp() override { log = recordLogger("IntraIOManager"); }
    void TearDown() override {
        auto& sinks = spdlog::get("IntraIOManager")->sinks();
        sinks.erase(std::remove(sinks.begin(), sinks.end(), log), sinks.end());
        for (const auto& id : registered) {
            router.removeInstance(id);
        }
    }
    std::shared_ptr<FakeDelivery> fake(bool throws = false) {
        auto target = std::make_shared<FakeDelivery>(uniqueId("fake"), throws);
        router.registerInstance(target->getInstanceId(), target);
        registered.push_back(target->getInstanceId());
        return target;
    }
    std::shared_ptr<IntraIO> endpoint() {
        auto e = router.createInstance(uniqueId("ep"));
        registered.push_back(e->getInstanceId());
        return e;
    }
    uint64_t stat(const char* key) { return router.getRoutingStats()[key].get<uint64_t>(); }
    std::vector<std::string> linesStartingWith(const std::string& prefix) {
        std::vector<std::string> out;
        for (const auto& l : log->lines()) {
            if (l.text.rfind(prefix, 0) == 0) {
                out.push_back(l.text);
            }
        }
        return out;
    }

    IntraIOManager& router = IntraIOManager::getInstance();
    std::shared_ptr<testing::RecordingSink> log;
    std::vector<std::string> registered;
};

// The example of the routing program, checked exactly when this test runs in a
// fresh process (as CTest runs it).
TEST_F(IntraIOManagerTest, StatisticsOfTwoEndpointsExchangingOneMessageEach) {
    const bool fresh = router.getInstanceCount() == 0 && stat("total_routes") == 0;
    if (fresh) {
        EXPECT_EQ(router.getRoutingStats().dump(),
                  R"({"active_instances":0,"instances":{},"routing_entries":0,)"
                  R"("total_routed_messages":0,"total_routes":0})");
    }
    auto a = endpoint();
    auto b = endpoint();
    const uint64_t routedBefore = stat("total_routed_messages");
    a->subscribe("test:*", SubscriptionConfig{});
    b->subscribe("test:data", SubscriptionConfig{});
    a->publish("test:data", {{"source", "module-a"}, {"value", 42}});
    b->publish("test:response", {{"response", "ok"}, {"source", "module-b"}});
    EXPECT_EQ(a->hasMessages(), 1);
    EXPECT_EQ(b->hasMessages(), 1);
    EXPECT_EQ(a->pullMessage().topic, "test:response");
    EXPECT_EQ(b->pullMessage().topic, "test:data");

    const Json stats = router.getRoutingStats();
    EXPECT_EQ(stats["total_routed_messages"], routedBefore + 2);
    EXPECT_EQ(stats["instances"][a->getInstanceId()],
              Json({{"active", true}, {"type", "IntraIO"}}));
    if (fresh) {
        EXPECT_EQ(stats["active_instances"], 2u);
        EXPECT_EQ(stats["routing_entries"], 2u);
        EXPECT_EQ(stats["total_routes"], 2u);
    }
    // The publisher's own route is skipped without even being tested.
    for (const auto& line : linesStartingWith("  🔍 Testing pattern 'test:*'")) {
        EXPECT_EQ(line, "  🔍 Testing pattern 'test:*' against topic 'test:response'");
    }
}

TEST_F(IntraIOManagerTest, SamePatternTwiceGivesTwoRoutesAndTwoDeliveries) {
    auto target = fake();
    const std::string id = target->getInstanceId();
    const uint64_t routesBefore = stat("total_routes");
    router.registerSubscription(id, "dup:*", true);
    router.registerSubscription(id, "dup:*", true);
    EXPECT_EQ(stat("total_routes"), routesBefore + 2);

    router.routeMessage(uniqueId("src"), "dup:x", 1);
    EXPECT_EQ(target->deliveries, 2);
    EXPECT_TRUE(target->lastWasLowFreq);
    EXPECT_TRUE(log->contains(spdlog::level::debug, "📤 Message 'dup:x' delivered to 2 instances"));

    // Removal compares the text the subscriber gave, never the converted expression.
    router.unregisterSubscription(id, "dup:.*");
    EXPECT_TRUE(log->contains(
        spdlog::level::warn, "⚠️ Subscription not found for removal: '" + id + "' → 'dup:.*'"));
    router.unregisterSubscription(id, "dup:*");
    EXPECT_TRUE(log->contains(spdlog::level::info,
                              "🗑️ Unregistered 2 subscription(s): '" + id + "' → 'dup:*'"));
    router.routeMessage(uniqueId("src"), "dup:x", 1);
    EXPECT_EQ(target->deliveries, 2);
    EXPECT_EQ(stat("total_routes"), routesBefore + 2) << "the route counter never decreases";
}

TEST_F(IntraIOManagerTest, RemovingAnInstanceDropsOnlyItsRoutes) {
    auto first = fake();
    auto middle = fake();
    auto last = fake();
    for (const auto& t : {first, middle, last}) {
        router.registerSubscription(t->getInstanceId(), "order", false);
    }
    router.removeInstance(middle->getInstanceId());
    EXPECT_TRUE(log->contains(spdlog::level::info, "🗑️ Removed IntraIO instance: '" +
                                                       middle->getInstanceId() + "'"));
    log->clear();
    router.routeMessage(uniqueId("src"), "order", 0);
    EXPECT_EQ(linesStartingWith("  ↪️ Delivered to"),
              (std::vector<std::string>{
                  "  ↪️ Delivered to '" + first->getInstanceId() + "' (high-freq)",
                  "  ↪️ Delivered to '" + last->getInstanceId() + "' (high-freq)"}));
    EXPECT_EQ(middle->deliveries, 0);
}

TEST_F(IntraIOManagerTest, RoutesOfUnregisteredTargetsWarnAndStay) {
    const std::string ghost = uniqueId("ghost");
    router.registerSubscription(ghost, ghost, false);
    const uint64_t entries = stat("routing_entries");
    router.removeInstance(ghost);
    EXPECT_TRUE(log->contains(spdlog::level::warn,
                              "⚠️ Instance '" + ghost + "' not found for removal"));
    EXPECT_EQ(stat("routing_entries"), entries);

    const uint64_t routed = stat("total_routed_messages");
    router.routeMessage(uniqueId("src"), ghost, 1);
    EXPECT_TRUE(log->contains(spdlog::level::warn,
                              "⚠️ Target instance '" + ghost + "' not found for route"));
    EXPECT_TRUE(log->contains(spdlog::level::trace, "📪 No subscribers for topic '" + ghost + "'"));
    EXPECT_EQ(stat("total_routed_messages"), routed + 1);
    router.unregisterSubscription(ghost, ghost);
}

TEST_F(IntraIOManagerTest, ClearingRoutesKeepsTheCumulativeCounter) {
    router.registerSubscription(uniqueId("x"), "a", false);
    const uint64_t entries = stat("routing_entries");
    const uint64_t total = stat("total_routes");
    router.clearAllRoutes();
    EXPECT_TRUE(log->contains(spdlog::level::info,
                              "🧹 Cleared " + std::to_string(entries) + " routing entries"));
    EXPECT_EQ(stat("routing_entries"), 0u);
    EXPECT_EQ(stat("total_routes"), total);
    router.clearAllRoutes();
    EXPECT_TRUE(log->contains(spdlog::level::info, "🧹 Cleared 0 routing entries"));
}

TEST_F(IntraIOManagerTest, CreatingAnExistingInstanceReturnsIt) {
    auto e = endpoint();
    const uint64_t active = stat("active_instances");
    EXPECT_EQ(router.createInstance(e->getInstanceId()), e);
    EXPECT_EQ(stat("active_instances"), active);
    EXPECT_TRUE(log->contains(spdlog::level::warn, "⚠️ Instance '" + e->getInstanceId() +
                                                       "' already exists, returning existing"));
    EXPECT_EQ(router.getInstance(e->getInstanceId()), e);
    EXPECT_EQ(router.getInstance(uniqueId("absent")), nullptr);
}

TEST_F(IntraIOManagerTest, RegistryKeepsARouterMadeEndpointAliveUntilRemoved) {
    const std::string id = uniqueId("orphan");
    std::weak_ptr<IntraIO> watch;
    {
        auto e = router.createInstance(id);
        e->subscribe("orphan:*", SubscriptionConfig{});
        watch = e;
    }
    router.routeMessage(uniqueId("src"), "orphan:x", 1);
    ASSERT_FALSE(watch.expired());
    EXPECT_EQ(router.getInstance(id)->hasMessages(), 1);

    // Removal destroys it after the router's lock is released; its destructor's own
    // removal then finds nothing instead of deadlocking.
    router.removeInstance(id);
    EXPECT_TRUE(watch.expired());
    EXPECT_TRUE(
        log->contains(spdlog::level::warn, "⚠️ Instance '" + id + "' not found for removal"));
}

TEST_F(IntraIOManagerTest, ReplacedAndRemovedHandlesAreReleasedOutsideTheLock) {
    const std::string id = uniqueId("slot");
    auto old = std::make_shared<FakeDelivery>(id);
    old->callRouterOnDestruction = true;
    router.registerInstance(id, old);
    old.reset();
    auto replacement = std::make_shared<FakeDelivery>(id);
    replacement->callRouterOnDestruction = true;
    router.registerInstance(id, replacement);  // would deadlock if released under the lock
    replacement.reset();
    router.removeInstance(id);  // likewise
    EXPECT_EQ(router.getInstance(id), nullptr);
}

TEST_F(IntraIOManagerTest, RejectedPatternAddsNoRoute) {
    const uint64_t total = stat("total_routes");
    const uint64_t entries = stat("routing_entries");
    try {
        router.registerSubscription("x", "?a", false);
        FAIL() << "pattern was accepted";
    } catch (const std::regex_error& e) {
        EXPECT_TRUE(log->contains(
            spdlog::level::err,
            std::string("❌ Failed to register subscription '?a' for 'x': ") + e.what()));
    }
    EXPECT_EQ(stat("total_routes"), total);
    EXPECT_EQ(stat("routing_entries"), entries);
}

TEST_F(IntraIOManagerTest, FailedDeliveryStopsTheWalkAndReachesThePublisher) {
    const std::string topic = uniqueId("fragile");
    auto thrower = fake(/*throws=*/true);
    auto after = fake();
    router.registerSubscription(thrower->getInstanceId(), topic, false);
    router.registerSubscription(after->getInstanceId(), topic, false);
    auto publisher = endpoint();
    auto publisherLog = recordLogger(testing::endpointLoggerName(publisher->getInstanceId()));
    const uint64_t routed = stat("total_routed_messages");

    EXPECT_THROW(publisher->publish(topic, 1), std::runtime_error);
    EXPECT_EQ(after->deliveries, 0);
    EXPECT_EQ(stat("total_routed_messages"), routed + 1);
    EXPECT_EQ(publisher->getDetailedMetrics()["total_published"], 1u);
    EXPECT_TRUE(publisherLog->contains(spdlog::level::err, "❌ Error publishing message to topic '" +
                                                               topic + "': delivery refused"));
    // The router's lock was released: it still answers.
    EXPECT_GE(router.getInstanceCount(), 3u);
}

TEST_F(IntraIOManagerTest, LogLevelLineIsSuppressedAboveInfo) {
    router.setLogLevel(spdlog::level::debug);
    router.setLogLevel(spdlog::level::warn);
    router.setLogLevel(spdlog::level::trace);
    EXPECT_EQ(log->count("📝 Log level set to: debug"), 1u);
    EXPECT_EQ(log->count("📝 Log level set to: warning"), 0u);
    EXPECT_EQ(log->count("📝 Log level set to: trace"), 1u);
}

}  // namespace
}  // namespace tamberline
