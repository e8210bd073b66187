#include "tamberline/IntraIOManager.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "TestSupport.h"
#include "tamberline/IntraIO.h"
#include "tamberline/Logging.h"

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
        : deliveryId(std::move(id)), throwing(throws) {}
    ~FakeDelivery() override {
        if (callRouterOnDestruction) {
            (void)IntraIOManager::getInstance().getInstanceCount();
        }
    }
    void deliverMessage(const std::string&, const Json&, bool isLowFreq) override {
        if (throwing) {
            throw std::runtime_error("delivery refused");
        }
        ++deliveries;
        lastWasLowFreq = isLowFreq;
    }
    const std::string& getInstanceId() const override { return deliveryId; }

    // Tests read this right after routeMessage returns. That works without synchronisation because
    // the router calls deliverMessage inside routeMessage, on the caller's thread.
    int deliveries = 0;
    bool lastWasLowFreq = false;
    bool callRouterOnDestruction = false;

  private:
    std::string deliveryId;
    bool throwing;
};

// Targets made with fake() or endpoint() are cleaned up by TearDown. An id registered in any other
// way must be pushed to registered or removed by the test itself, or it stays in the shared router
// for the tests that follow.
class IntraIOManagerTest : public ::testing::Test {
  protected:
    void SetUp() override { log = recordLogger(tamberline::findBusLogger("IntraIOManager")); }
    void TearDown() override {
        // The logger outlives the fixture. Without this erase each test would leave its sink
        // attached, and old sinks would go on collecting the lines of later tests. The removals
        // further down are no longer recorded, since the sink is already off.
        auto& sinks = tamberline::findBusLogger("IntraIOManager")->sinks();
        sinks.erase(std::remove(sinks.begin(), sinks.end(), log), sinks.end());
        // A test may have removed some of these ids already. Removing an unknown id only logs a
        // warning, so the loop needs no check.
        for (const auto& id : registered) {
            router.removeInstance(id);
        }
    }
    // The router and the caller both hold the target. The caller's handle keeps the counters
    // readable after removeInstance, which is how a test can show that a removed target got
    // nothing.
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
    // Each call asks for the statistics anew, so two calls around an action show its effect. Only
    // keys with a numeric value fit: get throws for other types.
    uint64_t stat(const char* key) { return router.getRoutingStats()[key].get<uint64_t>(); }
    std::vector<std::string> linesStartingWith(const std::string& prefix) {
        std::vector<std::string> out;
        for (const auto& l : log->lines()) {
            // Searching backwards from position 0 can only match at the very start, so this is a
            // starts-with test that does not scan the rest of the line.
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
    // total_routes never goes down, so zero here proves that no subscription was registered
    // earlier in this process. The absolute numbers below hold only in that case; otherwise the
    // test checks differences alone.
    const bool fresh = router.getInstanceCount() == 0 && stat("total_routes") == 0;
    if (fresh) {
        // The JSON object keeps its keys sorted, which makes comparing the dumped text reliable.
        EXPECT_EQ(router.getRoutingStats().dump(),
                  R"({"active_instances":0,"instances":{},"routing_entries":0,)"
                  R"("total_routed_messages":0,"total_routes":0})");
    }
    auto a = endpoint();
    auto b = endpoint();
    const uint64_t routedBefore = stat("total_routed_messages");
    // The first pattern matches both topics and the second only 'test:data'. Publishing
    // 'test:data' from a skips a's own route and reaches b; publishing 'test:response' from b
    // matches only a. Each endpoint therefore ends with exactly one message.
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

    // The source id needs no registered instance. It only has to differ from the target's id,
    // because routes of the publisher itself are skipped.
    router.routeMessage(uniqueId("src"), "dup:x", 1);
    EXPECT_EQ(target->deliveries, 2);
    EXPECT_TRUE(target->lastWasLowFreq);
    // The number in this line counts deliveries, not distinct targets: one target with two
    // matching routes gives 2.
    EXPECT_TRUE(log->contains(spdlog::level::debug, "📤 Message 'dup:x' delivered to 2 instances"));

    // Removal compares the text the subscriber gave, never the converted expression.
    router.unregisterSubscription(id, "dup:.*");
    EXPECT_TRUE(log->contains(
        spdlog::level::warn, "⚠️ Subscription not found for removal: '" + id + "' → 'dup:.*'"));
    // One call takes away every route with this id and this text, so both duplicates go together
    // and the line reports 2.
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
    // The per-route trace is at debug, so a console at info shows none of it.
    EXPECT_TRUE(log->contains(spdlog::level::debug, "  ↪️ Delivered to '" +
                                                        first->getInstanceId() + "' (high-freq)"));
    EXPECT_TRUE(
        log->contains(spdlog::level::debug, "  🔍 Testing pattern 'order' against topic 'order'"));
}

TEST_F(IntraIOManagerTest, RoutesOfUnregisteredTargetsWarnAndStay) {
    const std::string ghost = uniqueId("ghost");
    // A route may name a target that is not registered; the target is looked up when a message is
    // routed. One unique text serves as target, pattern and topic, so the log lines checked below
    // can only come from this route.
    router.registerSubscription(ghost, ghost, false);
    const uint64_t entries = stat("routing_entries");
    router.removeInstance(ghost);
    EXPECT_TRUE(log->contains(spdlog::level::warn,
                              "⚠️ Instance '" + ghost + "' not found for removal"));
    EXPECT_EQ(stat("routing_entries"), entries);

    const uint64_t routed = stat("total_routed_messages");
    // The route matches but its target cannot be found, so the router warns about the target and
    // then also reports that the topic has no subscribers. The message still counts as routed,
    // since that counter goes up per routeMessage call and not per delivery.
    router.routeMessage(uniqueId("src"), ghost, 1);
    EXPECT_TRUE(log->contains(spdlog::level::warn,
                              "⚠️ Target instance '" + ghost + "' not found for route"));
    EXPECT_TRUE(log->contains(spdlog::level::trace, "📪 No subscribers for topic '" + ghost + "'"));
    EXPECT_EQ(stat("total_routed_messages"), routed + 1);
    // removeInstance left this route in place, and TearDown knows only registered ids, so the
    // route has to be taken off here by its id and pattern.
    router.unregisterSubscription(ghost, ghost);
}

TEST_F(IntraIOManagerTest, ClearingRoutesKeepsTheCumulativeCounter) {
    // The target does not exist, which is fine for a route. It guarantees that there is at least
    // one entry to clear.
    router.registerSubscription(uniqueId("x"), "a", false);
    const uint64_t entries = stat("routing_entries");
    const uint64_t total = stat("total_routes");
    // This empties the table of the whole process, including routes left by earlier tests, so the
    // expected number is read just before the call.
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
    // Comparing the shared pointers proves that the very same endpoint comes back, not a new one
    // with the same id.
    EXPECT_EQ(router.createInstance(e->getInstanceId()), e);
    EXPECT_EQ(stat("active_instances"), active);
    EXPECT_TRUE(log->contains(spdlog::level::warn, "⚠️ Instance '" + e->getInstanceId() +
                                                       "' already exists, returning existing"));
    EXPECT_EQ(router.getInstance(e->getInstanceId()), e);
    EXPECT_EQ(router.getInstance(uniqueId("absent")), nullptr);
}

TEST_F(IntraIOManagerTest, RegistryKeepsARouterMadeEndpointAliveUntilRemoved) {
    const std::string id = uniqueId("orphan");
    // A weak pointer can tell whether the endpoint still exists without keeping it alive, which a
    // shared one would do.
    std::weak_ptr<IntraIO> watch;
    {
        auto e = router.createInstance(id);
        e->subscribe("orphan:*", SubscriptionConfig{});
        watch = e;
    }
    router.routeMessage(uniqueId("src"), "orphan:x", 1);
    // The next check dereferences what getInstance returns, so the test has to stop here if the
    // endpoint is gone. The handle returned there is a temporary that ends with its statement and
    // does not delay the destruction checked later.
    ASSERT_FALSE(watch.expired());
    EXPECT_EQ(router.getInstance(id)->hasMessages(), 1);

    // Removal destroys it after the router's lock is released; its destructor's own
    // removal then finds nothing instead of deadlocking.
    router.removeInstance(id);
    // Everything runs on one thread, so an expired pointer here means the endpoint was destroyed
    // before removeInstance returned.
    EXPECT_TRUE(watch.expired());
    EXPECT_TRUE(
        log->contains(spdlog::level::warn, "⚠️ Instance '" + id + "' not found for removal"));
}

TEST_F(IntraIOManagerTest, ReplacedAndRemovedHandlesAreReleasedOutsideTheLock) {
    const std::string id = uniqueId("slot");
    auto old = std::make_shared<FakeDelivery>(id);
    old->callRouterOnDestruction = true;
    router.registerInstance(id, old);
    // With the local handle gone the router holds the last one, so the next registration under
    // this id destroys the old target inside the registerInstance call.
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
    // A plain try block is used because the expected log line contains e.what(), whose wording
    // differs between standard libraries. The pattern is refused because the question mark reaches
    // the regular expression unchanged and has nothing before it to repeat.
    try {
        router.registerSubscription("x", "?a", false);
        FAIL() << "pattern was accepted";
    } catch (const std::regex_error& e) {
        EXPECT_TRUE(log->contains(
            spdlog::level::err,
            std::string("❌ Failed to register subscription '?a' for 'x': ") + e.what()));
    }
    // Both numbers are unchanged, so the pattern has to be compiled before the router stores or
    // counts anything.
    EXPECT_EQ(stat("total_routes"), total);
    EXPECT_EQ(stat("routing_entries"), entries);
}

TEST_F(IntraIOManagerTest, RejectedPatternLogsItsConversionBeforeTheError) {
    EXPECT_THROW(router.registerSubscription("x", "?a", false), std::regex_error);
    const auto lines = log->lines();
    // Gives the index of the first line that starts with the prefix, or the number of lines when
    // there is none.
    const auto at = [&](const std::string& prefix) {
        return std::find_if(
                   lines.begin(), lines.end(),
                   [&](const testing::LogLine& l) { return l.text.rfind(prefix, 0) == 0; }) -
               lines.begin();
    };
    const auto conversion = at("🔍 Pattern conversion: '?a' → '?a'");
    const auto error = at("❌ Failed to register subscription '?a' for 'x': ");
    // Only the error line needs a presence check. Once it is known to exist, a conversion index
    // below it can belong only to a line that was found as well.
    ASSERT_LT(error, static_cast<std::ptrdiff_t>(lines.size()));
    EXPECT_LT(conversion, error);
}

TEST_F(IntraIOManagerTest, NullHandleIsRefusedAndRegistersNothing) {
    const std::string id = uniqueId("null");
    const size_t count = router.getInstanceCount();
    EXPECT_THROW(router.registerInstance(id, nullptr), std::invalid_argument);
    EXPECT_EQ(router.getInstanceCount(), count);
    // The refused id can still have a route. Exactly one warning for it shows that the null handle
    // was not stored as a target.
    router.registerSubscription(id, "null:*", false);
    router.routeMessage("someone", "null:topic", 1);  // warns, reaches nobody
    EXPECT_EQ(log->count("⚠️ Target instance '" + id + "' not found for route"), 1u);
    router.unregisterSubscription(id, "null:*");
}

// Records, across targets, the order in which deliveries arrive.
class JournalDelivery : public IIntraIODelivery {
  public:
    JournalDelivery(std::string id, std::vector<std::string>& journal)
        : deliveryId(std::move(id)), heard(journal) {}
    void deliverMessage(const std::string& topic, const Json&, bool isLowFreq) override {
        heard.push_back(deliveryId + (isLowFreq ? " low " : " high ") + topic);
    }
    const std::string& getInstanceId() const override { return deliveryId; }

  private:
    std::string deliveryId;
    std::vector<std::string>& heard;
};

// With the per-route lines off, routing looks only at the routes its index
// offers; deliveries must still be exactly those of a walk over every route in
// registration order, before and after routes come and go.
TEST_F(IntraIOManagerTest, IndexedRoutingDeliversLikeAWalkInRegistrationOrder) {
    // Mirrors what the router was told, in the same order. The expected deliveries are computed
    // from this list, so each change to the router's routes must be repeated on it.
    struct Registered {
        std::string target;
        std::string pattern;
        bool lowFreq;
    };
    // The targets stay registered until TearDown, when this vector is already gone. That holds
    // because nothing is routed in between and their destructor does not touch the journal.
    std::vector<std::string> journal;
    std::vector<std::shared_ptr<JournalDelivery>> targets;
    for (int t = 0; t < 5; ++t) {
        targets.push_back(std::make_shared<JournalDelivery>(uniqueId("journal"), journal));
        router.registerInstance(targets.back()->getInstanceId(), targets.back());
        registered.push_back(targets.back()->getInstanceId());
    }
    const std::string unregistered = uniqueId("nobody");
    // The shapes cover exact topics, wildcards at the front, middle and end, the empty pattern, a
    // pattern listed twice, and characters with a meaning in regular expressions.
    const std::vector<std::string> shapes = {
        "t:1",   "t:*", "t:2:*", "*:3", "t:a?b", "*",   "u1*",   "t:1?", "t:*:x",
        "t:3:x", "*x",  "t?:1",  "",    "t:",    "t:1", "u1*:*", "tt*",  "t.1|*",
    };
    std::vector<Registered> routes;
    // There are 18 shapes and 54 routes. As 7 and 18 share no factor, i * 7 % 18 visits each shape
    // exactly three times. Routes 16, 33 and 50 go to the unregistered id; route 16, for example,
    // gets shape 112 % 18 = 4, which is 't:a?b'.
    for (size_t i = 0; i < shapes.size() * 3; ++i) {
        const std::string target =
            i % 17 == 16 ? unregistered : targets[i % targets.size()]->getInstanceId();
        routes.push_back({target, shapes[(i * 7) % shapes.size()], i % 4 == 0});
        router.registerSubscription(target, routes.back().pattern, routes.back().lowFreq);
    }
    const std::vector<std::string> topics = {"t:1",   "t:2:x", "t:3:x", "t:ab",  "t:b",  "u12",
                                             "u1:2",  "",      "t:",    "tt",    "t:11", "t.1|z",
                                             "zzz:3", "x",     "t1",    "tt:2:x"};
    const auto expectWalk = [&](const std::string& when) {
        router.setLogLevel(spdlog::level::off);
        // Two of the sources own routes that must be skipped as the publisher's own. The third
        // owns none, so nothing is skipped for it.
        for (const std::string& source :
             {targets[0]->getInstanceId(), targets[3]->getInstanceId(), std::string("outsider")}) {
            for (const std::string& topic : topics) {
                journal.clear();
                router.routeMessage(source, topic, 0);
                std::vector<std::string> expected;
                // The reference result: a plain pass over all routes, with each pattern tested on
                // its own and no index involved. A route drops out if it belongs to the source,
                // has no registered target, or does not match.
                for (const Registered& r : routes) {
                    if (r.target != source && r.target != unregistered &&
                        TopicPattern(r.pattern).matches(topic)) {
                        expected.push_back(r.target + (r.lowFreq ? " low " : " high ") + topic);
                    }
                }
                EXPECT_EQ(journal, expected) << when << ": '" << topic << "' from " << source;
            }
        }
        router.setLogLevel(spdlog::level::trace);
    };
    expectWalk("as registered");

    // Each of these two calls hits one route: number 31 is 't:*' for target 1, and number 47 is
    // '*' for target 2. The same patterns held by other targets must stay.
    router.unregisterSubscription(targets[1]->getInstanceId(), "t:*");
    router.unregisterSubscription(targets[2]->getInstanceId(), "*");
    router.removeInstance(targets[4]->getInstanceId());
    // Must describe the same routes as the three removals above, or the mirror and the router
    // drift apart.
    const auto gone = [&](const Registered& r) {
        return (r.target == targets[1]->getInstanceId() && r.pattern == "t:*") ||
               (r.target == targets[2]->getInstanceId() && r.pattern == "*") ||
               r.target == targets[4]->getInstanceId();
    };
    routes.erase(std::remove_if(routes.begin(), routes.end(), gone), routes.end());
    // The pattern comes back as a new route at the end, so its deliveries have to come last and
    // not in the place of the removed one.
    router.registerSubscription(targets[1]->getInstanceId(), "t:*", false);
    routes.push_back({targets[1]->getInstanceId(), "t:*", false});
    expectWalk("after changes");

    // These routes belong to an id without an instance, so TearDown cannot remove them. A pattern
    // that this id does not have only causes a warning.
    for (const std::string& pattern : shapes) {
        router.unregisterSubscription(unregistered, pattern);
    }
}

// Beyond the routes a publish walks, the index files "ab:*" and "cd:*" under heads
// of the same length and last byte: taking every route of one away must leave the
// other findable.
TEST_F(IntraIOManagerTest, RemovingOneHeadKeepsAnotherOfTheSameShape) {
    auto gone = fake();
    auto kept = fake();
    auto filler = fake();
    // These routes fill the part of the table that a publish walks directly, so 'cd:*' has to be
    // found through the index. None of them matches 'cd:x'.
    for (int i = 0; i < 20; ++i) {
        router.registerSubscription(filler->getInstanceId(), "filler:" + std::to_string(i), false);
    }
    router.registerSubscription(gone->getInstanceId(), "ab:*", false);
    router.registerSubscription(gone->getInstanceId(), "ab:*", true);
    router.registerSubscription(kept->getInstanceId(), "cd:*", false);

    router.setLogLevel(spdlog::level::off);
    // Takes both 'ab:*' routes at once, which empties that head in the index. The message routed
    // after it must still find 'cd:*', and so must the one after the whole instance is removed,
    // hence two deliveries.
    router.unregisterSubscription(gone->getInstanceId(), "ab:*");
    router.routeMessage("outsider", "cd:x", 0);
    router.removeInstance(gone->getInstanceId());
    router.routeMessage("outsider", "cd:x", 0);
    router.setLogLevel(spdlog::level::trace);

    EXPECT_EQ(kept->deliveries, 2);
    EXPECT_EQ(gone->deliveries, 0);
}

// One publish is one moment: every copy of it carries the same time stamp, even
// when copying a large payload to many endpoints takes longer than a clock tick.
TEST_F(IntraIOManagerTest, OnePublishStampsEveryDeliveryAlike) {
    auto publisher = endpoint();
    std::vector<std::shared_ptr<IntraIO>> receivers;
    for (int i = 0; i < 64; ++i) {
        receivers.push_back(endpoint());
        receivers.back()->setLogLevel(spdlog::level::off);
        receivers.back()->subscribe("big:*");
    }
    // Two thousand objects copied for 64 receivers make the whole delivery slow enough that a
    // clock read per receiver would give differing stamps.
    Json payload = Json::array();
    for (int i = 0; i < 2000; ++i) {
        payload.push_back({{"i", i}, {"text", "a value that costs something to copy"}});
    }
    router.setLogLevel(spdlog::level::off);
    publisher->setLogLevel(spdlog::level::off);
    publisher->publish("big:one", payload);
    router.setLogLevel(spdlog::level::trace);

    const uint64_t first = receivers.front()->pullMessage().timestamp;
    for (size_t i = 1; i < receivers.size(); ++i) {
        EXPECT_EQ(receivers[i]->pullMessage().timestamp, first) << "receiver " << i;
    }
}

// Built before the router, so destroyed after it at exit: its destructor uses
// an endpoint the way a module's static would, and reports what happened.
struct LateUser {
    // Keeps the endpoint alive beyond the router, so the destructor has a valid object to call.
    std::shared_ptr<IntraIO> endpoint;
    ~LateUser() {
        std::string report;
        // Catching here keeps the refusals inside the destructor; an exception that left it would
        // end the process.
        const auto attempt = [&](const char* what, auto call) {
            try {
                call();
                report += std::string(what) + " accepted; ";
            } catch (const std::runtime_error& e) {
                report += std::string(what) + " refused: " + e.what() + "; ";
            }
        };
        attempt("publish", [&] { endpoint->publish("late:topic", 1); });
        attempt("subscribe", [&] { endpoint->subscribe("late:*"); });
        // The death test matches its pattern against the error stream, so the report has to go
        // there.
        std::fprintf(stderr, "%s\n", report.c_str());
    }
};

[[noreturn]] void useAnEndpointAfterTheRouter() {
    // Static objects are destroyed in reverse order of construction. This one must be built before
    // the first use of the router, which happens inside createIntraIOInstance on the next line.
    static LateUser user;
    user.endpoint = createIntraIOInstance(uniqueId("late"));
    user.endpoint->setLogLevel(spdlog::level::off);
    IntraIOManager::getInstance().setLogLevel(spdlog::level::off);
    // std::exit runs the destructors of static objects, and the destructor of user is what
    // produces the report.
    std::exit(0);
}

TEST(IntraIOManagerTeardown, PublishAndSubscribeAfterTheRouterIsGoneThrow) {
    // A fresh process, so that the router is built after the late user.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // This test uses no fixture, because the fixture would obtain the router before the late user
    // exists and so reverse the order of destruction.
    EXPECT_EXIT(useAnEndpointAfterTheRouter(), ::testing::ExitedWithCode(0),
                "publish refused: .*router has already been destroyed.*; "
                "subscribe refused: .*router has already been destroyed");
}

TEST_F(IntraIOManagerTest, FailedDeliveryStopsTheWalkAndReachesThePublisher) {
    const std::string topic = uniqueId("fragile");
    auto thrower = fake(/*throws=*/true);
    auto after = fake();
    // The registration order matters: the throwing target must come first, so that an untouched
    // second target shows that the walk stopped.
    router.registerSubscription(thrower->getInstanceId(), topic, false);
    router.registerSubscription(after->getInstanceId(), topic, false);
    auto publisher = endpoint();
    auto publisherLog = recordLogger(
        tamberline::findBusLogger(testing::endpointLoggerName(publisher->getInstanceId())));
    const uint64_t routed = stat("total_routed_messages");

    EXPECT_THROW(publisher->publish(topic, 1), std::runtime_error);
    EXPECT_EQ(after->deliveries, 0);
    // Both the router and the publisher count the message although its delivery failed.
    EXPECT_EQ(stat("total_routed_messages"), routed + 1);
    EXPECT_EQ(publisher->getDetailedMetrics()["total_published"], 1u);
    EXPECT_TRUE(publisherLog->contains(spdlog::level::err, "❌ Error publishing message to topic '" +
                                                               topic + "': delivery refused"));
    // The router's lock was released: it still answers.
    EXPECT_GE(router.getInstanceCount(), 3u);
}

TEST_F(IntraIOManagerTest, LogLevelLineIsSuppressedAboveInfo) {
    router.setLogLevel(spdlog::level::debug);
    // The router applies the new level first and then writes its line at info. Going from debug to
    // warn therefore hides the line, and going from warn to trace shows it.
    router.setLogLevel(spdlog::level::warn);
    router.setLogLevel(spdlog::level::trace);
    EXPECT_EQ(log->count("📝 Log level set to: debug"), 1u);
    EXPECT_EQ(log->count("📝 Log level set to: warning"), 0u);
    EXPECT_EQ(log->count("📝 Log level set to: trace"), 1u);
}

}  // namespace
}  // namespace tamberline
