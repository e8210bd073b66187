// Transport factory: names and aliases, endpoint strings, the recommendation rule,
// creation by type, name, endpoint string and configuration, and who owns what.
// The router is one per process and an endpoint id can be used once per process
// (its logger name stays registered), so every test takes fresh ids.

#include "tamberline/IOFactory.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <limits>
#include <memory>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/sinks/stdout_color_sinks.h>

#include "TestSupport.h"
#include "tamberline/IntraIO.h"
#include "tamberline/IntraIOManager.h"
#include "tamberline/JsonDepth.h"
#include "tamberline/Logging.h"

namespace tamberline {
namespace {

using Json = nlohmann::json;
using spdlog::level::debug;
using spdlog::level::err;
using spdlog::level::info;

using testing::LogLine;
using testing::RecordingSink;

// The "factory-case" prefix keeps these ids apart from the "intra-<number>" form the factory
// generates, so an id chosen by a test cannot use up one that a generated id might need.
std::string nextId() {
    return testing::uniqueId("factory-case");
}

Json routerStats() {
    return IntraIOManager::getInstance().getRoutingStats();
}

// Asks the router, not the endpoint: an endpoint that is still alive but whose registration was
// removed counts as not registered. Each call takes a new snapshot, so a result holds for that
// moment only.
bool isRegistered(const std::string& id) {
    return routerStats()["instances"].contains(id);
}

// The router is shared by the whole process, so this count can include endpoints a test did not
// make. Compare it with a value read earlier in the same test, not with a fixed number.
uint64_t activeInstances() {
    return routerStats()["active_instances"].get<uint64_t>();
}

// The id is read through the delivery interface. The cast is to a reference, so an endpoint that
// does not implement that interface throws std::bad_cast here instead of yielding a null pointer.
std::string idOf(const IIO& endpoint) {
    return dynamic_cast<const IIntraIODelivery&>(endpoint).getInstanceId();
}

// What the factory writes once it builds an in-process endpoint named `id`.
std::vector<LogLine> intraBuiltLines(const std::string& id) {
    return {
        RecordingSink::line(info,
                            "🌐 IOFactory: Creating enum type 'intra' with instanceId '" + id + "'"),
        RecordingSink::line(debug, "🔧 Creating IntraIO instance"),
        RecordingSink::line(info, "✅ IntraIO created successfully with instanceId '" + id + "'"),
        RecordingSink::line(debug,
                            "🎯 IO type verification: created transport reports type 'intra'"),
    };
}

std::vector<LogLine> joined(std::initializer_list<std::vector<LogLine>> parts) {
    std::vector<LogLine> all;
    for (const std::vector<LogLine>& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

// The message of the exception of type E that `action` throws; another type escapes.
template <typename E>
std::string messageOf(const std::function<void()>& action) {
    // E has to be named at the call because it cannot be deduced from the arguments. Naming it
    // also makes each use a check of the exception's type: a JSON exception, for instance, is not
    // a std::invalid_argument and would fail the test by escaping.
    try {
        action();
    } catch (const E& e) {
        return e.what();
    }
    // Differs from every message the tests expect, so an action that throws nothing fails the
    // comparison and shows this text in the failure output.
    return "<nothing thrown>";
}

bool startsWith(const std::string& text, const std::string& prefix) {
    // compare() cuts the requested length down to what `text` has, so a text shorter than the
    // prefix compares unequal instead of throwing.
    return text.compare(0, prefix.size(), prefix) == 0;
}

// The number that follows `prefix` when the rest of `text` is 1 to `maxDigits`
// decimal digits without a leading zero; otherwise -1.
long long numberAfter(const std::string& text, const std::string& prefix, size_t maxDigits) {
    // A missing prefix leaves `digits` empty, so it ends in the same -1 as a prefix with nothing
    // after it.
    const std::string digits = startsWith(text, prefix) ? text.substr(prefix.size()) : "";
    // With prefix "intra-" and maxDigits 4, "intra-0" gives 0 and "intra-9999" gives 9999, while
    // "intra-0042", "intra-12345" and "intra--1" give -1. The length test also keeps std::stoll
    // within range, since the callers allow at most 10 digits.
    if (digits.empty() || digits.size() > maxDigits || (digits.size() > 1 && digits[0] == '0') ||
        digits.find_first_not_of("0123456789") != std::string::npos) {
        return -1;
    }
    return std::stoll(digits);
}

// Records what the factory logger writes during one test (debug and above, its own level).
class IOFactoryTest : public ::testing::Test {
  protected:
    void SetUp() override { IOFactory::getFactoryLogger()->sinks().push_back(log); }
    // The factory logger outlives the test, so its sink list must be put back. Otherwise each
    // finished test would leave a sink attached that goes on recording the later ones. Matching by
    // pointer removes this test's sink and leaves the console sink in place.
    void TearDown() override {
        auto& sinks = IOFactory::getFactoryLogger()->sinks();
        sinks.erase(std::remove(sinks.begin(), sinks.end(), log), sinks.end());
    }

    // GoogleTest builds a new fixture object for each test, so recording starts empty. Within one
    // test the lines add up until clear() is called.
    std::shared_ptr<RecordingSink> log = std::make_shared<RecordingSink>();
};

// Declared first so that, run alone or in file order, these are the logger's first calls.
TEST(IOFactoryLogger, ConcurrentFirstCallsBuildOneRegisteredLogger) {
    constexpr int kThreads = 8;
    std::atomic<bool> start{false};
    // Sized before the threads start, so each one writes its own element and the vector is never
    // resized under them. The elements are read after the joins, which is why no lock is needed.
    std::vector<std::shared_ptr<spdlog::logger>> seen(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            // The threads wait here until all of them have been created, so that their calls
            // overlap. Without the gate, the first thread could finish building the logger before
            // the last one exists.
            while (!start.load()) {
                std::this_thread::yield();
            }
            seen[i] = IOFactory::getFactoryLogger();
        });
    }
    start.store(true);
    for (auto& thread : threads) {
        thread.join();
    }

    const auto registered = tamberline::findBusLogger("IOFactory");
    ASSERT_NE(registered, nullptr);
    // These are pointer comparisons: two loggers with the same name and settings would still fail.
    for (int i = 0; i < kThreads; ++i) {
        EXPECT_EQ(seen[i], registered) << "thread " << i;
    }
    EXPECT_EQ(registered->level(), debug);
    EXPECT_EQ(registered->flush_level(), debug);
    // A second initialisation that added its own console sink to the shared logger would show up
    // as a size of 2. This holds because the test is a plain TEST: the fixture would already have
    // pushed its recording sink.
    ASSERT_EQ(registered->sinks().size(), 1u);
    const auto& console = registered->sinks().front();
    EXPECT_NE(std::dynamic_pointer_cast<spdlog::sinks::stdout_color_sink_mt>(console), nullptr);
    EXPECT_EQ(console->level(), debug);
}

// ------------------------------------------------------------------ catalogue

TEST_F(IOFactoryTest, NamesParseIgnoringCaseAndUnknownNamesAreRefusedVerbatim) {
    const struct {
        std::string name;
        IOType type;
    } known[] = {
        {"intra", INTRA},     {"INTRA", INTRA},     {"Intra", INTRA},     {"iNtRa", INTRA},
        {"local", LOCAL},     {"LOCAL", LOCAL},     {"Local", LOCAL},     {"lOcAl", LOCAL},
        {"network", NETWORK}, {"NETWORK", NETWORK}, {"Network", NETWORK}, {"netWORK", NETWORK},
        {"net", NETWORK},     {"NET", NETWORK},     {"Net", NETWORK},     {"tcp", NETWORK},
        {"TCP", NETWORK},     {"Tcp", NETWORK},     {"tCp", NETWORK},
    };
    // Every known name parses; only what create can make is supported.
    for (const auto& c : known) {
        EXPECT_EQ(IOFactory::parseTransport(c.name), c.type) << c.name;
        EXPECT_EQ(IOFactory::isTransportSupported(c.name), c.type == INTRA) << c.name;
        EXPECT_EQ(IOFactory::isTransportSupported(c.type), c.type == INTRA) << c.name;
    }

    const std::string unknown[] = {"",    " intra", "intra ", "in tra", "\tnet",
                                   "FOO", "intra-", "tcp/ip", "Locál",  "\xC9NTRA"};
    for (const std::string& name : unknown) {
        log->clear();
        EXPECT_FALSE(IOFactory::isTransportSupported(name)) << name;
        EXPECT_TRUE(log->contains(err, "❌ Unknown transport: '" + name + "'")) << name;
        EXPECT_EQ(messageOf<std::invalid_argument>([&] { IOFactory::parseTransport(name); }),
                  "Unknown transport '" + name + "'. Available transports: [intra, local, network]")
            << name;
    }
    EXPECT_EQ(messageOf<std::invalid_argument>([] { IOFactory::parseTransport(""); }),
              "Unknown transport ''. Available transports: [intra, local, network]");
}

TEST_F(IOFactoryTest, CatalogueListsCanonicalNamesOnlyAndLogsNothing) {
    // The aliases "net" and "tcp" are accepted by parseTransport but are not listed here.
    EXPECT_EQ(IOFactory::getAvailableTransports(),
              (std::vector<std::string>{"intra", "local", "network"}));
    EXPECT_EQ(IOFactory::transportToString(INTRA), "intra");
    EXPECT_EQ(IOFactory::transportToString(LOCAL), "local");
    EXPECT_EQ(IOFactory::transportToString(NETWORK), "network");
    // Values outside the enumeration get a placeholder name instead of an exception. The log lines
    // for a refused type value depend on that.
    EXPECT_EQ(IOFactory::transportToString(static_cast<IOType>(3)), "unknown");
    EXPECT_EQ(IOFactory::transportToString(static_cast<IOType>(-1)), "unknown");

    // Only letters change; bytes from 0x80 up pass through untouched.
    EXPECT_EQ(IOFactory::toLowercase("MiXeD-42_Z"), "mixed-42_z");
    // The literal is split because a hex escape takes in every hex digit that follows it: written
    // in one piece, "\xFFAbC" would read A, b and C as part of the number.
    EXPECT_EQ(IOFactory::toLowercase("\x80\xC9\xFF"
                                     "AbC"),
              "\x80\xC9\xFF"
              "abc");
    EXPECT_TRUE(log->lines().empty());

    // The alias is lost in the round trip: "tcp" becomes NETWORK, and NETWORK has the single name
    // "network".
    EXPECT_EQ(IOFactory::transportToString(IOFactory::parseTransport("tcp")), "network");
}

TEST_F(IOFactoryTest, RecommendationAppliesTheFirstMatchingRule) {
    constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
    constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
    const std::string toIntra = "💡 Development/single-user -> INTRA";
    const std::string toNetwork = "💡 Distributed/many clients -> NETWORK";
    const std::string toLocal = "💡 Local deployment, few clients -> LOCAL";
    // Neither LOCAL nor NETWORK can be created yet: the rule's choice is said, and
    // INTRA is what comes back, so that create never refuses a recommendation.
    const std::string localToIntra = "💡 LOCAL cannot be created yet -> INTRA";
    const std::string networkToIntra = "💡 NETWORK cannot be created yet -> INTRA";
    const struct {
        int32_t clients;
        bool distributed;
        bool development;
        IOType expected;
        const std::string& reason;
    } cases[] = {
        {1, true, false, INTRA, toIntra},       {0, false, false, INTRA, toIntra},
        {-5, false, false, INTRA, toIntra},     {kMin, true, false, INTRA, toIntra},
        {100, true, true, INTRA, toIntra},      {5, false, true, INTRA, toIntra},
        {2, false, false, INTRA, toLocal},      {10, false, false, INTRA, toLocal},
        {11, false, false, INTRA, toNetwork},   {2, true, false, INTRA, toNetwork},
        {kMax, false, false, INTRA, toNetwork},
    };
    for (const auto& c : cases) {
        const std::string label = std::to_string(c.clients) + "/" +
                                  (c.distributed ? "distributed" : "-") + "/" +
                                  (c.development ? "dev" : "-");
        log->clear();
        EXPECT_EQ(IOFactory::getRecommendedTransport(c.clients, c.distributed, c.development),
                  c.expected)
            << label;
        EXPECT_TRUE(log->contains(debug, c.reason)) << label;
        if (&c.reason != &toIntra) {
            EXPECT_TRUE(log->contains(debug, &c.reason == &toLocal ? localToIntra : networkToIntra))
                << label;
        }
        EXPECT_NO_THROW(IOFactory::create(
            IOFactory::getRecommendedTransport(c.clients, c.distributed, c.development),
            "recommended-" + std::to_string(&c - cases)))
            << label;
    }
    log->clear();
    IOFactory::getRecommendedTransport(2, true, false);
    EXPECT_EQ(
        log->lines(),
        (std::vector<LogLine>{
            RecordingSink::line(
                debug, "🎯 Recommending transport for: 2 clients, distributed=true, dev=false"),
            RecordingSink::line(debug, toNetwork), RecordingSink::line(debug, networkToIntra)}));
}

TEST_F(IOFactoryTest, EndpointStringsUseTheLoopbackHost) {
    EXPECT_EQ(IOFactory::generateEndpoint(INTRA), "intra://localhost");
    EXPECT_EQ(IOFactory::generateEndpoint(static_cast<IOType>(7)), "unknown://endpoint");

    // The number can change from call to call, so the range is checked over many draws. A string
    // with the wrong prefix, a leading zero or too many digits parses as -1 and fails the lower
    // bound.
    for (int draw = 0; draw < 200; ++draw) {
        const std::string tcp = IOFactory::generateEndpoint(NETWORK);
        const long long port = numberAfter(tcp, "tcp://localhost:", 4);
        EXPECT_GE(port, 8000) << tcp;
        EXPECT_LE(port, 9000) << tcp;

        const std::string path = IOFactory::generateEndpoint(LOCAL);
        // Ten digits are needed for 4294967295, the largest unsigned 32-bit value, but they also
        // admit numbers up to 9999999999, so the upper bound still has to be tested.
        const long long number = numberAfter(path, "/tmp/tamberline_", 10);
        EXPECT_GE(number, 0) << path;
        EXPECT_LE(number, 4294967295ll) << path;
    }
    EXPECT_TRUE(log->lines().empty());
}

// ------------------------------------------------------------------- creation

TEST_F(IOFactoryTest, CreateByNameRegistersTheEndpointAndLogsEachStep) {
    const std::string id = nextId();
    auto endpoint = IOFactory::create("Intra", id);

    ASSERT_NE(endpoint, nullptr);
    EXPECT_EQ(endpoint->getType(), INTRA);
    EXPECT_EQ(idOf(*endpoint), id);
    EXPECT_EQ(routerStats()["instances"][id], (Json{{"active", true}, {"type", "IntraIO"}}));
    EXPECT_EQ(log->lines(),
              joined({{RecordingSink::line(info,
                                           "🌐 IOFactory: Creating transport 'Intra' with "
                                           "instanceId '" +
                                               id + "'")},
                      intraBuiltLines(id)}));
}

TEST_F(IOFactoryTest, CreateWithoutIdGeneratesOne) {
    auto endpoint = IOFactory::create(INTRA);

    const std::string id = idOf(*endpoint);
    // The four-digit limit caps the number at 9999, so this single check covers the whole range
    // from 0 to 9999.
    EXPECT_GE(numberAfter(id, "intra-", 4), 0) << id;
    EXPECT_TRUE(log->contains(debug, "🔧 Generated instanceId: '" + id + "'"));
    EXPECT_TRUE(isRegistered(id)) << id;
}

// Ten thousand four-digit ids collide by chance within a few hundred draws; an
// id once used stays taken (its logger stays registered) even after its endpoint is gone.
TEST_F(IOFactoryTest, GeneratedIdsNeverRepeat) {
    std::vector<std::unique_ptr<IIO>> kept;
    std::vector<std::string> ids;
    // With plain random draws, 400 ids out of 10000 form 79800 pairs and so about 8 expected
    // collisions. A generator that did not look for used ids would pass less than once in a
    // thousand runs.
    for (int i = 0; i < 400; ++i) {
        auto endpoint = IOFactory::create(INTRA);
        ids.push_back(idOf(*endpoint));
        EXPECT_GE(numberAfter(ids.back(), "intra-", 4), 0) << ids.back();
        // Even rounds keep the endpoint registered, while odd rounds let it die at the end of the
        // round and leave just its logger. Later draws thus have to avoid both kinds of used id.
        if (i % 2 == 0) {
            kept.push_back(std::move(endpoint));
        }
    }
    // Sorting puts equal ids next to each other, which is what adjacent_find needs to detect a
    // repeat.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end());
}

// With every four-digit id taken, half by router registrations alone and half by
// loggers alone, a generated id is still free: a longer number.
TEST_F(IOFactoryTest, GeneratedIdsAvoidRegisteredEndpointsAndLeftLoggers) {
    IntraIOManager& router = IntraIOManager::getInstance();
    auto holder = IOFactory::create(INTRA, nextId());
    // A handle that owns nothing: its deleter does nothing, because `holder` owns the endpoint. It
    // lets one endpoint be registered under thousands of ids, but those registrations have to be
    // removed before `holder` is destroyed, or the router would be left with dangling pointers.
    std::shared_ptr<IIntraIODelivery> handle(dynamic_cast<IIntraIODelivery*>(holder.get()),
                                             [](IIntraIODelivery*) {});
    std::vector<std::string> routed;
    router.setLogLevel(spdlog::level::off);
    // The log settings are global, so they are saved here and put back after the loop. In between,
    // console and file output are off to keep the thousands of short-lived endpoints quiet.
    const tamberline::LogSettings settings = tamberline::getLogSettings();
    tamberline::LogSettings quiet;
    quiet.consoleLevel = spdlog::level::off;
    quiet.fileLevel = spdlog::level::off;
    tamberline::setLogSettings(quiet);
    for (int number = 0; number < 10000; ++number) {
        const std::string id = "intra-" + std::to_string(number);
        // Even numbers are taken in the router alone, odd ones by a logger alone. A generator that
        // consulted just one of the two would still see thousands of four-digit ids as free and
        // fail the check below.
        if (number % 2 == 0) {
            router.registerInstance(id, handle);
            routed.push_back(id);
        } else if (tamberline::findBusLogger("IntraIO[" + id + "]") == nullptr) {
            IntraIO left(id);  // its logger stays behind, claiming the id
        }
    }
    tamberline::setLogSettings(settings);

    for (int i = 0; i < 3; ++i) {
        auto endpoint = IOFactory::createFromConfig({{"type", "intra"}});
        const std::string id = idOf(*endpoint);
        // No number below 10000 is free, so a result in that range would mean an id in use was
        // handed out. The configuration names no id, so this also covers generation through
        // createFromConfig.
        EXPECT_GE(numberAfter(id, "intra-", 10), 10000) << id;
        EXPECT_TRUE(log->contains(debug, "🔧 Generated instanceId: '" + id + "'"));
    }
    // Removing the registrations while `holder` is alive keeps the router free of dangling
    // handles. It also frees the even numbers that have no logger, which later tests need because
    // they expect a generated id of at most four digits. The odd numbers stay taken for the rest
    // of the process.
    for (const std::string& id : routed) {
        router.removeInstance(id);
    }
    router.setLogLevel(spdlog::level::trace);
}

TEST_F(IOFactoryTest, RefusedTransportsFailAfterTheNameAndTypeLinesAndRegisterNothing) {
    const struct {
        std::string name;
        std::string canonical;
        std::string kind;
    } cases[] = {
        {"local", "local", "LocalIO"},
        {"network", "network", "NetworkIO"},
        {"net", "network", "NetworkIO"},
        {"tcp", "network", "NetworkIO"},
    };
    // The refusal comes after the transport has been resolved, so the log shows both forms: for
    // "tcp" the first line says 'tcp' and the second 'network'. The instance count and the id are
    // both checked, so neither this id nor another may be left registered.
    for (const auto& c : cases) {
        const std::string id = nextId();
        const uint64_t before = activeInstances();
        log->clear();
        EXPECT_EQ(messageOf<std::invalid_argument>([&] { IOFactory::create(c.name, id); }),
                  c.kind + " not yet implemented")
            << c.name;
        EXPECT_EQ(log->lines(),
                  (std::vector<LogLine>{
                      RecordingSink::line(info, "🌐 IOFactory: Creating transport '" + c.name +
                                                    "' with instanceId '" + id + "'"),
                      RecordingSink::line(info, "🌐 IOFactory: Creating enum type '" + c.canonical +
                                                    "' with instanceId '" + id + "'"),
                      RecordingSink::line(debug, "🔧 Creating " + c.kind + " instance"),
                      RecordingSink::line(err, "❌ " + c.kind + " not yet implemented"),
                  }))
            << c.name;
        EXPECT_EQ(activeInstances(), before) << c.name;
        EXPECT_FALSE(isRegistered(id)) << c.name;
    }
}

TEST_F(IOFactoryTest, TypeValueOutsideTheThreeIsRefusedWithItsNumber) {
    // 3 is the first value past the enumerators and -1 the one just before them. The call goes
    // straight to creation by type, so the "Creating transport" line is absent, and the number in
    // the message keeps its sign.
    for (const int value : {3, 42, -1, std::numeric_limits<int>::min()}) {
        const std::string id = nextId();
        const std::string label = std::to_string(value);
        log->clear();
        EXPECT_EQ(messageOf<std::invalid_argument>(
                      [&] { IOFactory::create(static_cast<IOType>(value), id); }),
                  "Unknown IOType enum value: " + label);
        EXPECT_EQ(
            log->lines(),
            (std::vector<LogLine>{
                RecordingSink::line(
                    info, "🌐 IOFactory: Creating enum type 'unknown' with instanceId '" + id + "'"),
                RecordingSink::line(err, "❌ Unknown IOType enum value: " + label),
            }))
            << label;
        EXPECT_FALSE(isRegistered(id)) << label;
    }
}

TEST_F(IOFactoryTest, CreateWithEndpointGeneratesTheStringOnlyWhenEmpty) {
    const struct {
        std::string name;
        std::string endpoint;
        std::string used;
    } cases[] = {
        {"intra", "", "intra://localhost"},
        {"INTRA", "intra://custom", "intra://custom"},
    };
    for (const auto& c : cases) {
        const std::string id = nextId();
        log->clear();
        auto endpoint = IOFactory::createWithEndpoint(c.name, c.endpoint, id);
        ASSERT_NE(endpoint, nullptr) << c.name;
        EXPECT_EQ(idOf(*endpoint), id);

        std::vector<LogLine> expected = joined(
            {{RecordingSink::line(info, "🌐 IOFactory: Creating '" + c.name + "' with endpoint '" +
                                            c.endpoint + "' and instanceId '" + id + "'")},
             intraBuiltLines(id)});
        if (c.endpoint.empty()) {
            expected.push_back(
                RecordingSink::line(info, "🔧 Auto-generated endpoint: '" + c.used + "'"));
        }
        expected.push_back(RecordingSink::line(
            debug, "🚧 TODO: Configure endpoint '" + c.used + "' on " + c.name + " transport"));
        EXPECT_EQ(log->lines(), expected) << c.name;
    }
}

// ------------------------------------------------------------------ ownership

TEST_F(IOFactoryTest, DestroyingTheEndpointRemovesItsIdAndRoutes) {
    const Json before = routerStats();
    const std::string id = nextId();
    auto endpoint = IOFactory::create("intra", id);
    endpoint->subscribe("factory:owned:*");
    endpoint->subscribeLowFreq("factory:owned:slow");
    const Json during = routerStats();
    EXPECT_EQ(during["active_instances"], before["active_instances"].get<uint64_t>() + 1);
    // One routing entry for each of the two subscriptions, whether normal or low-frequency. Both
    // counts are compared with the earlier snapshot because other endpoints may exist.
    EXPECT_EQ(during["routing_entries"], before["routing_entries"].get<uint64_t>() + 2);

    // Attached to the endpoint's own logger and shared with the test, so the destructor's line can
    // still be read after the endpoint is gone.
    auto endpointLog = std::make_shared<RecordingSink>();
    tamberline::findBusLogger("IntraIO[" + id + "]")->sinks().push_back(endpointLog);
    endpoint.reset();

    // The caller's reset alone ends the endpoint, although the router held a handle.
    EXPECT_EQ(endpointLog->countStartingWith("🌐 IntraIO[" + id + "] destructor called"), 1u);
    const Json after = routerStats();
    EXPECT_EQ(after["active_instances"], before["active_instances"]);
    EXPECT_EQ(after["routing_entries"], before["routing_entries"]);
    EXPECT_FALSE(after["instances"].contains(id));
    EXPECT_EQ(IntraIOManager::getInstance().getInstance(id), nullptr);
}

TEST_F(IOFactoryTest, RouterReleasingItsHandleLeavesTheEndpointToItsOwner) {
    const std::string id = nextId();
    auto endpoint = IOFactory::create("intra", id);
    // If the router's handle owned the endpoint, this call would delete it, the calls below would
    // touch freed memory, and reset() would destroy it a second time. The later reset() also
    // covers a destructor that runs when its id is no longer registered.
    IntraIOManager::getInstance().removeInstance(id);

    // Still the caller's endpoint: usable now and destroyed once, by the caller.
    EXPECT_EQ(endpoint->getType(), INTRA);
    EXPECT_EQ(endpoint->hasMessages(), 0);
    endpoint.reset();
    EXPECT_FALSE(isRegistered(id));
}

TEST_F(IOFactoryTest, DuplicateIdFailsAndKeepsTheFirstRegistration) {
    const std::string id = nextId();
    auto first = IOFactory::create("intra", id);
    first->subscribe("factory:duplicate");
    const uint64_t registered = activeInstances();
    const std::string taken = "logger with name 'IntraIO[" + id + "]' already exists";

    EXPECT_EQ(messageOf<spdlog::spdlog_ex>([&] { IOFactory::create("intra", id); }), taken);
    EXPECT_EQ(activeInstances(), registered);
    EXPECT_EQ(log->countStartingWith("✅ IntraIO created successfully with instanceId '" + id), 1u);

    // Messages still reach the first endpoint through its registration.
    auto sender = IOFactory::create("intra", nextId());
    sender->publish("factory:duplicate", Json{{"n", 1}});
    ASSERT_EQ(first->hasMessages(), 1);
    EXPECT_EQ(first->pullMessage().data, (Json{{"n", 1}}));

    // Once the first is gone the id is free: a new endpoint takes it and its messages.
    first.reset();
    EXPECT_FALSE(isRegistered(id));
    auto second = IOFactory::create("intra", id);
    EXPECT_TRUE(isRegistered(id));
    second->subscribe("factory:duplicate");
    sender->publish("factory:duplicate", Json{{"n", 2}});
    ASSERT_EQ(second->hasMessages(), 1);
    EXPECT_EQ(second->pullMessage().data, (Json{{"n", 2}}));
}

// Every refusal of the bus and the factory is a tamberline::Error and still the
// standard exception callers caught before, with the text it always had.
TEST(BusErrors, RefusalsAreTamberlineErrorsOfTheirFormerKindsWithTheirTexts) {
    const auto invalidArgument = [](const Error& e) {
        return dynamic_cast<const std::invalid_argument*>(&e) != nullptr;
    };
    const auto runtimeError = [](const Error& e) {
        return dynamic_cast<const std::runtime_error*>(&e) != nullptr;
    };
    const auto loggingError = [](const Error& e) {
        return dynamic_cast<const spdlog::spdlog_ex*>(&e) != nullptr;
    };
    const auto patternError = [](const Error& e) {
        return dynamic_cast<const std::regex_error*>(&e) != nullptr;
    };
    const std::string liveId = nextId();
    auto live = IOFactory::create("intra", liveId);
    Json deep = Json::array();
    for (size_t level = 0; level < kMaxJsonDepth; ++level) {
        deep = Json::array({deep});
    }
    LogSettings unopenable = getLogSettings();
    unopenable.logDirectory = "/dev/null/logs";
    const struct {
        const char* name;
        std::function<void()> action;
        std::string text;  // what() begins with it
        std::function<bool(const Error&)> formerKind;
    } cases[] = {
        {"unknown transport", [] { IOFactory::create("carrier-pigeon", nextId()); },
         "Unknown transport 'carrier-pigeon'. Available transports: [intra, local, network]",
         invalidArgument},
        {"unimplemented transport", [] { IOFactory::create(NETWORK, nextId()); },
         "NetworkIO not yet implemented", invalidArgument},
        {"configuration without type", [] { IOFactory::createFromConfig(Json::object()); },
         "IO config missing 'type' field", invalidArgument},
        {"configuration member of the wrong kind",
         [] {
             IOFactory::createFromConfig(Json{{"type", 7}});
         },
         "Invalid JSON in IO config: ", invalidArgument},
        {"payload nested too deep", [&] { live->publish("errors:deep", deep); },
         "Payload nested deeper than 256 levels", invalidArgument},
        {"null delivery", [] { IntraIOManager::getInstance().registerInstance("null-case", {}); },
         "registerInstance: null delivery handle for instance 'null-case'", invalidArgument},
        {"log file bound too small",
         [] {
             setLogSettings(LogSettings{debug, debug, "", 1});
         },
         "log file size bound of 1 bytes is below the minimum of 4096", invalidArgument},
        {"nothing to pull", [&] { live->pullMessage(); }, "No messages available in IntraIO",
         runtimeError},
        {"id of a live endpoint", [&] { IOFactory::create("intra", liveId); },
         "logger with name 'IntraIO[" + liveId + "]' already exists", loggingError},
        {"log file that cannot be opened",
         [&] {
             setLogSettings(unopenable);
             IOFactory::create("intra", nextId());
         },
         "Failed opening file /dev/null/logs/intra_io.log for writing", loggingError},
        {"refused pattern", [&] { live->subscribe("?a"); }, "topic pattern '?a' begins with '?'",
         patternError},
    };
    const LogSettings before = getLogSettings();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string text = "<nothing thrown>";
        try {
            c.action();
        } catch (const Error& e) {
            text = describe(e);
            EXPECT_TRUE(c.formerKind(e));
        }
        setLogSettings(before);
        EXPECT_TRUE(startsWith(text, c.text)) << text;
    }
    // The logging errors name what they are about.
    try {
        IOFactory::create("intra", liveId);
        ADD_FAILURE() << "a second live endpoint of one id";
    } catch (const LoggerExistsError& e) {
        EXPECT_EQ(e.name(), "IntraIO[" + liveId + "]");
    }
    setLogSettings(unopenable);
    try {
        IOFactory::create("intra", nextId());
        ADD_FAILURE() << "an endpoint without its log file";
    } catch (const LogFileError& e) {
        EXPECT_EQ(e.path(), "/dev/null/logs/intra_io.log");
    }
    setLogSettings(before);
}

// ------------------------------------------------------------- configuration

TEST_F(IOFactoryTest, ConfigReadsOnlyTheKeysOfTheCreatedKindAndLogsThem) {
    const std::string id = nextId();
    // The network and local keys hold wrong kinds: reading them would fail.
    const Json config = {{"type", "Intra"},    {"instance_id", id}, {"host", 42},
                         {"port", "x"},        {"socket_path", 1},  {"buffer_size", 4096},
                         {"compression", true}};
    auto endpoint = IOFactory::createFromConfig(config);

    EXPECT_EQ(idOf(*endpoint), id);
    EXPECT_TRUE(isRegistered(id));
    EXPECT_EQ(
        log->lines(),
        joined({{RecordingSink::line(info, "🌐 IOFactory: Creating from config with instanceId ''"),
                 RecordingSink::line(info, "📋 Config specifies transport: 'Intra'"),
                 RecordingSink::line(debug, "🔧 Using instanceId from config: '" + id + "'"),
                 RecordingSink::line(
                     info, "🌐 IOFactory: Creating transport 'Intra' with instanceId '" + id + "'")},
                intraBuiltLines(id),
                {RecordingSink::line(info, "🔧 IO config: buffer size 4096 bytes"),
                 RecordingSink::line(info, "🔧 IO config: compression enabled"),
                 RecordingSink::line(info, "✅ IO transport created from config successfully")}}));
}

TEST_F(IOFactoryTest, ConfigInstanceIdYieldsToTheArgumentAndIsOptional) {
    const std::string argumentId = nextId();
    const std::string configId = nextId();
    auto named =
        IOFactory::createFromConfig({{"type", "intra"}, {"instance_id", configId}}, argumentId);
    // The argument wins over the configured id, which is then neither registered nor mentioned in
    // the log.
    EXPECT_EQ(idOf(*named), argumentId);
    EXPECT_FALSE(isRegistered(configId));
    EXPECT_EQ(log->countStartingWith("🔧 Using instanceId from config"), 0u);

    log->clear();
    // With no id in either place, one is generated. A compression value of false still produces a
    // log line, so it is told apart from a missing key.
    auto generated = IOFactory::createFromConfig({{"type", "intra"}, {"compression", false}});
    const std::string id = idOf(*generated);
    EXPECT_GE(numberAfter(id, "intra-", 4), 0) << id;
    EXPECT_TRUE(isRegistered(id));
    EXPECT_TRUE(log->contains(info, "🔧 IO config: compression disabled"));
}

TEST_F(IOFactoryTest, ConfigWithoutTypeIsRefused) {
    // The array contains the word "type" but has no keys, so it is treated like null, a bare
    // string or an object without the field: one common message instead of a JSON error.
    const Json cases[] = {Json::array({"type", "intra"}), Json(nullptr), Json("intra"),
                          Json::object(), Json{{"instance_id", nextId()}}};
    for (const Json& config : cases) {
        const uint64_t before = activeInstances();
        log->clear();
        EXPECT_EQ(messageOf<std::invalid_argument>([&] { IOFactory::createFromConfig(config); }),
                  "IO config missing 'type' field")
            << config;
        EXPECT_TRUE(log->contains(err, "❌ Config missing 'type' field")) << config;
        // Two error lines come from one failure: the first from the check itself, the second when
        // createFromConfig reports the exception on its way out.
        EXPECT_TRUE(
            log->contains(err, "❌ Error creating IO from config: IO config missing 'type' field"))
            << config;
        EXPECT_EQ(activeInstances(), before) << config;
    }
}

TEST_F(IOFactoryTest, ConfigFailuresOtherThanJsonPassThroughUnchanged) {
    const std::string reused = nextId();
    auto holder = IOFactory::create("intra", reused);
    const struct {
        Json config;
        std::string message;
    } cases[] = {
        {{{"type", "LOCAL"}}, "LocalIO not yet implemented"},
        {{{"type", "tcp"}}, "NetworkIO not yet implemented"},
        {{{"type", "bogus"}},
         "Unknown transport 'bogus'. Available transports: [intra, local, network]"},
        // The transport is refused before its members are looked at.
        {{{"type", "local"}, {"compression", "yes"}}, "LocalIO not yet implemented"},
    };
    // The exact comparison also shows that the "Invalid JSON in IO config: " prefix is not added;
    // it is kept for errors raised by the JSON library.
    for (const auto& c : cases) {
        log->clear();
        EXPECT_EQ(messageOf<std::invalid_argument>([&] { IOFactory::createFromConfig(c.config); }),
                  c.message)
            << c.config;
        EXPECT_TRUE(log->contains(err, "❌ Error creating IO from config: " + c.message))
            << c.config;
    }
    // A logging failure keeps its own type as well.
    EXPECT_EQ(messageOf<spdlog::spdlog_ex>([&] {
                  IOFactory::createFromConfig({{"type", "intra"}, {"instance_id", reused}});
              }),
              "logger with name 'IntraIO[" + reused + "]' already exists");
    // The failed creation must not disturb the holder's registration under the same id.
    EXPECT_EQ(idOf(*holder), reused);
    EXPECT_TRUE(isRegistered(reused));
}

// A member of the wrong kind, or a floating number that does not fit 32 bits, is a
// JSON error: reported with the library's text, and no endpoint is left behind.
TEST_F(IOFactoryTest, ConfigMembersOfTheWrongKindAreInvalidJson) {
    // Stops before the library's error number, so the range cases assert the category of the error
    // and not its exact code or wording.
    const std::string typeError = "[json.exception.type_error.";
    const struct {
        std::string label;
        Json extra;
        std::string detail;
    } cases[] = {
        {"type number", {{"type", 5}}, "type must be string, but is number"},
        {"type null", {{"type", nullptr}}, "type must be string, but is null"},
        {"instance_id number", {{"instance_id", 7}}, "type must be string, but is number"},
        {"compression string", {{"compression", "yes"}}, "type must be boolean, but is string"},
        {"compression number", {{"compression", 1}}, "type must be boolean, but is number"},
        {"buffer_size string", {{"buffer_size", "big"}}, "type must be number, but is string"},
        {"buffer_size object",
         {{"buffer_size", Json::object()}},
         "type must be number, but is object"},
        {"buffer_size 3e10", {{"buffer_size", 3e10}}, typeError},
        {"buffer_size -3e10", {{"buffer_size", -3e10}}, typeError},
        {"buffer_size 2^31", {{"buffer_size", 2147483648.0}}, typeError},
        {"buffer_size -2^31-1", {{"buffer_size", -2147483649.0}}, typeError},
        {"buffer_size inf", {{"buffer_size", std::numeric_limits<double>::infinity()}}, typeError},
    };
    const std::string prefix = "Invalid JSON in IO config: ";
    for (const auto& c : cases) {
        const std::string id = nextId();
        Json config = {{"type", "intra"}, {"instance_id", id}};
        // update() overwrites keys that already exist: the "type" rows replace "intra" and the
        // "instance_id" row replaces the id, while the other rows add a key to a configuration
        // that is otherwise valid.
        config.update(c.extra);
        const uint64_t before = activeInstances();
        log->clear();

        const std::string message =
            messageOf<std::invalid_argument>([&] { IOFactory::createFromConfig(config); });
        EXPECT_TRUE(startsWith(message, prefix)) << c.label << ": " << message;
        EXPECT_NE(message.find(c.detail), std::string::npos) << c.label << ": " << message;
        // The log carries the library's text without the prefix of the exception message. The
        // std::min keeps substr() from throwing when a message is shorter than the prefix, because
        // the EXPECT above does not end the test.
        EXPECT_TRUE(log->contains(err, "❌ JSON parsing error in config: " +
                                           message.substr(std::min(prefix.size(), message.size()))))
            << c.label;
        EXPECT_EQ(activeInstances(), before) << c.label;
        EXPECT_FALSE(isRegistered(id)) << c.label;
        // The whole configuration is read before an endpoint takes the id, so the
        // corrected configuration can use it.
        EXPECT_EQ(log->countStartingWith("🔧 Creating IntraIO instance"), 0u) << c.label;
        // An unregistered id is not enough: a logger left behind would also block the id, and the
        // retry below would throw.
        EXPECT_EQ(tamberline::findBusLogger("IntraIO[" + id + "]"), nullptr) << c.label;
        auto retried = IOFactory::createFromConfig({{"type", "intra"}, {"instance_id", id}});
        EXPECT_EQ(idOf(*retried), id) << c.label;
    }
}

// Fractions are cut toward zero, so -7.9 gives -7, and 2147483647.9 still fits because it becomes
// 2147483647. Integers are not range-checked but keep their low 32 bits: 4294967297 is 2^32 + 1
// and gives 1, -4294967296 gives 0, and the largest unsigned 64-bit value, all bits set, gives -1.
// Booleans count as 1 and 0.
TEST_F(IOFactoryTest, ConfigIntegersAreReadAsSigned32Bits) {
    const struct {
        Json value;
        std::string logged;
    } cases[] = {
        {4096, "4096"},
        {-1, "-1"},
        {4096.9, "4096"},
        {-7.9, "-7"},
        {2147483647.9, "2147483647"},
        {-2147483648.9, "-2147483648"},
        {true, "1"},
        {false, "0"},
        {int64_t{4294967297}, "1"},
        {int64_t{-4294967296}, "0"},
        {std::numeric_limits<uint64_t>::max(), "-1"},
    };
    for (const auto& c : cases) {
        log->clear();
        auto endpoint =
            IOFactory::createFromConfig({{"type", "intra"}, {"buffer_size", c.value}}, nextId());
        EXPECT_TRUE(log->contains(info, "🔧 IO config: buffer size " + c.logged + " bytes"))
            << c.value.dump();
    }
}

}  // namespace
}  // namespace tamberline

namespace tamberline {
namespace {

// A factory-made endpoint is an IIO: its owner releases low-frequency batches
// through that interface, with no cast to the implementation.
TEST(IOFactoryEndpoints, LowFrequencyBatchesAreReleasedThroughIIO) {
    // Declared with the interface type, so the calls below compile only if IIO itself offers them.
    std::unique_ptr<tamberline::IIO> owner = tamberline::IOFactory::create("intra", nextId());
    std::unique_ptr<tamberline::IIO> sender = tamberline::IOFactory::create("intra", nextId());
    tamberline::SubscriptionConfig hourly;
    // Long enough that it cannot run out during the test, so a batch can come out only by being
    // forced.
    hourly.interval = 3600 * 1000;
    owner->subscribeLowFreq("report:*", hourly);
    sender->publish("report:daily", {{"n", 1}});

    // This call goes by the interval and leaves the batch waiting, whereas
    // forceProcessLowFreqBatches() releases it at once. The zero count in between shows that
    // publishing alone had not delivered the message.
    owner->processLowFreqSubscriptions();  // the interval has not passed
    EXPECT_EQ(owner->hasMessages(), 0);
    owner->forceProcessLowFreqBatches();
    // An ASSERT, so that pullMessage() is not called on an empty queue when the release failed.
    ASSERT_EQ(owner->hasMessages(), 1);
    EXPECT_EQ(owner->pullMessage().data, (nlohmann::json{{"n", 1}}));
}

}  // namespace
}  // namespace tamberline
