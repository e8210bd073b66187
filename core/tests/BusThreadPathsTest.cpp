// The bus's paths for traffic between threads: payloads handed over instead of
// copied, batch pulls into the consumer's own vector, several publishers routing
// at once, and owners parked in waitForMessages. The single-thread cases pin
// down what a moved publish must keep (copies for all receivers but the last,
// one time stamp, the depth check, the queue limit, pending batches, failed
// deliveries); the concurrency cases check order per publisher and that every
// message is pulled or counted as dropped.
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "TestSupport.h"
#include "tamberline/IntraIO.h"
#include "tamberline/IntraIOManager.h"
#include "tamberline/JsonDepth.h"
#include "tamberline/Logging.h"

namespace tamberline {
namespace {

using testing::uniqueId;
using testing::waitUntil;
using Json = nlohmann::json;

// Endpoints made by the router and removed with the fixture, all silent.
class ThreadPaths : public ::testing::Test {
  protected:
    void SetUp() override { router.setLogLevel(spdlog::level::off); }
    void TearDown() override {
        for (const auto& endpoint : made) {
            router.removeInstance(endpoint->getInstanceId());
        }
        router.setLogLevel(spdlog::level::trace);
    }
    IntraIO& endpoint(const std::string& stem) {
        made.push_back(router.createInstance(uniqueId(stem)));
        made.back()->setLogLevel(spdlog::level::off);
        return *made.back();
    }

    IntraIOManager& router = IntraIOManager::getInstance();
    std::vector<std::shared_ptr<IntraIO>> made;
};

// Where a JSON string keeps its characters: the same address after a move,
// another one in a copy.
const void* textAddress(const Json& value) {
    return value.at("text").get_ref<const std::string&>().data();
}

Json largeText() {
    return Json{{"text", std::string(200, 'x')}, {"n", 7}};
}

TEST_F(ThreadPaths, MovedPublishHandsTheValueToTheLastReceiverOnly) {
    for (const int receivers : {0, 1, 3}) {
        SCOPED_TRACE(receivers);
        const std::string family = "mv" + std::to_string(receivers) + ":";
        IntraIO& publisher = endpoint("mv-pub");
        publisher.subscribe(family + "*");  // its own message never comes back
        std::vector<IntraIO*> targets;
        for (int i = 0; i < receivers; ++i) {
            targets.push_back(&endpoint("mv-sub"));
            targets.back()->subscribe(family + "*");
        }
        Json value = largeText();
        const Json expected = value;
        const void* original = textAddress(value);
        publisher.publish(family + "data", std::move(value));

        EXPECT_EQ(publisher.hasMessages(), 0);
        std::vector<Message> got;
        for (IntraIO* target : targets) {
            ASSERT_EQ(target->hasMessages(), 1);
            got.push_back(target->pullMessage());
            EXPECT_EQ(got.back().topic, family + "data");
            EXPECT_EQ(got.back().data, expected);
            EXPECT_EQ(got.back().timestamp, got.front().timestamp);
        }
        for (size_t i = 0; i < got.size(); ++i) {
            const bool last = i + 1 == got.size();
            EXPECT_EQ(textAddress(got[i].data) == original, last) << "receiver " << i;
        }
        const Json metrics = publisher.getDetailedMetrics();
        EXPECT_EQ(metrics["total_published"], 1);
    }
}

TEST_F(ThreadPaths, RefusedMovedPayloadStaysWithTheCaller) {
    IntraIO& publisher = endpoint("deep-pub");
    IntraIO& receiver = endpoint("deep-sub");
    receiver.subscribe("deep:*");
    Json deep = 1;
    for (size_t i = 0; i < kMaxJsonDepth + 1; ++i) {
        deep = Json::array({std::move(deep)});
    }
    EXPECT_THROW(publisher.publish("deep:x", std::move(deep)), std::invalid_argument);
    EXPECT_TRUE(exceedsJsonDepth(deep));
    EXPECT_EQ(receiver.hasMessages(), 0);
    EXPECT_EQ(publisher.getDetailedMetrics()["total_published"], 0);
}

TEST_F(ThreadPaths, MovedMessagesMeetTheQueueLimitAndWaitInBatches) {
    IntraIO& publisher = endpoint("lim-pub");
    IntraIO& limited = endpoint("lim-sub");
    IntraIO& batched = endpoint("lim-low");
    limited.subscribe("lim:*");
    limited.setMaxQueueSize(3);
    batched.subscribeLowFreq("lim:*", SubscriptionConfig{false, 60000, 100, false});
    for (int i = 0; i < 3; ++i) {
        publisher.publish("lim:n", Json{{"seq", i}});
    }
    // Drop-oldest: the third delivery reaches the limit and drops message 0.
    EXPECT_EQ(limited.hasMessages(), 2);
    EXPECT_EQ(limited.getHealth().droppedMessageCount, 1);
    EXPECT_EQ(limited.pullMessage().data["seq"], 1);
    // Pending low-frequency messages are not visible until flushed.
    EXPECT_EQ(batched.hasMessages(), 0);
    batched.forceProcessLowFreqBatches();
    std::vector<Message> flushed;
    EXPECT_EQ(batched.pullMessagesInto(flushed, 10), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(flushed[static_cast<size_t>(i)].data["seq"], i);
    }
}

// A target that implements only deliverMessage still receives moved
// publishes (as a const value), and its failure reaches the publisher.
class FailingDelivery : public IIntraIODelivery {
  public:
    explicit FailingDelivery(std::string id) : deliveryId(std::move(id)) {}
    void deliverMessage(const std::string&, const Json& data, bool) override {
        if (data.contains("fail")) {
            throw std::runtime_error("refused by target");
        }
        ++accepted;
    }
    const std::string& getInstanceId() const override { return deliveryId; }
    int accepted = 0;

  private:
    std::string deliveryId;
};

TEST_F(ThreadPaths, FailedDeliveryOfAMovedPayloadReachesThePublisher) {
    IntraIO& publisher = endpoint("fail-pub");
    auto target = std::make_shared<FailingDelivery>(uniqueId("fail-target"));
    router.registerInstance(target->getInstanceId(), target);
    router.registerSubscription(target->getInstanceId(), "fail:*", false);
    publisher.publish("fail:ok", Json{{"n", 1}});
    EXPECT_EQ(target->accepted, 1);
    try {
        publisher.publish("fail:bad", Json{{"fail", true}});
        ADD_FAILURE() << "the delivery's exception did not reach the publisher";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "refused by target");
    }
    router.removeInstance(target->getInstanceId());
}

// Batches in pullMessage order: high frequency first, then what a flush
// released; a batch smaller than the queue leaves the rest in order; the
// vector's old contents are replaced.
TEST_F(ThreadPaths, BatchPullsIntoTheCallersVectorKeepPullOrder) {
    IntraIO& publisher = endpoint("b-pub");
    IntraIO& receiver = endpoint("b-sub");
    receiver.subscribe("b:high");
    receiver.subscribeLowFreq("b:low", SubscriptionConfig{false, 60000, 100, false});
    publisher.publish("b:low", Json{{"seq", 100}});
    receiver.forceProcessLowFreqBatches();
    for (int i = 0; i < 5; ++i) {
        publisher.publish("b:high", Json{{"seq", i}});
    }
    std::vector<Message> batch(2);  // leftovers to be replaced
    const auto seqs = [&] {
        std::vector<int> out;
        for (const Message& m : batch) {
            out.push_back(m.data["seq"]);
        }
        return out;
    };
    EXPECT_EQ(receiver.pullMessagesInto(batch, 2), 2u);
    EXPECT_EQ(seqs(), (std::vector<int>{0, 1}));
    EXPECT_EQ(receiver.pullMessagesInto(batch, 10), 4u);
    EXPECT_EQ(seqs(), (std::vector<int>{2, 3, 4, 100}));
    EXPECT_EQ(receiver.pullMessagesInto(batch, 10), 0u);
    EXPECT_TRUE(batch.empty());
    EXPECT_EQ(receiver.getDetailedMetrics()["total_pulled"], 6);
    EXPECT_EQ(receiver.hasMessages(), 0);
}

// What one consumer saw of each publisher's sequence.
struct Tally {
    explicit Tally(int publishers) : last(static_cast<size_t>(publishers), -1) {}
    void see(const Message& message) {
        const auto p = message.data.at("p").get<size_t>();
        const int seq = message.data.at("seq").get<int>();
        if (seq <= last[p] || message.data.at("text").get_ref<const std::string&>().size() != 64) {
            broken = true;
        }
        last[p] = seq;
        ++count;
    }
    std::vector<int> last;
    uint64_t count = 0;
    bool broken = false;
};

// Publishers on four threads, half their messages moved, route through the
// router's index (enough idle routes) at once; one consumer pulls batches into
// its own vector while parked between them, one pulls returned batches (both
// with a queue limit above what is published), and one pulls single messages
// under a small queue limit that makes it drop.
TEST_F(ThreadPaths, ConcurrencySeveralPublishersToBatchAndSinglePullers) {
    constexpr int kPublishers = 4;
    constexpr int kPerPublisher = 3000;
    constexpr int kIdleRoutes = 24;
    IntraIO& idle = endpoint("idle");
    for (int i = 0; i < kIdleRoutes; ++i) {
        idle.subscribe("idle:" + std::to_string(i) + ":*");
    }
    std::vector<IntraIO*> publishers;
    for (int p = 0; p < kPublishers; ++p) {
        publishers.push_back(&endpoint("c-pub"));
    }
    std::vector<IntraIO*> consumers;
    for (int c = 0; c < 3; ++c) {
        consumers.push_back(&endpoint("c-sub"));
        consumers.back()->subscribe("load:*");
    }
    // The batch pullers must get every message whatever the scheduling: their
    // limit is above all that is published, so no lead the publishers take can
    // make them drop. Only the third one's small limit drops, by design.
    consumers[0]->setMaxQueueSize(kPublishers * kPerPublisher + 1);
    consumers[1]->setMaxQueueSize(kPublishers * kPerPublisher + 1);
    consumers[2]->setMaxQueueSize(40);

    std::atomic<int> publishing{kPublishers};
    std::vector<std::thread> threads;
    for (int p = 0; p < kPublishers; ++p) {
        threads.emplace_back([&, p] {
            const std::string topic = "load:" + std::to_string(p);
            for (int i = 0; i < kPerPublisher; ++i) {
                Json message{{"p", p}, {"seq", i}, {"text", std::string(64, 't')}};
                if (i % 2 == 0) {
                    publishers[p]->publish(topic, std::move(message));
                } else {
                    publishers[p]->publish(topic, static_cast<const Json&>(message));
                }
            }
            publishing.fetch_sub(1);
        });
    }
    std::vector<Tally> tallies(3, Tally(kPublishers));
    const auto consume = [&](int c, auto pull) {
        IntraIO& consumer = *consumers[static_cast<size_t>(c)];
        for (;;) {
            const bool last = publishing.load() == 0;
            while (consumer.hasMessages() > 0) {
                pull(consumer, tallies[static_cast<size_t>(c)]);
            }
            if (last) {
                return;
            }
            consumer.waitForMessages(std::chrono::milliseconds(2));
        }
    };
    threads.emplace_back([&] {
        std::vector<Message> batch;
        consume(0, [&](IntraIO& consumer, Tally& tally) {
            consumer.pullMessagesInto(batch, 64);
            std::for_each(batch.begin(), batch.end(), [&](const Message& m) { tally.see(m); });
        });
    });
    threads.emplace_back([&] {
        consume(1, [](IntraIO& consumer, Tally& tally) {
            for (const Message& m : consumer.pullMessages(64)) {
                tally.see(m);
            }
        });
    });
    threads.emplace_back([&] {
        // Starts once a publisher is done, so that its queue has held far more than
        // its limit whatever the scheduling: drops are certain, and the rest of the
        // run still pulls while three publishers deliver.
        while (publishing.load() == kPublishers) {
            std::this_thread::yield();
        }
        consume(2, [](IntraIO& consumer, Tally& tally) { tally.see(consumer.pullMessage()); });
    });
    for (std::thread& thread : threads) {
        thread.join();
    }

    constexpr uint64_t kTotal = kPublishers * kPerPublisher;
    for (size_t c = 0; c < tallies.size(); ++c) {
        SCOPED_TRACE(c);
        EXPECT_FALSE(tallies[c].broken);
        const Json metrics = consumers[c]->getDetailedMetrics();
        EXPECT_EQ(metrics["total_pulled"], tallies[c].count);
        EXPECT_EQ(tallies[c].count + metrics["total_dropped"].get<uint64_t>(), kTotal);
    }
    EXPECT_EQ(tallies[0].count, kTotal);
    EXPECT_EQ(tallies[1].count, kTotal);
    EXPECT_GT(consumers[2]->getDetailedMetrics()["total_dropped"].get<uint64_t>(), 0u);
}

// Holds the logging thread, and so the endpoint's lock, in the line that
// announces a new queue limit, until released.
class LockHoldingSink : public spdlog::sinks::base_sink<std::mutex> {
  public:
    std::atomic<bool> holding{false};
    std::atomic<bool> released{false};

  protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        const std::string_view text(msg.payload.data(), msg.payload.size());
        if (text.find("Setting max queue size") != std::string_view::npos) {
            holding = true;
            while (!released) {
                std::this_thread::yield();
            }
        }
    }
    void flush_() override {}
};

pid_t currentThreadId() {
    return static_cast<pid_t>(syscall(SYS_gettid));
}

// The scheduler's letter for a thread of this process: 'S' while it sleeps.
char threadState(pid_t tid) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    const std::string text{std::istreambuf_iterator<char>(stat), std::istreambuf_iterator<char>()};
    const size_t end = text.rfind(')');
    return end == std::string::npos || end + 2 >= text.size() ? '?' : text[end + 2];
}

// Two consumers of one endpoint hand their previous batches back at once: both
// have seen nothing handed back yet and then wait for the lock (asleep in it,
// which the scheduler shows), so the second finds the first's batch there. Each
// gets only new messages, and nothing already pulled goes back to the queue.
TEST_F(ThreadPaths, TwoBatchPullersHandingBackAtOnceGetOnlyNewMessages) {
    IntraIO& publisher = endpoint("hb-pub");
    IntraIO& shared = endpoint("hb-sub");
    shared.subscribe("hb:*");
    const auto publish = [&](int from, int to) {
        for (int seq = from; seq < to; ++seq) {
            publisher.publish("hb:m", Json{{"seq", seq}});
        }
    };
    const auto seqs = [](const std::vector<Message>& batch) {
        std::vector<int> out;
        for (const Message& m : batch) {
            out.push_back(m.data.at("seq").get<int>());
        }
        return out;
    };
    publish(0, 4);
    std::vector<std::vector<Message>> batches(2);
    ASSERT_EQ(shared.pullMessagesInto(batches[0], 2), 2u);
    ASSERT_EQ(shared.pullMessagesInto(batches[1], 2), 2u);
    publish(4, 8);

    const auto logger = findBusLogger(testing::endpointLoggerName(shared.getInstanceId()));
    ASSERT_NE(logger, nullptr);
    const auto sink = std::make_shared<LockHoldingSink>();
    const std::vector<spdlog::sink_ptr> sinks = logger->sinks();
    logger->sinks() = {sink};
    shared.setLogLevel(spdlog::level::info);
    std::thread holder([&] { shared.setMaxQueueSize(100); });
    ASSERT_TRUE(waitUntil([&] { return sink->holding.load(); }, std::chrono::seconds(30)));

    std::atomic<pid_t> tids[2] = {{0}, {0}};
    size_t pulled[2] = {0, 0};
    std::vector<std::thread> consumers;
    for (size_t c = 0; c < 2; ++c) {
        consumers.emplace_back([&, c] {
            tids[c] = currentThreadId();
            pulled[c] = shared.pullMessagesInto(batches[c], 2);
        });
    }
    const auto asleep = [&](size_t c) { return tids[c] != 0 && threadState(tids[c]) == 'S'; };
    EXPECT_TRUE(waitUntil([&] { return asleep(0) && asleep(1); }, std::chrono::seconds(30)));
    sink->released = true;
    holder.join();
    for (std::thread& consumer : consumers) {
        consumer.join();
    }
    logger->sinks() = sinks;
    shared.setLogLevel(spdlog::level::off);

    std::vector<int> all;
    for (size_t c = 0; c < 2; ++c) {
        EXPECT_EQ(pulled[c], 2u);
        const std::vector<int> got = seqs(batches[c]);
        EXPECT_EQ(got.size(), 2u) << "consumer " << c;
        all.insert(all.end(), got.begin(), got.end());
    }
    std::sort(all.begin(), all.end());
    EXPECT_EQ(all, (std::vector<int>{4, 5, 6, 7}));
    EXPECT_EQ(shared.hasMessages(), 0) << "pulled messages went back to the queue";
    EXPECT_EQ(shared.getDetailedMetrics()["total_pulled"], 8);
}

// Request and reply between owners that only ever wait parked: every request
// gets its reply, none is lost to a wake-up that came before the wait.
TEST_F(ThreadPaths, ConcurrencyParkedOwnersAnswerEveryRequest) {
    constexpr int kClients = 3;
    constexpr int kRequests = 300;
    constexpr auto kBound = std::chrono::seconds(30);  // only a hang reaches it
    IntraIO& service = endpoint("svc");
    service.subscribe("svc:request");
    std::vector<IntraIO*> clients;
    for (int c = 0; c < kClients; ++c) {
        clients.push_back(&endpoint("svc-client"));
        clients.back()->subscribe("svc:reply:" + std::to_string(c));
    }
    // A request from client -1 stops the service.
    std::thread server([&] {
        std::vector<Message> batch;
        for (;;) {
            service.waitForMessages(kBound);
            service.pullMessagesInto(batch, 16);
            for (Message& request : batch) {
                const int c = request.data["c"];
                if (c < 0) {
                    return;
                }
                service.publish("svc:reply:" + std::to_string(c), std::move(request.data));
            }
        }
    });
    std::vector<std::thread> threads;
    std::vector<int> answered(kClients, 0);
    for (int c = 0; c < kClients; ++c) {
        threads.emplace_back([&, c] {
            IntraIO& client = *clients[static_cast<size_t>(c)];
            for (int i = 0; i < kRequests; ++i) {
                client.publish("svc:request", Json{{"c", c}, {"i", i}});
                if (client.waitForMessages(kBound) == 0) {
                    return;  // timed out: counted short below
                }
                if (client.pullMessage().data["i"] == i) {
                    ++answered[static_cast<size_t>(c)];
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    clients[0]->publish("svc:request", Json{{"c", -1}});
    server.join();
    EXPECT_EQ(answered, std::vector<int>(kClients, kRequests));
}

}  // namespace
}  // namespace tamberline
