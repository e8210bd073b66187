// ModuleService on a real bus: what a client sees, swaps between requests while a
// client keeps asking, and stopping.
#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "HostTestSupport.h"
#include "tamberline/ModuleService.h"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using hosttest::Client;
using hosttest::Counter;
using hosttest::Ledger;
using tamberline::HostedModule;
using tamberline::ModuleService;

struct Served {
    std::shared_ptr<tamberline::IIO> endpoint = hosttest::endpoint("service");
    std::string requests = tamberline::testing::uniqueId("svc") + ":request";
    std::string replies = requests + ":reply";
    std::unique_ptr<ModuleService> service;

    explicit Served(std::unique_ptr<HostedModule> module, std::string source = "",
                    size_t maxRequestIdBytes = 0,
                    std::chrono::milliseconds maxRequestAge = std::chrono::milliseconds(0),
                    size_t maxQueuedPerAsker = 0, size_t maxQueuedRequests = 0)
        : service(std::make_unique<ModuleService>(
              endpoint, std::move(module),
              ModuleService::Options{requests, replies, source, maxRequestIdBytes, maxRequestAge,
                                     maxQueuedPerAsker, maxQueuedRequests})) {}
    // Served with `options`, its topics filled in.
    Served(std::unique_ptr<HostedModule> module, ModuleService::Options options) {
        options.requestTopic = requests;
        options.replyTopic = replies;
        service = std::make_unique<ModuleService>(endpoint, std::move(module), std::move(options));
    }
};

// The cases run in order against one Counter, so their counts depend on each other: 1, 2, 3 across
// the three "count" requests, with the "fail" requests between them leaving the number alone.
// Adding or moving a case shifts the later counts.
TEST(ModuleService, AnswersEchoTheRequestIdAndReplySubjectAndARequestThatThrowsIsRefused) {
    Served served(HostedModule::wrap(std::make_unique<Counter>("A")));
    Client client(served.requests, served.replies);
    struct Case {
        json request;
        json reply;
    } cases[] = {
        {{{"type", "count"}, {"request_id", 7}},
         {{"version", "A"}, {"count", 1}, {"request_id", 7}}},
        {{{"type", "fail"}, {"request_id", "x"}},
         {{"error", "request refused: asked to fail"}, {"request_id", "x"}}},
        {{{"type", "count"}}, {{"version", "A"}, {"count", 2}}},
        {{{"type", "count"}, {"request_id", 8}, {"reply_to", "_reply.p.ab"}},
         {{"version", "A"}, {"count", 3}, {"request_id", 8}, {"reply_to", "_reply.p.ab"}}},
        {{{"type", "fail"}, {"reply_to", "_reply.p.ab"}},
         {{"error", "request refused: asked to fail"}, {"reply_to", "_reply.p.ab"}}},
        {json::array({1, 2}), {{"error", "request refused: not an object"}}},
    };
    for (const Case& c : cases) {
        client.send(c.request);
        const auto reply = client.next(10s);
        ASSERT_TRUE(reply) << c.request;
        // Whole replies are compared, so an unexpected member fails too. A request without an id
        // must get a reply without one.
        EXPECT_EQ(*reply, c.reply) << c.request;
    }
    const json stats = served.service->getStats();
    // Refused requests count as served as well: three counts plus three refusals (two "fail" and
    // the array) give 6, of which 3 failed.
    EXPECT_EQ(stats["served"], 6);
    EXPECT_EQ(stats["failed"], 3);
    EXPECT_EQ(stats["queued"], 0);
}

// A request id beyond the bound is neither served nor echoed: a client cannot
// make the service write every reply as large as its request.
TEST(ModuleService, RequestIdsBeyondTheBoundAreRefusedWithoutTheId) {
    // The bound is 8 bytes. A string is measured without its quotes, since "12345678" passes,
    // while a number or array is measured by its JSON text.
    Served served(HostedModule::wrap(std::make_unique<Counter>("A")), "", 8);
    Client client(served.requests, served.replies);
    const struct {
        json id;
        bool served;
    } cases[] = {
        {"12345678", true},
        {"123456789", false},
        {12345678, true},
        {123456789, false},
        {json::array({1, 2, 3, 4}), false},  // "[1,2,3,4]" is nine bytes
    };
    for (const auto& c : cases) {
        client.send({{"type", "count"}, {"request_id", c.id}});
        const auto reply = client.next(10s);
        ASSERT_TRUE(reply) << c.id;
        if (c.served) {
            EXPECT_EQ((*reply)["request_id"], c.id);
            EXPECT_FALSE(reply->contains("error"));
        } else {
            // Comparing the complete object also proves that no request_id came back with the
            // refusal.
            EXPECT_EQ(*reply, json({{"error", "request refused: request_id longer than 8 bytes"}}));
        }
    }
    EXPECT_EQ(served.service->getStats()["failed"], 3);
}

// Requests that waited longer than the bound behind a slow one are dropped
// unanswered and counted; what comes after them is served at once.
TEST(ModuleService, RequestsOlderThanTheBoundAreDroppedUnansweredAndCounted) {
    // The 400 ms sleep is four times the 100 ms age bound, so the counts queued behind it are well
    // past the bound when their turn comes. The sleeping request is taken up without a wait and is
    // therefore still answered.
    Served served(HostedModule::wrap(std::make_unique<Counter>("A")), "", 0,
                  std::chrono::milliseconds(100));
    Client client(served.requests, served.replies);
    client.send({{"type", "sleep"}, {"ms", 400}, {"request_id", "slow"}});
    for (int i = 0; i < 3; ++i) {
        client.send({{"type", "count"}, {"request_id", i}});  // wait out the sleep
    }
    const auto slow = client.next(10s);
    ASSERT_TRUE(slow);
    EXPECT_EQ((*slow)["request_id"], "slow");
    // Sent only after the slow reply has arrived, so this request never waits behind the sleep.
    // Had an aged one been answered, its reply would have come first and the id check would fail.
    client.send({{"type", "count"}, {"request_id", "fresh"}});
    const auto fresh = client.next(10s);
    ASSERT_TRUE(fresh);
    EXPECT_EQ((*fresh)["request_id"], "fresh") << "the aged requests were not answered";
    const json stats = served.service->getStats();
    EXPECT_EQ(stats["expired"], 3);
    // Expired requests are not counted as served: only "slow" and "fresh" are.
    EXPECT_EQ(stats["served"], 2);
}

// Holds the service's module on a thread of its own, in a replacement that
// waits until release() and then puts nothing in the module's place.
class HeldByAReplacement {
  public:
    explicit HeldByAReplacement(ModuleService& service)
        : holder([this, &service] {
              service.replaceModule([this](HostedModule&) {
                  held = true;
                  while (!released.load()) {
                      std::this_thread::sleep_for(1ms);
                  }
                  return nullptr;
              });
          }) {}
    ~HeldByAReplacement() { release(); }
    HeldByAReplacement(const HeldByAReplacement&) = delete;
    HeldByAReplacement& operator=(const HeldByAReplacement&) = delete;

    bool holding() const { return held.load(); }
    void release() {
        released = true;
        if (holder.joinable()) {
            holder.join();
        }
    }

  private:
    std::atomic<bool> held{false};
    std::atomic<bool> released{false};
    std::thread holder;  // last: it starts once the flags exist
};

// While the service is held, one asker queues five requests and then another
// asker one: beyond its bound of three the flooder's oldest are shed, and then
// the askers take turns, so the other waits for one of the flood's at most.
// Requests naming no asker share one turn, and the bound in all sheds new ones.
TEST(ModuleService, AskersAreServedInTurnAndTheirQueuesAreBounded) {
    Served served(HostedModule::wrap(std::make_unique<Counter>("A")), "", 0,
                  std::chrono::milliseconds(0), 3, 6);
    Client client(served.requests, served.replies);
    HeldByAReplacement held(*served.service);
    hosttest::waitUntil([&] { return held.holding(); }, 30s);
    for (int i = 0; i < 5; ++i) {
        client.send({{"type", "count"}, {"request_id", i}, {"reply_to", "flood"}});
    }
    client.send({{"type", "count"}, {"request_id", "other"}, {"reply_to", "other"}});
    for (const char* id : {"anon1", "anon2", "anon3"}) {
        client.send({{"type", "count"}, {"request_id", id}});
    }
    hosttest::waitUntil([&] { return served.endpoint->hasMessages() == 9; }, 30s);
    held.release();

    std::vector<json> order;
    for (int i = 0; i < 6; ++i) {
        const auto reply = client.next(10s);
        ASSERT_TRUE(reply) << "replies so far: " << i;
        order.push_back((*reply)["request_id"]);
    }
    EXPECT_EQ(json(order), json({2, "other", "anon1", 3, "anon2", 4}));
    EXPECT_FALSE(client.next(200ms)) << "anon3 came beyond the bound of six in all";
    const json stats = served.service->getStats();
    EXPECT_EQ(stats["shed"], 3);
    EXPECT_EQ(stats["queued"], 0);
}

// Answers with the request's "pad", however long.
class Echo : public tamberline::metadata_revision::IModule {
  public:
    void initialize(const json&) override {}
    json process(const json& request) override { return {{"echo", request.value("pad", "")}}; }
    json getMetadata() const override { return json::object(); }
    void shutdown() override {}
    std::string getName() const override { return "echo"; }
};

// A reply the server would drop for its size is answered with an error that
// says so, the id echoed, so that its client learns why at once.
TEST(ModuleService, AReplyAboveTheBoundBecomesAnErrorThatSaysSo) {
    ModuleService::Options options;
    options.maxReplyBytes = 100;
    Served served(HostedModule::wrap(std::make_unique<Echo>()), options);
    Client client(served.requests, served.replies);
    // {"echo":"<pad>","request_id":1} is 26 bytes and the pad.
    const std::string fits(100 - 26, 'f');
    client.send({{"pad", fits}, {"request_id", 1}});
    auto reply = client.next(10s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, (json{{"echo", fits}, {"request_id", 1}}));
    client.send({{"pad", fits + "x"}, {"request_id", 2}});
    reply = client.next(10s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, (json{{"error",
                             "request refused: the reply (101 bytes) is above the payload limit "
                             "of 100 bytes"},
                            {"request_id", 2}}));
    const json stats = served.service->getStats();
    EXPECT_EQ(stats["served"], 2);
    EXPECT_EQ(stats["failed"], 1);
}

// The module's own reply moves under "data", while request_id stays at the top level beside
// "source". An error reply keeps its plain shape, without a source.
TEST(ModuleService, WithASourceRepliesAreWrappedButRefusalsAreNot) {
    Served served(HostedModule::wrap(std::make_unique<Ledger>()), "books");
    Client client(served.requests, served.replies);
    client.send({{"type", "get"}, {"request_id", 1}});
    auto reply = client.next(10s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, (json{{"source", "books"}, {"data", {{"entries", 0}}}, {"request_id", 1}}));
    client.send({{"type", "fail"}});
    reply = client.next(10s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, (json{{"error", "request refused: ledger closed"}}));
}

TEST(ModuleService, AReplacementThatThrowsLeavesTheOldModuleServing) {
    Served served(HostedModule::wrap(std::make_unique<Counter>("A")));
    Client client(served.requests, served.replies);
    client.send({{"type", "count"}});
    ASSERT_TRUE(client.next(10s));
    // The exception reaches the caller of replaceModule. The explicit return type is needed
    // because a lambda that only throws would otherwise deduce void.
    EXPECT_THROW(served.service->replaceModule([](HostedModule&) -> std::unique_ptr<HostedModule> {
        throw std::runtime_error("no new version");
    }),
                 std::runtime_error);
    served.service->replaceModule([](HostedModule&) { return nullptr; });  // keeps it too
    client.send({{"type", "count"}});
    const auto reply = client.next(10s);
    ASSERT_TRUE(reply);
    // A count of 2 shows that the same instance is still serving, with its state intact; a fresh
    // Counter would answer 1.
    EXPECT_EQ(*reply, (json{{"version", "A"}, {"count", 2}}));
    EXPECT_EQ(served.service->getStats()["replaced"], 0);
}

// Requests still reach the endpoint after stop, but nothing takes them off, and "queued" includes
// those waiting there.
TEST(ModuleService, StopLeavesLaterRequestsQueuedAndAReplacementThenRunsOnTheCaller) {
    Served served(HostedModule::wrap(std::make_unique<Counter>("A")));
    served.service->stop();
    // A repeated stop must be harmless; the checks below run after the second call.
    served.service->stop();
    Client client(served.requests, served.replies);
    for (int i = 0; i < 3; ++i) {
        client.send({{"type", "count"}});
    }
    EXPECT_EQ(served.endpoint->hasMessages(), 3);
    EXPECT_EQ(served.service->getStats()["queued"], 3);
    const std::thread::id caller = std::this_thread::get_id();
    std::thread::id ranOn;
    served.service->replaceModule([&](HostedModule&) {
        ranOn = std::this_thread::get_id();
        return nullptr;
    });
    EXPECT_EQ(ranOn, caller);
}

// A client asks without pause while the module is swapped twenty times; every
// version takes over the count of the one before, so a reply's count says how
// many requests were answered before it.
TEST(ModuleServiceConcurrency, SwapsFallBetweenRequestsAndLoseReorderOrRepeatNone) {
    Served served(HostedModule::wrap(std::make_unique<Counter>("0")));
    Client client(served.requests, served.replies);
    constexpr int kRequests = 3000;
    constexpr int kSwaps = 20;
    std::atomic<int> sent{0};
    std::thread asker([&] {
        for (int i = 0; i < kRequests; ++i) {
            client.send({{"type", "count"}, {"request_id", i}});
            sent.store(i + 1);
        }
    });
    for (int version = 1; version <= kSwaps; ++version) {
        hosttest::waitUntil([&] { return sent.load() >= version * kRequests / (kSwaps + 2); }, 30s);
        served.service->replaceModule([&](HostedModule& current) {
            auto next = HostedModule::wrap(std::make_unique<Counter>(std::to_string(version)));
            next->initialize(json::object());
            next->restoreState(current.saveState());
            return next;
        });
    }
    asker.join();

    int lastVersion = 0;
    for (int i = 0; i < kRequests; ++i) {
        const auto reply = client.next(30s);
        ASSERT_TRUE(reply) << "reply " << i << " never came";
        ASSERT_EQ((*reply)["request_id"], i);
        ASSERT_EQ((*reply)["count"], i + 1);
        const int version = std::stoi((*reply)["version"].get<std::string>());
        ASSERT_GE(version, lastVersion) << "reply " << i;
        lastVersion = version;
    }
    EXPECT_FALSE(client.next(0ms)) << "no request is answered twice";
    client.send({{"type", "count"}});
    EXPECT_EQ(client.next(10s),
              (json{{"version", std::to_string(kSwaps)}, {"count", kRequests + 1}}));
    const json stats = served.service->getStats();
    EXPECT_EQ(stats["served"], kRequests + 1);
    EXPECT_EQ(stats["failed"], 0);
    EXPECT_EQ(stats["replaced"], kSwaps);
}

}  // namespace

namespace {
// Every request a flood brings is answered, dropped for a bound, or still
// queued: the counters add up at any moment the service is stopped.
TEST(ModuleService, AFloodsRequestsAreAllAccountedFor) {
    Served served(HostedModule::wrap(std::make_unique<Counter>("A")), "", 0,
                  std::chrono::milliseconds(0), 100, 1000);
    Client client(served.requests, served.replies);
    constexpr int kFlood = 5000;
    for (int i = 0; i < kFlood; ++i) {
        client.send({{"type", "count"}});
    }
    served.service->stop();
    const json stats = served.service->getStats();
    EXPECT_EQ(stats["served"].get<uint64_t>() + stats["shed"].get<uint64_t>() +
                  stats["dropped"].get<uint64_t>() + stats["queued"].get<uint64_t>(),
              static_cast<uint64_t>(kFlood))
        << stats;
}
}  // namespace

namespace {

// Holds each request until the test lets it go, saying when it holds one.
class Latch : public tamberline::metadata_revision::IModule {
  public:
    void initialize(const json&) override {}
    json process(const json&) override {
        holding = true;
        while (!released.load()) {
            std::this_thread::sleep_for(1ms);
        }
        return {{"ok", true}};
    }
    json getMetadata() const override { return json::object(); }
    void shutdown() override {}
    std::string getName() const override { return "latch"; }
    static inline std::atomic<bool> holding{false};
    static inline std::atomic<bool> released{false};
};

// Requests taken from the endpoint into the askers' queues are still waiting:
// "queued" counts them beside those on the endpoint.
TEST(ModuleService, QueuedCountsTheRequestsTakenAndWaitingForTheirTurn) {
    Served served(HostedModule::wrap(std::make_unique<Latch>()));
    Client client(served.requests, served.replies);
    HeldByAReplacement held(*served.service);
    ASSERT_TRUE(tamberline::testing::waitUntil([&] { return held.holding(); }, 30s));
    for (int i = 0; i < 5; ++i) {
        client.send({{"request_id", i}, {"reply_to", "asker" + std::to_string(i % 2)}});
    }
    ASSERT_TRUE(
        tamberline::testing::waitUntil([&] { return served.endpoint->hasMessages() == 5; }, 30s));
    held.release();  // all five are taken at once, the first is held in the module
    ASSERT_TRUE(tamberline::testing::waitUntil([] { return Latch::holding.load(); }, 30s));
    EXPECT_EQ(served.endpoint->hasMessages(), 0);
    EXPECT_EQ(served.service->getStats()["queued"], 4);
    Latch::released = true;
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(client.next(10s)) << i;
    }
    EXPECT_EQ(served.service->getStats()["queued"], 0);
}

}  // namespace

namespace {

// A participant that reads the service's counters the moment a reply is
// delivered to it, on the publishing thread, before publish returns.
class CountingWatcher : public tamberline::IIntraIODelivery {
  public:
    explicit CountingWatcher(std::string id) : id(std::move(id)) {}
    void deliverMessage(const std::string&, const json&, bool) override {
        servedAtDelivery.push_back(service->getStats()["served"].get<uint64_t>());
    }
    const std::string& getInstanceId() const override { return id; }
    const std::string id;
    ModuleService* service = nullptr;
    std::vector<uint64_t> servedAtDelivery;  // the serving thread only
};

// A client that holds a reply sees it counted already.
TEST(ModuleService, AReplyIsCountedBeforeItLeaves) {
    Served served(HostedModule::wrap(std::make_unique<Counter>("A")));
    auto watcher = std::make_shared<CountingWatcher>(tamberline::testing::uniqueId("watcher"));
    watcher->service = served.service.get();
    auto& router = tamberline::IntraIOManager::getInstance();
    router.registerInstance(watcher->id, watcher);
    router.registerSubscription(watcher->id, served.replies, false);
    Client client(served.requests, served.replies);
    for (int i = 0; i < 3; ++i) {
        client.send({{"type", "count"}});
        ASSERT_TRUE(client.next(10s));
    }
    served.service->stop();
    router.removeInstance(watcher->id);
    EXPECT_EQ(watcher->servedAtDelivery, (std::vector<uint64_t>{1, 2, 3}));
}

}  // namespace
