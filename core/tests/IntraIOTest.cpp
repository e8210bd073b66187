#include "tamberline/IntraIO.h"

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "TestSupport.h"
#include "tamberline/IOFactory.h"
#include "tamberline/IntraIOManager.h"
#include "tamberline/JsonDepth.h"
#include "tamberline/Logging.h"

namespace tamberline {
namespace {

using testing::endpointLoggerName;
using testing::recordLogger;
using testing::uniqueId;
using Json = nlohmann::json;

// Uses the system clock, not the steady one, because the result is compared with message time
// stamps, which count milliseconds since the epoch.
uint64_t nowMillis() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
}

// A publisher and a subscriber made by the router, the way the programs make them.
class IntraIOEndpoints : public ::testing::Test {
  protected:
    void SetUp() override {
        auto& router = IntraIOManager::getInstance();
        publisher = router.createInstance(uniqueId("pub"));
        subscriber = router.createInstance(uniqueId("sub"));
        // Only the subscriber's log is recorded. A test that needs the publisher's lines attaches
        // a sink of its own.
        subscriberLog = recordLogger(
            tamberline::findBusLogger(endpointLoggerName(subscriber->getInstanceId())));
    }
    void TearDown() override {
        auto& router = IntraIOManager::getInstance();
        // This takes the endpoints out of the router, so nothing is delivered to them any more.
        // The objects themselves live until the fixture drops its handles.
        router.removeInstance(publisher->getInstanceId());
        router.removeInstance(subscriber->getInstanceId());
    }

    std::shared_ptr<IntraIO> publisher;
    std::shared_ptr<IntraIO> subscriber;
    std::shared_ptr<testing::RecordingSink> subscriberLog;
    SubscriptionConfig defaults;
};

TEST(IntraIOTest, NewEndpointStartsEmpty) {
    auto endpoint = createIntraIOInstance(uniqueId("fresh"));
    EXPECT_EQ(endpoint->hasMessages(), 0);
    EXPECT_EQ(endpoint->getSubscriptionCount(), 0u);
    EXPECT_EQ(endpoint->getMaxQueueSize(), 10000u);
    EXPECT_EQ(endpoint->getType(), INTRA);
    // The keys of a JSON object come out sorted, so the full text can be compared. This also
    // catches a metric that was added, renamed or changed in type, such as 0 in place of 0.0.
    EXPECT_EQ(endpoint->getDetailedMetrics().dump(),
              R"({"average_processing_rate":0.0,"high_freq_queue_size":0,)"
              R"("high_freq_subscriptions":0,"io_type":"intra","low_freq_queue_size":0,)"
              R"("low_freq_subscriptions":0,"max_queue_size":10000,"queue_size":0,)"
              R"("total_dropped":0,"total_published":0,"total_pulled":0})");
    const IOHealth health = endpoint->getHealth();
    EXPECT_EQ(health.queueSize, 0);
    EXPECT_EQ(health.maxQueueSize, 10000);
    EXPECT_FALSE(health.dropping);
    EXPECT_EQ(health.averageProcessingRate, 0.0f);
}

TEST(IntraIOTest, DefaultSubscriptionConfig) {
    const SubscriptionConfig config;
    EXPECT_FALSE(config.replaceable);
    EXPECT_EQ(config.interval, 30000);
    EXPECT_EQ(config.batchSize, 100);
    EXPECT_FALSE(config.compress);
}

// An id is taken while its endpoint lives and free again once it is gone; the gone
// endpoint's logger stays findable, with its lines, until the id is built again.
TEST(IntraIOTest, AnIdIsTakenWhileItsEndpointLivesAndFreeOnceItIsGone) {
    const auto refusal = [](const std::string& id) -> std::string {
        try {
            IntraIO clash(id);
        } catch (const spdlog::spdlog_ex& e) {
            return e.what();
        }
        return "built";
    };
    const std::string id = uniqueId("twice");
    const std::string taken = "logger with name '" + endpointLoggerName(id) + "' already exists";
    auto first = std::make_unique<IntraIO>(id);
    EXPECT_EQ(refusal(id), taken);
    auto firstLog = recordLogger(tamberline::findBusLogger(endpointLoggerName(id)));
    first.reset();
    const auto gone = tamberline::findBusLogger(endpointLoggerName(id));
    ASSERT_NE(gone, nullptr) << "the gone endpoint's logger stays until the id is reused";
    EXPECT_EQ(firstLog->countStartingWith("🌐 IntraIO[" + id + "] destructor called"), 1u);

    for (int round = 0; round < 2; ++round) {
        IntraIO again(id);
        EXPECT_EQ(again.getInstanceId(), id) << round;
        EXPECT_NE(tamberline::findBusLogger(endpointLoggerName(id)), gone) << round;
        EXPECT_EQ(refusal(id), taken) << round;
    }
    EXPECT_EQ(firstLog->countStartingWith("🌐 IntraIO[" + id + "] destructor called"), 1u)
        << "the new endpoints write to their own loggers";
}

// An endpoint the router does not deliver to says so when it subscribes; the
// ones the router or the factory made, or that were registered after being built,
// write no such line.
TEST(IntraIOTest, OnlyAnEndpointOutsideTheRouterWarnsThatItReachesNobody) {
    const std::string warning =
        " is not registered with the router: its subscriptions reach "
        "nobody, nothing published is delivered to it (build it with "
        "IntraIOManager::createInstance or IOFactory::create)";
    auto& router = IntraIOManager::getInstance();
    // Built without the router and never registered, so no route can deliver to it.
    auto direct = std::make_unique<IntraIO>(uniqueId("direct"));
    auto registered = std::make_shared<IntraIO>(uniqueId("registered-later"));
    router.registerInstance(registered->getInstanceId(), registered);
    auto routed = router.createInstance(uniqueId("routed"));
    // The factory hands out the general interface, so reading the id needs a cast. In its
    // reference form the cast throws if the object is of another type.
    auto made = IOFactory::create("intra", uniqueId("made"));
    // The id is a reference to the string inside each endpoint, so the endpoints have to outlive
    // this table. The expected count is 2 for the unregistered one because subscribe and
    // subscribeLowFreq each write the warning.
    const struct {
        IIO* endpoint;
        const std::string& id;
        size_t warnings;
    } cases[] = {{direct.get(), direct->getInstanceId(), 2},
                 {registered.get(), registered->getInstanceId(), 0},
                 {routed.get(), routed->getInstanceId(), 0},
                 {made.get(), dynamic_cast<IntraIO&>(*made).getInstanceId(), 0}};
    for (const auto& c : cases) {
        auto log = recordLogger(tamberline::findBusLogger(endpointLoggerName(c.id)));
        c.endpoint->subscribe("reach:*");
        c.endpoint->subscribeLowFreq("reach:slow");
        EXPECT_EQ(log->count("⚠️ IntraIO[" + c.id + "]" + warning), c.warnings) << c.id;
    }
    auto receiver = router.createInstance(uniqueId("receiver"));
    receiver->subscribe("reach:*");
    direct->publish("reach:out", Json{{"value", 1}});
    EXPECT_EQ(receiver->hasMessages(), 1)
        << "what it publishes still reaches the router's endpoints";
    receiver->publish("reach:in", Json{{"value", 2}});
    EXPECT_EQ(direct->hasMessages(), 0);
    // 'reach:*' matches both 'reach:out' and 'reach:in', while 'reach:slow' matches neither, so
    // the two publishes give two messages.
    EXPECT_EQ(routed->hasMessages(), 2);  // both publishes
}

TEST_F(IntraIOEndpoints, DeliversToOtherEndpointsButNeverToThePublisher) {
    // The publisher subscribes to a matching pattern as well. Its empty queue then proves that it
    // is left out as the sender, not that nothing matched.
    publisher->subscribe("test:*", defaults);
    subscriber->subscribe("test:data", defaults);
    // Readings before and after the call enclose the time stamp, so no tolerance is needed.
    const uint64_t before = nowMillis();
    publisher->publish("test:data", {{"source", "module-a"}, {"value", 42}});
    const uint64_t after = nowMillis();

    EXPECT_EQ(publisher->hasMessages(), 0);
    ASSERT_EQ(subscriber->hasMessages(), 1);
    const Message message = subscriber->pullMessage();
    EXPECT_EQ(message.topic, "test:data");
    EXPECT_EQ(message.data, Json({{"source", "module-a"}, {"value", 42}}));
    EXPECT_GE(message.timestamp, before);
    EXPECT_LE(message.timestamp, after);
    EXPECT_EQ(publisher->getDetailedMetrics()["total_published"], 1u);
    EXPECT_EQ(subscriber->getDetailedMetrics()["total_pulled"], 1u);
}

TEST_F(IntraIOEndpoints, TwoMatchingSubscriptionsQueueTwoCopies) {
    // 'a:b' matches both patterns. The router delivers once per matching route and the endpoint
    // does not merge the copies, so one publish leaves two messages.
    subscriber->subscribe("a:*", defaults);
    subscriber->subscribe("*:b", defaults);
    publisher->publish("a:b", 1);
    EXPECT_EQ(subscriber->hasMessages(), 2);
    EXPECT_EQ(subscriber->getSubscriptionCount(), 2u);
}

TEST_F(IntraIOEndpoints, ClearedSubscriptionsDiscardLaterDeliveries) {
    subscriber->subscribe("test:*", defaults);
    // Only the endpoint's own list is cleared; the router keeps its route. The publish below still
    // arrives and is discarded because no subscription matches it any more.
    subscriber->clearAllSubscriptions();
    EXPECT_TRUE(subscriberLog->contains(spdlog::level::info,
                                        "🧹 Cleared all subscriptions: 1 subscriptions removed"));
    publisher->publish("test:data", 1);
    EXPECT_EQ(subscriber->hasMessages(), 0);
    EXPECT_EQ(subscriber->getSubscriptionCount(), 0u);
}

// With its per-test lines off, an endpoint takes a route's pattern as matched
// only while it still subscribes with it; a route left over from a cleared
// subscription is still tested against what the endpoint subscribes to now.
TEST_F(IntraIOEndpoints, QuietEndpointQueuesOnlyWhatItsSubscriptionsMatch) {
    // At warn the per-test lines are off, which selects the shortcut that trusts the router's
    // match.
    subscriber->setLogLevel(spdlog::level::warn);
    subscriber->subscribe("a:*", defaults);
    subscriber->clearAllSubscriptions();
    // The route for 'a:*' is still there, but the endpoint no longer subscribes with that pattern,
    // so the delivery must not be taken on trust.
    publisher->publish("a:b", 1);
    EXPECT_EQ(subscriber->hasMessages(), 0);
    // Now two routes lead here: the leftover 'a:*' and the new '*:b'. 'a:b' arrives through both,
    // and each copy matches '*:b', so two are queued. 'a:c' arrives only through the leftover
    // route and fails '*:b', so the count stays at 2.
    subscriber->subscribe("*:b", defaults);
    publisher->publish("a:b", 2);
    EXPECT_EQ(subscriber->hasMessages(), 2);
    publisher->publish("a:c", 3);
    EXPECT_EQ(subscriber->hasMessages(), 2);
}

TEST_F(IntraIOEndpoints, RejectedPatternLeavesNoLocalSubscription) {
    EXPECT_THROW(subscriber->subscribe("?bad", defaults), std::regex_error);
    EXPECT_THROW(subscriber->subscribeLowFreq("?bad", defaults), std::regex_error);
    EXPECT_EQ(subscriber->getSubscriptionCount(), 0u);
    const auto lines = subscriberLog->lines();
    // Either wording counts, because the two subscribe calls name themselves differently in the
    // error. The rest of the text comes from the standard library and is not compared.
    const auto errors = std::count_if(lines.begin(), lines.end(), [](const testing::LogLine& l) {
        return l.level == spdlog::level::err &&
               (l.text.rfind("❌ Error creating subscription for pattern '?bad': ", 0) == 0 ||
                l.text.rfind("❌ Error creating low-freq subscription for pattern '?bad': ", 0) ==
                    0);
    });
    EXPECT_EQ(errors, 2);
}

TEST_F(IntraIOEndpoints, PullingFromAnEmptyEndpointThrowsAndChangesNothing) {
    try {
        subscriber->pullMessage();
        FAIL() << "pullMessage returned without a message";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "No messages available in IntraIO");
    }
    EXPECT_TRUE(subscriberLog->contains(spdlog::level::err, "❌ No messages available to pull"));
    // A failed pull must not be counted.
    EXPECT_EQ(subscriber->getDetailedMetrics()["total_pulled"], 0u);
}

// Each row: limit, deliveries, messages left, dropped, the last drop line.
TEST_F(IntraIOEndpoints, QueueLimitDropsTheOldestHighFrequencyMessages) {
    struct Case {
        size_t limit;
        int deliveries;
        int left;
        uint64_t dropped;
        std::string dropLine;
    };
    // Reaching the limit already triggers dropping, and it goes on until the queue is shorter than
    // the limit. With limit 3 the third delivery makes 3, one goes and 2 stay. With limit 1 each
    // delivery is dropped at once, so two deliveries leave 0 and count 2. With limit 0 dropping
    // ends when the queue is empty.
    const Case cases[] = {
        {3, 3, 2, 1, "🗑️ Dropped 1 messages to enforce queue limit"},
        {1, 2, 0, 2, "🗑️ Dropped 1 messages to enforce queue limit"},
        {0, 1, 0, 1, "🗑️ Dropped 1 messages to enforce queue limit"},
        {5, 4, 4, 0, ""},
    };
    for (const Case& c : cases) {
        auto receiver = IntraIOManager::getInstance().createInstance(uniqueId("limited"));
        auto log =
            recordLogger(tamberline::findBusLogger(endpointLoggerName(receiver->getInstanceId())));
        receiver->subscribe("q", defaults);
        receiver->setMaxQueueSize(c.limit);
        for (int i = 0; i < c.deliveries; ++i) {
            publisher->publish("q", i);
        }
        const std::string label = "limit " + std::to_string(c.limit);
        EXPECT_EQ(receiver->hasMessages(), c.left) << label;
        EXPECT_EQ(receiver->getHealth().droppedMessageCount, static_cast<int32_t>(c.dropped))
            << label;
        if (!c.dropLine.empty()) {
            EXPECT_TRUE(log->contains(spdlog::level::warn, c.dropLine)) << label;
        }
        // The payloads are 0 to deliveries - 1, so the oldest survivor is deliveries - left: 3 - 2
        // = 1 in the first row and 4 - 4 = 0 in the last.
        if (c.left > 0) {
            // The newest messages survive, oldest first.
            EXPECT_EQ(receiver->pullMessage().data, c.deliveries - c.left) << label;
        }
        // Without this the receiver would stay routed for 'q' and go on collecting what the next
        // rows publish.
        IntraIOManager::getInstance().removeInstance(receiver->getInstanceId());
    }
}

// A flood into a full queue is counted in full and logged at most once a second:
// each report's count covers the drops since the one before.
TEST_F(IntraIOEndpoints, DropReportsUnderAFloodAreThrottledAndCountEveryDrop) {
    subscriber->subscribe("q", defaults);
    // With a limit of 1 every delivery fills the queue and is dropped again, so the number of
    // drops equals the number of publishes.
    subscriber->setMaxQueueSize(1);
    constexpr int kFlood = 5000;
    // The run time decides how many reports are allowed, so it is measured and not assumed.
    const auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < kFlood; ++i) {
        publisher->publish("q", i);
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const uint64_t dropped = subscriber->getDetailedMetrics()["total_dropped"];
    EXPECT_EQ(dropped, static_cast<uint64_t>(kFlood));

    const std::string head = "🗑️ Dropped ";
    uint64_t reported = 0;
    size_t reports = 0;
    for (const auto& line : subscriberLog->lines()) {
        if (line.text.rfind(head, 0) == 0) {
            // stoull reads the digits after the head and stops at the space: 'Dropped 12 messages'
            // adds 12.
            reported += std::stoull(line.text.substr(head.size()));
            ++reports;
        }
    }
    EXPECT_GE(reports, 1u);
    // One report comes at once and at most one more for each full second. A flood of 2.4 seconds
    // may give 1 + 2 = 3.
    EXPECT_LE(reports, 1 + static_cast<size_t>(seconds)) << "one report a second at most";
    EXPECT_EQ(subscriberLog->countStartingWith("⚠️ Queue size limit reached"), reports);
    // Drops after the last report are not yet in any line, so the sum may be below the true count
    // but not above it.
    EXPECT_LE(reported, dropped);
    EXPECT_GE(reported, 1u);
}

TEST_F(IntraIOEndpoints, LoweringTheLimitDropsNothingUntilTheNextDelivery) {
    subscriber->subscribe("q", defaults);
    for (int i = 0; i < 3; ++i) {
        publisher->publish("q", i);
    }
    subscriber->setMaxQueueSize(2);
    EXPECT_TRUE(
        subscriberLog->contains(spdlog::level::info, "🔧 Setting max queue size: 10000 -> 2"));
    // The three waiting messages stay although the limit is now 2. Health already shows dropping,
    // which describes the queue against its limit and not a drop that has happened.
    IOHealth health = subscriber->getHealth();
    EXPECT_EQ(health.queueSize, 3);
    EXPECT_EQ(health.maxQueueSize, 2);
    EXPECT_TRUE(health.dropping);

    // The fourth message makes 4 against a limit of 2. Dropping continues until the queue is below
    // the limit, so three go and only the newest one stays.
    publisher->publish("q", 3);
    EXPECT_TRUE(subscriberLog->contains(
        spdlog::level::warn, "⚠️ Queue size limit reached: 4/2 - dropping oldest messages"));
    health = subscriber->getHealth();
    EXPECT_EQ(health.queueSize, 1);
    EXPECT_FALSE(health.dropping);
    EXPECT_EQ(health.droppedMessageCount, 3);
}

TEST_F(IntraIOEndpoints, ClearingMessagesIsNotDropping) {
    subscriber->subscribe("q", defaults);
    for (int i = 0; i < 5; ++i) {
        publisher->publish("q", i);
    }
    // The owner discards these messages on purpose, so they do not enter the drop count, and the
    // subscription stays in force.
    subscriber->clearAllMessages();
    EXPECT_TRUE(subscriberLog->contains(spdlog::level::info,
                                        "🧹 Cleared all messages: 5 messages removed"));
    EXPECT_EQ(subscriber->hasMessages(), 0);
    EXPECT_EQ(subscriber->getDetailedMetrics()["total_dropped"], 0u);
    EXPECT_EQ(subscriber->getSubscriptionCount(), 1u);
}

TEST_F(IntraIOEndpoints, ActiveTopicsListEachWaitingTopicOnce) {
    subscriber->subscribe("*", defaults);
    for (const char* topic : {"a", "a", "b"}) {
        publisher->publish(topic, 0);
    }
    auto topics = subscriber->getActiveTopics();
    // Sorting first keeps the test independent of the order in which topics are reported.
    std::sort(topics.begin(), topics.end());
    EXPECT_EQ(topics, (std::vector<std::string>{"a", "b"}));
    // Listing topics takes nothing away: both messages for 'a' and the one for 'b' are still
    // waiting.
    EXPECT_EQ(subscriber->hasMessages(), 3);
}

// Invalid UTF-8 makes the JSON serialiser throw; sizing it for a log line must
// neither fail the publish nor lose the message at pull time.
TEST_F(IntraIOEndpoints, PayloadsThatCannotBeSerialisedStillTravelUnchanged) {
    subscriber->subscribe("raw", defaults);
    // The bytes 0xff and 0xfe cannot occur in valid UTF-8, so dumping this value throws. Storing,
    // copying and comparing it do not look at the encoding.
    const Json payload = {{"bytes", std::string("\xff\xfe ok \xc3", 6)}};
    ASSERT_NO_THROW(publisher->publish("raw", payload));
    ASSERT_EQ(subscriber->hasMessages(), 1);
    Message message;
    // The assignment is inside the macro so that the pulled message can be used after the check.
    ASSERT_NO_THROW(message = subscriber->pullMessage());
    EXPECT_EQ(message.data, payload);
}

TEST_F(IntraIOEndpoints, SimulatedLoadPublishesANumberedSeries) {
    subscriber->subscribe("load:*", defaults);
    auto publisherLog =
        recordLogger(tamberline::findBusLogger(endpointLoggerName(publisher->getInstanceId())));
    publisher->simulateHighLoad(3, "load");
    ASSERT_EQ(subscriber->hasMessages(), 3);
    for (int i = 0; i < 3; ++i) {
        const Message m = subscriber->pullMessage();
        EXPECT_EQ(m.topic, "load:" + std::to_string(i));
        EXPECT_EQ(m.data["test_id"], i);
        EXPECT_EQ(m.data["payload"], "test_data_" + std::to_string(i));
        EXPECT_TRUE(m.data["timestamp"].is_number_integer());
    }
    EXPECT_EQ(publisher->getDetailedMetrics()["total_published"], 3u);

    // A count of zero publishes nothing but still writes the opening and the closing line, which
    // is why two completions are expected after both calls.
    publisher->simulateHighLoad(0, "none");
    EXPECT_TRUE(publisherLog->contains(spdlog::level::info,
                                       "🧪 Simulating high load: 0 messages with prefix 'none'"));
    EXPECT_EQ(publisherLog->count("✅ High load simulation completed"), 2u);
}

TEST_F(IntraIOEndpoints, LogLevelLineIsWrittenUnderTheOldLevel) {
    // An endpoint writes the line first and applies the level afterwards. The change to warning is
    // therefore shown under the old level, and the change back to info is hidden by warning. The
    // router does it in the opposite order.
    subscriber->setLogLevel(spdlog::level::warn);
    subscriber->setLogLevel(spdlog::level::info);
    EXPECT_EQ(subscriberLog->count("🔧 Setting log level to: warning"), 1u);
    EXPECT_EQ(subscriberLog->count("🔧 Setting log level to: info"), 0u);
}

TEST_F(IntraIOEndpoints, HealthRateStaysZeroWithinTheFirstSecond) {
    subscriber->subscribe("q", defaults);
    publisher->publish("q", 1);
    subscriber->pullMessage();
    // The rate is worked out only after a second has passed. Until then it stays at 0 even though
    // a message was pulled, and no metrics line may be logged.
    EXPECT_EQ(subscriber->getHealth().averageProcessingRate, 0.0f);
    for (const auto& line : subscriberLog->lines()) {
        EXPECT_EQ(line.text.find("Health metrics updated"), std::string::npos) << line.text;
    }
}

// ------------------------------------------------------------ low frequency

class IntraIOLowFrequency : public IntraIOEndpoints {
  protected:
    // Only these two settings matter to the batch tests; the others keep their defaults.
    SubscriptionConfig config(bool replaceable, int32_t interval) {
        SubscriptionConfig c;
        c.replaceable = replaceable;
        c.interval = interval;
        return c;
    }
    // The count is checked before every pull because pulling from an empty endpoint throws.
    // Pending batches are not counted, so this returns released messages only.
    std::vector<Message> pullAll() {
        std::vector<Message> out;
        while (subscriber->hasMessages() > 0) {
            out.push_back(subscriber->pullMessage());
        }
        return out;
    }
};

TEST_F(IntraIOLowFrequency, ReplaceableBatchKeepsTheLatestMessagePerTopic) {
    // Nothing in this test calls the timed flush, so the batch stays pending until it is forced.
    subscriber->subscribeLowFreq("*", config(true, 30000));
    for (int i = 1; i <= 3; ++i) {
        publisher->publish("a", i);
    }
    publisher->publish("b", 10);
    EXPECT_EQ(subscriber->hasMessages(), 0) << "pending batches are invisible";
    EXPECT_EQ(subscriber->getHealth().queueSize, 0);
    EXPECT_TRUE(subscriber->getActiveTopics().empty());
    // Two messages are pending at this point, yet a pull fails just as on an empty endpoint.
    EXPECT_THROW(subscriber->pullMessage(), std::runtime_error);

    subscriber->forceProcessLowFreqBatches();
    std::map<std::string, Json> released;
    for (const Message& m : pullAll()) {
        // emplace reports false for a topic that is already present, so this also proves that each
        // topic was released only once.
        EXPECT_TRUE(released.emplace(m.topic, m.data).second) << m.topic;
    }
    EXPECT_EQ(released, (std::map<std::string, Json>{{"a", 3}, {"b", 10}}));
    EXPECT_TRUE(subscriberLog->contains(spdlog::level::debug,
                                        "📦 Flushed 2 low-freq messages for pattern '*'"));
}

TEST_F(IntraIOLowFrequency, AccumulatingBatchReleasesEveryMessageOldestFirst) {
    // Not replaceable: three messages for the same topic are all kept, where a replaceable batch
    // would keep only the last.
    subscriber->subscribeLowFreq("*", config(false, 30000));
    for (int i = 1; i <= 3; ++i) {
        publisher->publish("a", i);
    }
    subscriber->forceProcessLowFreqBatches();
    const auto released = pullAll();
    ASSERT_EQ(released.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(released[i].data, i + 1);
    }
}

// The router delivers once per matching route; both deliveries land in the
// first matching subscription.
TEST_F(IntraIOLowFrequency, OnlyTheFirstMatchingSubscriptionHoldsAMessage) {
    struct Case {
        bool replaceable;
        size_t released;
    };
    // 't:x' matches both patterns, so it is delivered twice, and both copies go to 't:*'. A
    // replaceable batch holds one copy per topic and releases 1; an accumulating one keeps both
    // and releases 2. If '*' took one of them, the first row would give 2.
    for (const Case c : {Case{true, 1}, Case{false, 2}}) {
        auto receiver = IntraIOManager::getInstance().createInstance(uniqueId("twolf"));
        receiver->subscribeLowFreq("t:*", config(c.replaceable, 30000));
        receiver->subscribeLowFreq("*", config(false, 30000));
        publisher->publish("t:x", 1);
        receiver->forceProcessLowFreqBatches();
        EXPECT_EQ(receiver->hasMessages(), static_cast<int32_t>(c.released))
            << "replaceable=" << c.replaceable;
        IntraIOManager::getInstance().removeInstance(receiver->getInstanceId());
    }
}

TEST_F(IntraIOLowFrequency, HighFrequencyRouteDoesNotFeedLowFrequencyBatches) {
    subscriber->subscribe("hf", defaults);
    subscriber->subscribeLowFreq("lf", config(false, 0));
    // A low-frequency delivery of a topic only the high-frequency subscription matches.
    subscriber->deliverMessage("hf", 1, true);
    // The delivery is flagged as low-frequency, so the high-frequency subscription to 'hf' is not
    // considered, and 'lf' does not match the topic. The message is discarded and the flush has
    // nothing to release.
    subscriber->forceProcessLowFreqBatches();
    EXPECT_EQ(subscriber->hasMessages(), 0);
}

TEST_F(IntraIOLowFrequency, TimedFlushHonoursTheInterval) {
    subscriber->subscribeLowFreq("slow", config(false, 1000000));
    subscriber->subscribeLowFreq("fast", config(false, 0));
    publisher->publish("slow", 1);
    publisher->publish("fast", 2);

    // The flush looks at each subscription's own interval. With 0 'fast' is due at once, while
    // 'slow' is far from due and keeps its message.
    subscriber->processLowFreqSubscriptions();
    auto released = pullAll();
    ASSERT_EQ(released.size(), 1u);
    EXPECT_EQ(released[0].topic, "fast");

    // An interval of 0 flushes (and logs) at every call, even with nothing pending.
    subscriberLog->clear();
    subscriber->processLowFreqSubscriptions();
    const auto lines = subscriberLog->lines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const testing::LogLine& l) {
        return l.level == spdlog::level::trace &&
               l.text.rfind("⏰ Processing low-freq batch for pattern 'fast' (", 0) == 0;
    }));
    // The package sign belongs to the line about flushed messages. It must be missing when a batch
    // was due but empty.
    for (const auto& line : lines) {
        EXPECT_EQ(line.text.find("📦"), std::string::npos) << line.text;
    }

    // Forcing releases the slow batch regardless of its interval.
    subscriber->forceProcessLowFreqBatches();
    released = pullAll();
    ASSERT_EQ(released.size(), 1u);
    EXPECT_EQ(released[0].topic, "slow");
}

TEST_F(IntraIOLowFrequency, HighFrequencyMessagesArePulledBeforeReleasedOnes) {
    subscriber->subscribeLowFreq("lf", config(false, 30000));
    subscriber->subscribe("hf", defaults);
    // The low-frequency message is both published and released before the other one exists. It is
    // still pulled second, so the queue decides the order and not the age.
    publisher->publish("lf", 1);
    subscriber->forceProcessLowFreqBatches();
    publisher->publish("hf", 2);
    EXPECT_EQ(subscriber->pullMessage().topic, "hf");
    EXPECT_EQ(subscriber->pullMessage().topic, "lf");
}

TEST_F(IntraIOLowFrequency, ReleasedMessagesAreNeverDroppedByTheLimit) {
    subscriber->setMaxQueueSize(10);
    subscriber->subscribeLowFreq("lf", config(false, 30000));
    subscriber->subscribe("hf", defaults);
    // Fifteen released messages exceed the limit of 10. Releasing a batch does not enforce the
    // limit, so all of them stay.
    for (int i = 0; i < 15; ++i) {
        publisher->publish("lf", i);
    }
    subscriber->forceProcessLowFreqBatches();
    EXPECT_EQ(subscriber->hasMessages(), 15);
    EXPECT_TRUE(subscriber->getHealth().dropping);

    // This arrival finds the endpoint over its limit, and only the high-frequency queue may be
    // cut. The new message is the only one in it, so it is dropped itself, and the fifteen
    // released ones remain.
    publisher->publish("hf", 99);
    const Json metrics = subscriber->getDetailedMetrics();
    EXPECT_EQ(metrics["low_freq_queue_size"], 15u);
    EXPECT_EQ(metrics["high_freq_queue_size"], 0u);
    EXPECT_EQ(metrics["total_dropped"], 1u);
}

TEST_F(IntraIOLowFrequency, ClearingSubscriptionsDiscardsPendingBatches) {
    subscriber->subscribeLowFreq("lf", config(true, 0));
    publisher->publish("lf", 1);
    // Pending messages belong to their subscription and go with it, so neither the forced nor the
    // timed flush finds anything to release.
    subscriber->clearAllSubscriptions();
    subscriber->forceProcessLowFreqBatches();
    subscriber->processLowFreqSubscriptions();
    EXPECT_EQ(subscriber->hasMessages(), 0);
}

// ------------------------------------------------------------------ logging

// Every endpoint writes through one shared file: building a second endpoint
// must not wipe what the first one wrote.
// One call takes what repeated pullMessage calls would: high-frequency messages
// first, then released low-frequency ones, each counted and logged as pulled.
TEST_F(IntraIOLowFrequency, BatchPullTakesMessagesInPullOrder) {
    subscriber->subscribeLowFreq("slow:*", config(false, 30000));
    subscriber->subscribe("fast:*", defaults);
    publisher->publish("slow:1", 1);
    publisher->publish("slow:2", 2);
    // The slow messages are released before the fast ones are published. The order found below
    // therefore comes from the queues and not from the time of arrival.
    subscriber->forceProcessLowFreqBatches();
    for (int i = 3; i <= 5; ++i) {
        publisher->publish("fast:" + std::to_string(i), i);
    }

    // Four is one more than the high-frequency queue holds, so the batch takes all three of those
    // and goes on with the first released message, leaving one.
    const std::vector<Message> first = subscriber->pullMessages(4);
    ASSERT_EQ(first.size(), 4u);
    EXPECT_EQ(first[0].topic, "fast:3");
    EXPECT_EQ(first[1].topic, "fast:4");
    EXPECT_EQ(first[2].topic, "fast:5");
    EXPECT_EQ(first[3].topic, "slow:1");
    EXPECT_EQ(subscriber->hasMessages(), 1);
    // Asking for more than is waiting returns what there is. Unlike pullMessage, an empty result
    // does not throw.
    const std::vector<Message> rest = subscriber->pullMessages(10);
    ASSERT_EQ(rest.size(), 1u);
    EXPECT_EQ(rest[0].data, 2);
    EXPECT_TRUE(subscriber->pullMessages(10).empty());
    EXPECT_TRUE(subscriber->pullMessages(0).empty());
    // Four from the first batch and one from the second; the empty batches add nothing.
    EXPECT_EQ(subscriber->getDetailedMetrics()["total_pulled"], 5u);
    EXPECT_EQ(subscriberLog->count("📥 Pulled high-frequency message from topic: 'fast:4'"), 1u);
    EXPECT_EQ(subscriberLog->count("📥 Pulled low-frequency message from topic: 'slow:2'"), 1u);
    // An empty batch is not an error.
    EXPECT_EQ(subscriberLog->count("❌ No messages available to pull"), 0u);

    // Silent, a batch of the whole high-frequency queue is taken in one piece.
    subscriber->setLogLevel(spdlog::level::off);
    // These three messages are the whole high-frequency queue and the batch size is also 3, so the
    // queue can be handed over at once. The order and the counter must be the same as when
    // messages are taken one by one.
    for (int i = 6; i <= 8; ++i) {
        publisher->publish("fast:" + std::to_string(i), i);
    }
    const std::vector<Message> whole = subscriber->pullMessages(3);
    ASSERT_EQ(whole.size(), 3u);
    EXPECT_EQ(whole[0].data, 6);
    EXPECT_EQ(whole[2].data, 8);
    EXPECT_EQ(subscriber->hasMessages(), 0);
    EXPECT_EQ(subscriber->getDetailedMetrics()["total_pulled"], 8u);
    // After the queue was handed over whole, it must still accept and return new messages.
    publisher->publish("fast:9", 9);
    EXPECT_EQ(subscriber->pullMessage().data, 9);
}

// Silent, with one message in each queue: a batch larger than both takes both,
// the high-frequency one first, and leaves nothing waiting.
TEST_F(IntraIOLowFrequency, SilentBatchPullTakesBothQueues) {
    subscriber->setLogLevel(spdlog::level::off);
    subscriber->subscribeLowFreq("lf", config(false, 30000));
    subscriber->subscribe("hf", defaults);
    publisher->publish("lf", 1);
    // Released first, so that it would come out first if the batch followed arrival order.
    subscriber->forceProcessLowFreqBatches();
    publisher->publish("hf", 2);

    const std::vector<Message> both = subscriber->pullMessages(10);
    ASSERT_EQ(both.size(), 2u);
    EXPECT_EQ(both[0].topic, "hf");
    EXPECT_EQ(both[1].topic, "lf");
    EXPECT_EQ(subscriber->hasMessages(), 0);
    // The metrics and hasMessages report the remaining messages separately, and both have to show
    // that nothing is left after the batch.
    EXPECT_EQ(subscriber->getDetailedMetrics()["queue_size"], 0u);
    EXPECT_EQ(subscriber->getDetailedMetrics()["total_pulled"], 2u);
}

// ---------------------------------------------------------- hostile input

Json nestedArrays(size_t depth) {
    // The innermost value is 0, and each round puts one array around it: depth 0 gives 0 and depth
    // 2 gives [[0]].
    Json value = 0;
    for (size_t i = 0; i < depth; ++i) {
        Json outer = Json::array();
        // Moving keeps each round cheap. A copy would duplicate everything nested so far in every
        // round.
        outer.push_back(std::move(value));
        value = std::move(outer);
    }
    return value;
}

// Refused before it is counted, logged with its size, or copied to anyone;
// the bus goes on as before, and a payload at the limit still travels.
TEST_F(IntraIOEndpoints, PayloadsNestedBeyondTheLimitAreRefused) {
    subscriber->subscribe("deep:*", defaults);
    auto publisherLog =
        recordLogger(tamberline::findBusLogger(endpointLoggerName(publisher->getInstanceId())));
    try {
        // One level above the limit is refused, while exactly the limit passes further down, so
        // the limit itself is still allowed.
        publisher->publish("deep:one", nestedArrays(kMaxJsonDepth + 1));
        FAIL() << "a payload nested too deep was published";
    } catch (const std::invalid_argument& e) {
        EXPECT_NE(std::string(e.what()).find(std::to_string(kMaxJsonDepth)), std::string::npos);
    }
    EXPECT_EQ(subscriber->hasMessages(), 0);
    EXPECT_EQ(publisher->getDetailedMetrics()["total_published"], 0u);
    // No publishing line may appear, because the depth has to be checked before the payload is
    // sized for that line.
    for (const auto& line : publisherLog->lines()) {
        EXPECT_EQ(line.text.rfind("📡 Publishing", 0), std::string::npos) << line.text;
    }

    publisher->publish("deep:two", nestedArrays(kMaxJsonDepth));
    ASSERT_EQ(subscriber->hasMessages(), 1);
    EXPECT_EQ(subscriber->pullMessage().data, nestedArrays(kMaxJsonDepth));
}

// Caller text in a log line stops at a fixed length, marked with its full
// length and never cut inside a UTF-8 character; the message itself is whole.
TEST_F(IntraIOEndpoints, LongCallerTextIsClippedInLogLines) {
    subscriber->subscribe("*", defaults);
    auto routerLog = recordLogger(tamberline::findBusLogger("IntraIOManager"));
    // One byte and 100000 more make the 100001 that the clipped line reports.
    const std::string topic = "x" + std::string(100000, 'a');
    // One ASCII byte, then two-byte characters: byte 256 is the second half of one.
    std::string accented = "x";
    // This gives 1 + 600 * 2 = 1201 bytes. Counted from 0, the two-byte characters start at odd
    // offsets, so one occupies 255 and 256. Keeping 256 bytes would split it, and the text is cut
    // after 255.
    for (int i = 0; i < 600; ++i) {
        accented += "\xC3\xA9";
    }
    publisher->publish(topic, 1);
    publisher->publish(accented, 2);
    // The router's logger is shared by the whole process and this fixture's TearDown does not
    // touch its sinks, so the recording sink is taken off here.
    auto& routerSinks = tamberline::findBusLogger("IntraIOManager")->sinks();
    routerSinks.erase(std::remove(routerSinks.begin(), routerSinks.end(), routerLog),
                      routerSinks.end());

    for (const auto& line : subscriberLog->lines()) {
        EXPECT_LT(line.text.size(), 1200u) << line.text.substr(0, 80);
    }
    // Plain ASCII can be cut anywhere, so the full 256 bytes are kept here, one more than for the
    // accented topic.
    EXPECT_EQ(routerLog->count("📨 Routing message: " + publisher->getInstanceId() + " → '" +
                               topic.substr(0, 256) + "… (100001 bytes)'"),
              1u);
    EXPECT_EQ(subscriberLog->count("📨 High-freq message delivered to queue: '" +
                                   accented.substr(0, 255) + "… (1201 bytes)'"),
              1u);
    // Only the log text is shortened; both messages arrive with their complete topics.
    EXPECT_EQ(subscriber->pullMessage().topic, topic);
    EXPECT_EQ(subscriber->pullMessage().topic, accented);
}

// Test processes run side by side in one working directory, and each truncates
// logs/intra_io.log when it first opens it; this one writes a directory of its own.
TEST(IntraIOLogFile, KeepsEveryEndpointsLines) {
    const tamberline::testing::ScratchDir dir;
    const LogSettings previous = getLogSettings();
    // Starts as a copy, so that only the directory differs from the settings in force.
    LogSettings own = previous;
    own.logDirectory = dir.path().string();
    setLogSettings(own);
    const std::string first = uniqueId("file-a");
    const std::string second = uniqueId("file-b");
    // Both endpoints are built while the changed settings apply, so their loggers write to the
    // scratch directory.
    auto a = std::make_unique<IntraIO>(first);
    auto b = std::make_unique<IntraIO>(second);
    // The old settings come back before any check runs, so a failure below cannot leave the rest
    // of the process logging to a directory that is about to go.
    setLogSettings(previous);
    // Lines may still be buffered in the loggers, so both are flushed before the file is read
    // through a separate stream.
    tamberline::findBusLogger(endpointLoggerName(first))->flush();
    tamberline::findBusLogger(endpointLoggerName(second))->flush();
    std::ifstream file(dir.path() / "intra_io.log");
    std::stringstream text;
    text << file.rdbuf();
    const std::string log = text.str();
    const auto bannerA = log.find("[" + endpointLoggerName(first) + "] [info] 🌐 INTRA-PROCESS");
    const auto bannerB = log.find("[" + endpointLoggerName(second) + "] [info] 🌐 INTRA-PROCESS");
    ASSERT_NE(bannerA, std::string::npos);
    ASSERT_NE(bannerB, std::string::npos);
    // The first banner is still there and comes before the second, so opening the second logger
    // added to the file and did not start it anew.
    EXPECT_LT(bannerA, bannerB);
}

// ------------------------------------------------------------- concurrency

// Starts a thread in `threads` for each of `publishers`, each calling `send(p, i)`
// for its `perPublisher` messages; `done` counts the threads that have finished.
template <typename Send>
void startPublishers(std::vector<std::thread>& threads, int publishers, int perPublisher,
                     std::atomic<int>& done, Send send) {
    for (int p = 0; p < publishers; ++p) {
        threads.emplace_back([&done, send, p, perPublisher] {
            for (int i = 0; i < perPublisher; ++i) {
                send(p, i);
            }
            done.fetch_add(1);
        });
    }
}

// Adds `count` endpoints the router makes to `endpoints`, their lines off.
void addQuietEndpoints(std::vector<std::shared_ptr<IntraIO>>& endpoints, const std::string& stem,
                       int count) {
    for (int i = 0; i < count; ++i) {
        endpoints.push_back(IntraIOManager::getInstance().createInstance(uniqueId(stem)));
        endpoints.back()->setLogLevel(spdlog::level::off);
    }
}

// Publishers and pullers on their own threads: every message is pulled or
// counted as dropped, and each publisher's messages arrive in order. The last
// subscriber pulls in batches.
TEST(IntraIOConcurrency, NothingIsLostBetweenPublishersAndPullers) {
    constexpr int kPublishers = 4;
    constexpr int kSubscribers = 4;
    constexpr int kPerPublisher = 2000;
    auto& router = IntraIOManager::getInstance();
    std::vector<std::shared_ptr<IntraIO>> publishers;
    std::vector<std::shared_ptr<IntraIO>> subscribers;
    for (int s = 0; s < kSubscribers; ++s) {
        subscribers.push_back(router.createInstance(uniqueId("csub")));
        subscribers.back()->subscribe("load:*", SubscriptionConfig{});
        subscribers.back()->setMaxQueueSize(s == 0 ? 50 : 100000);  // one of them drops
        subscribers.back()->setLogLevel(spdlog::level::off);
    }
    addQuietEndpoints(publishers, "cpub", kPublishers);
    router.setLogLevel(spdlog::level::off);

    std::atomic<int> publishersDone{0};
    std::vector<std::thread> threads;
    startPublishers(threads, kPublishers, kPerPublisher, publishersDone, [&](int p, int i) {
        publishers[p]->publish("load:" + std::to_string(p), {{"p", p}, {"seq", i}});
    });
    std::vector<std::vector<int>> lastSeen(kSubscribers, std::vector<int>(kPublishers, -1));
    std::vector<uint64_t> pulled(kSubscribers, 0);
    std::atomic<bool> outOfOrder{false};
    for (int s = 0; s < kSubscribers; ++s) {
        threads.emplace_back([&, s] {
            const auto take = [&]() -> std::vector<Message> {
                if (s == kSubscribers - 1) {
                    return subscribers[s]->pullMessages(32);
                }
                std::vector<Message> one;
                one.push_back(subscribers[s]->pullMessage());
                return one;
            };
            auto drain = [&] {
                while (subscribers[s]->hasMessages() > 0) {
                    for (const Message& m : take()) {
                        const int p = m.data["p"];
                        const int seq = m.data["seq"];
                        if (seq <= lastSeen[s][p]) {
                            outOfOrder = true;
                        }
                        lastSeen[s][p] = seq;
                        ++pulled[s];
                    }
                }
            };
            while (publishersDone.load() < kPublishers) {
                drain();
            }
            drain();
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    router.setLogLevel(spdlog::level::trace);

    EXPECT_FALSE(outOfOrder.load());
    for (int s = 0; s < kSubscribers; ++s) {
        const uint64_t dropped = subscribers[s]->getDetailedMetrics()["total_dropped"];
        EXPECT_EQ(pulled[s] + dropped, uint64_t{kPublishers * kPerPublisher}) << "subscriber " << s;
    }
    for (auto& e : publishers) {
        router.removeInstance(e->getInstanceId());
    }
    for (auto& e : subscribers) {
        router.removeInstance(e->getInstanceId());
    }
}

// Deliveries from publisher threads race against the owner's flushes; every
// message reaches the low-frequency queue (or, when replaceable, is superseded
// by a newer message of its topic).
TEST(IntraIOConcurrency, LowFrequencyFlushesLoseNothing) {
    constexpr int kPublishers = 3;
    constexpr int kPerPublisher = 1000;
    auto& router = IntraIOManager::getInstance();
    auto owner = router.createInstance(uniqueId("lfowner"));
    owner->setLogLevel(spdlog::level::off);
    SubscriptionConfig replaceable;
    replaceable.replaceable = true;
    replaceable.interval = 0;
    SubscriptionConfig accumulating;
    accumulating.interval = 0;
    owner->subscribeLowFreq("last:*", replaceable);
    owner->subscribeLowFreq("all:*", accumulating);
    std::vector<std::shared_ptr<IntraIO>> publishers;
    addQuietEndpoints(publishers, "lfpub", kPublishers);
    router.setLogLevel(spdlog::level::off);

    std::atomic<int> done{0};
    std::vector<std::thread> threads;
    startPublishers(threads, kPublishers, kPerPublisher, done, [&](int p, int i) {
        publishers[p]->publish("all:" + std::to_string(p), i);
        publishers[p]->publish("last:" + std::to_string(p), i);
    });
    std::vector<int> allCount(kPublishers, 0);
    std::vector<int> lastValue(kPublishers, -1);
    bool ordered = true;
    std::vector<int> allNext(kPublishers, 0);
    auto drain = [&] {
        while (owner->hasMessages() > 0) {
            const Message m = owner->pullMessage();
            const int p = m.topic.back() - '0';
            const int value = m.data;
            if (m.topic.rfind("all:", 0) == 0) {
                ordered = ordered && value == allNext[p];
                allNext[p] = value + 1;
                ++allCount[p];
            } else {
                ordered = ordered && value > lastValue[p];
                lastValue[p] = value;
            }
        }
    };
    while (done.load() < kPublishers) {
        owner->processLowFreqSubscriptions();
        drain();
    }
    for (auto& t : threads) {
        t.join();
    }
    owner->forceProcessLowFreqBatches();
    drain();
    router.setLogLevel(spdlog::level::trace);

    EXPECT_TRUE(ordered);
    for (int p = 0; p < kPublishers; ++p) {
        EXPECT_EQ(allCount[p], kPerPublisher) << "publisher " << p;
        EXPECT_EQ(lastValue[p], kPerPublisher - 1) << "publisher " << p;
    }
    for (auto& e : publishers) {
        router.removeInstance(e->getInstanceId());
    }
    router.removeInstance(owner->getInstanceId());
}

// A waiting owner: each case blocks a thread in waitForMessages with a timeout
// far longer than the test, so only the event under test can release it.
TEST_F(IntraIOEndpoints, WaitingOwnersAreReleasedByDeliveryWakeAndTimeout) {
    subscriber->subscribe("wait:*");
    constexpr auto forever = std::chrono::minutes(10);

    // Nothing waits: the timeout ends the wait with 0, and a zero timeout only reads.
    EXPECT_EQ(subscriber->waitForMessages(std::chrono::milliseconds(5)), 0);
    EXPECT_EQ(subscriber->waitForMessages(std::chrono::milliseconds(0)), 0);

    // A delivery from another thread releases a waiter with the count.
    int32_t seen = -1;
    // seen is a plain integer written by the waiting thread. It is read only after join, which
    // makes the write visible here.
    std::thread waiter([&] { seen = subscriber->waitForMessages(forever); });
    // It does not matter whether the waiter is already blocked. A message that arrives first stays
    // in the queue and ends the wait at once.
    publisher->publish("wait:one", Json{{"n", 1}});
    waiter.join();
    EXPECT_EQ(seen, 1);
    // Something already waits: no parking at all.
    EXPECT_EQ(subscriber->waitForMessages(forever), 1);
    subscriber->pullMessage();

    // wake() releases a waiter with nothing waiting. A wake that lands before the
    // waiter parks is not kept, so it is repeated until the waiter is back.
    std::atomic<bool> done{false};
    std::thread woken([&] {
        seen = subscriber->waitForMessages(forever);
        done = true;
    });
    // The loop ends only once the waiter has returned. A single wake could come too early, and the
    // waiter would then sit out the ten minutes.
    while (!done) {
        subscriber->wake();
        std::this_thread::yield();
    }
    woken.join();
    EXPECT_EQ(seen, 0);
}

TEST(IntraIOWaiting, DefaultWaitOfTheContractPollsUntilTheTimeout) {
    // A transport that overrides neither call: the contract's own wait.
    struct Quiet : IIO {
        void publish(const std::string&, const Json&) override {}
        void subscribe(const std::string&, const SubscriptionConfig&) override {}
        void subscribeLowFreq(const std::string&, const SubscriptionConfig&) override {}
        // Reports whatever the test puts into the field below, so the inherited wait can be
        // observed without sending anything.
        int32_t hasMessages() const override { return waiting; }
        Message pullMessage() override { return {}; }
        IOHealth getHealth() const override { return {}; }
        IOType getType() const override { return LOCAL; }
        int32_t waiting = 0;
    } quiet;
    // The count stays 0, so the wait runs to its timeout and returns 0.
    EXPECT_EQ(quiet.waitForMessages(std::chrono::milliseconds(3)), 0);
    quiet.waiting = 2;
    // With two messages waiting the count is returned without using up the timeout, which at ten
    // minutes would otherwise stall the test.
    EXPECT_EQ(quiet.waitForMessages(std::chrono::minutes(10)), 2);
}

}  // namespace
}  // namespace tamberline
