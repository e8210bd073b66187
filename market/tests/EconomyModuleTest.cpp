#include "tamberline/EconomyModule.h"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tamberline/JsonDepth.h"

namespace {

using nlohmann::json;
using Market = tamberline::EconomyModule::MarketData;

// Opens the market table to the tests; everything else goes through the module's
// own operations.
class EconomyProbe : public tamberline::EconomyModule {
  public:
    using EconomyModule::inflationRate;
    using EconomyModule::markets;
    using EconomyModule::random;
    using EconomyModule::simulationTick;
};

// Initializes quietly: the banner is checked only where it matters.
void initQuietly(tamberline::EconomyModule& module, const json& config) {
    testing::internal::CaptureStdout();
    try {
        module.initialize(config);
    } catch (...) {
        testing::internal::GetCapturedStdout();
        throw;
    }
    testing::internal::GetCapturedStdout();
}

void expectMarket(const Market& actual, const Market& expected, const std::string& label) {
    EXPECT_EQ(actual.currentPrice, expected.currentPrice) << label << ": price";
    EXPECT_EQ(actual.supply, expected.supply) << label << ": supply";
    EXPECT_EQ(actual.demand, expected.demand) << label << ": demand";
    EXPECT_EQ(actual.basePrice, expected.basePrice) << label << ": base price";
    EXPECT_EQ(actual.trend, expected.trend) << label << ": trend";
}

void expectTable(const EconomyProbe& probe, const std::map<std::string, Market>& expected,
                 const std::string& label) {
    EXPECT_EQ(probe.markets.size(), expected.size()) << label;
    for (const auto& [item, market] : expected) {
        const auto found = probe.markets.find(item);
        ASSERT_NE(found, probe.markets.end()) << label << ": " << item;
        expectMarket(found->second, market, label + " " + item);
    }
}

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInfinity = std::numeric_limits<double>::infinity();

std::vector<std::string> itemsOf(const EconomyProbe& probe) {
    std::vector<std::string> items;
    for (const auto& entry : probe.markets) {
        items.push_back(entry.first);
    }
    return items;
}

const std::vector<std::string> kDefaultItems = {"circuit",     "coal",     "copper_ore",
                                                "copper_wire", "iron_ore", "steel_plate"};

// ---------------------------------------------------------------- pricing rules

TEST(EconomyPricing, DefaultMarketsLoadUnpricedInItemOrder) {
    EconomyProbe probe;
    probe.markets["coal"] = Market{9.0, 9.0, 9.0, 9.0, "rising"};
    probe.markets["gold"] = Market{};
    probe.loadDefaultMarkets();
    EXPECT_EQ(itemsOf(probe),
              (std::vector<std::string>{"circuit", "coal", "copper_ore", "copper_wire", "gold",
                                        "iron_ore", "steel_plate"}));
    expectMarket(probe.markets["coal"], Market{0.8, 120.0, 100.0, 0.8, "stable"}, "overwritten");
    expectMarket(probe.markets["circuit"], Market{15.0, 20.0, 25.0, 15.0, "stable"}, "circuit");
    expectMarket(probe.markets["copper_ore"], Market{1.2, 80.0, 90.0, 1.2, "stable"}, "copper");
}

TEST(EconomyPricing, UpdatePriceFollowsDemandWithFloorAndTrendBounds) {
    // Expected prices are written in the rule's own order of operations.
    const struct {
        const char* label;
        double supply, demand, base;
        double price;
        const char* trend;
    } cases[] = {
        {"copper_ore 1.35", 80.0, 90.0, 1.2, 1.2 * (90.0 / 80.0), "stable"},
        {"circuit ratio 1.25", 20.0, 25.0, 15.0, 15.0 * (25.0 / 20.0), "rising"},
        {"coal ratio 100/120", 120.0, 100.0, 0.8, 0.8 * (100.0 / 120.0), "stable"},
        {"steel_plate ratio exactly 1.2", 50.0, 60.0, 5.0, 6.0, "stable"},
        {"iron_ore balanced", 100.0, 100.0, 1.0, 1.0, "stable"},
        {"ratio exactly 0.8", 100.0, 80.0, 2.0, 2.0 * 0.8, "stable"},
        {"ratio just below 0.8", 100.0, 79.99, 2.0, 2.0 * (79.99 / 100.0), "falling"},
        {"floor of a tenth", 1000.0, 1.0, 2.0, 2.0 * 0.1, "falling"},
        {"no upper bound", 2.0, 100.0, 3.0, 3.0 * 50.0, "rising"},
        {"empty supply doubles", 0.0, 0.0, 3.0, 6.0, "falling"},
        {"negative supply doubles", -5.0, 10.0, 1.0, 2.0, "rising"},
        {"supply below one", 0.5, 0.9, 1.0, 1.0 * (0.9 / 0.5), "stable"},
    };
    for (const auto& c : cases) {
        EconomyProbe probe;
        probe.markets["x"] = Market{7.0, c.supply, c.demand, c.base, "stable"};
        probe.updatePrice("x");
        expectMarket(probe.markets["x"], Market{c.price, c.supply, c.demand, c.base, c.trend},
                     c.label);
    }
}

// ------------------------------------------------------------- simulation step

// The step's arithmetic for one market, given its draw.
Market expectedAfterTick(const Market& before, int draw, double inflationRate) {
    const double noise = ((draw / 2147483647.0) - 0.5) * 0.05 + 1.0;
    const double ratio = before.demand / std::max(before.supply, 1.0);
    Market after = before;
    after.currentPrice = (ratio * before.basePrice) * noise;
    after.basePrice = (inflationRate / 100 + 1.0) * before.basePrice;
    after.trend = ratio > 1.2 ? "rising" : (ratio < 0.8 ? "falling" : "stable");
    return after;
}

TEST(EconomySimulation, OneDrawPerMarketInItemOrder) {
    const struct {
        const char* label;
        std::map<std::string, Market> markets;
        double inflationRate;
    } cases[] = {
        {"defaults", {}, 0.02},
        {"no floor and supply below one",
         {{"b_cheap", Market{1.0, 1000.0, 1.0, 4.0, "stable"}},
          {"a_scarce", Market{1.0, 0.5, 2.0, 1.0, "stable"}},
          {"c_empty", Market{1.0, 0.0, 0.9, 2.0, "rising"}}},
         5.0},
    };
    for (const auto& c : cases) {
        EconomyProbe probe;
        probe.markets = c.markets;
        if (c.markets.empty()) {
            probe.loadDefaultMarkets();
        }
        probe.inflationRate = c.inflationRate;
        const auto before = probe.markets;

        // A seed of our own: a module that reseeded or drew out of turn would diverge. The
        // C library's rand() gives the draws the module's generator must make.
        std::srand(4242);
        std::vector<int> draws(before.size() + 1);
        std::generate(draws.begin(), draws.end(), std::rand);
        probe.random.seed(4242);

        const json reply = probe.simulateTick();
        EXPECT_EQ(probe.random.next(), draws.back()) << c.label << ": exactly one draw per market";
        size_t index = 0;
        for (const auto& [item, old] : before) {
            expectMarket(probe.markets[item],
                         expectedAfterTick(old, draws[index++], c.inflationRate),
                         std::string(c.label) + " " + item);
        }
        EXPECT_EQ(reply.dump(), json({{"markets_updated", before.size()},
                                      {"simulation_tick", 1},
                                      {"status", "tick_processed"}})
                                    .dump())
            << c.label;
    }
}

TEST(EconomySimulation, DefaultsStayWithinNoiseBandAndInflate) {
    EconomyProbe probe;
    probe.loadDefaultMarkets();
    const auto before = probe.markets;
    probe.simulateTick();
    for (const auto& [item, old] : before) {
        const Market& now = probe.markets[item];
        const double centre = (old.demand / old.supply) * old.basePrice;
        EXPECT_LE(std::abs(now.currentPrice - centre), centre * 0.025 + 1e-12) << item;
        EXPECT_DOUBLE_EQ(now.basePrice, old.basePrice * 1.0002) << item;
        EXPECT_EQ(now.supply, old.supply) << item;
        EXPECT_EQ(now.demand, old.demand) << item;
    }
}

TEST(EconomySimulation, EmptyTableOnlyCountsAndDrawsNothing) {
    EconomyProbe probe;
    const tamberline::AdditiveRandom before = probe.random;
    probe.simulateTick();
    const json reply = probe.simulateTick();
    EXPECT_EQ(probe.random, before);
    EXPECT_EQ(reply["simulation_tick"], 2);
    EXPECT_EQ(reply["simulation_tick"].type(), json::value_t::number_integer);
    EXPECT_EQ(reply["markets_updated"], 0u);
    EXPECT_EQ(reply["markets_updated"].type(), json::value_t::number_unsigned);
}

// The first step inflates gold's base price to 1e308; the second would make it infinite.
TEST(EconomySimulation, StepThatWouldOverflowChangesNothing) {
    EconomyProbe probe;
    initQuietly(probe,
                json{{"markets", {{"a_plain", json::object()}, {"gold", {{"base_price", 1e300}}}}},
                     {"inflation_rate", 1e10}});
    ASSERT_EQ(probe.process(json{{"type", "simulate_tick"}})["status"], "tick_processed");
    const auto afterFirst = probe.markets;

    EXPECT_EQ(probe.process(json{{"type", "simulate_tick"}}),
              (json{{"error", "Result not finite for item: gold"}}));
    expectTable(probe, afterFirst, "refused step");
    EXPECT_EQ(probe.simulationTick, 1) << "a refused step is not counted";
}

TEST(EconomySimulation, NothingButTheStepDraws) {
    EconomyProbe probe;
    initQuietly(probe, json());
    const tamberline::AdditiveRandom before = probe.random;
    probe.process(json{{"type", "trade"}, {"action", "buy"}, {"item", "coal"}, {"quantity", 5}});
    probe.process(json{{"type", "trade"}, {"action", "sell"}, {"item", "coal"}, {"quantity", 5}});
    probe.process(json{{"type", "market_update"}, {"item", "gold"}, {"supply", 1}});
    probe.process(json{{"type", "get_prices"}});
    probe.process(json{{"type", "status"}});
    EXPECT_EQ(probe.random, before);
}

// The prices of `ticks` steps of a freshly initialized module.
json pricesAfterTicks(const json& config, int ticks) {
    tamberline::EconomyModule market;
    initQuietly(market, config);
    for (int tick = 0; tick < ticks; ++tick) {
        market.process(json{{"type", "simulate_tick"}});
    }
    return market.process(json{{"type", "get_prices"}});
}

// The configuration picks the sequence; calls to the C library's generator anywhere
// else in the process (the NATS client seeds it when it connects) move nothing.
TEST(EconomySimulation, SeedComesFromTheConfigurationAndNothingElseMovesIt) {
    const json reference = pricesAfterTicks(json::object(), 3);
    std::srand(12345);
    EXPECT_EQ(pricesAfterTicks(json::object(), 3), reference) << "srand elsewhere";
    EXPECT_EQ(pricesAfterTicks(json{{"random_seed", 1}}, 3), reference) << "1 is the default";
    EXPECT_EQ(pricesAfterTicks(json{{"random_seed", 0}}, 3), reference) << "0 counts as 1";
    EXPECT_NE(pricesAfterTicks(json{{"random_seed", 2}}, 3), reference);
    EXPECT_EQ(pricesAfterTicks(json{{"random_seed", -1}}, 3),
              pricesAfterTicks(json{{"random_seed", 4294967295u}}, 3))
        << "a negative seed keeps its 32-bit pattern";

    EconomyProbe probe;
    initQuietly(probe, json{{"random_seed", 4242}});
    EXPECT_EQ(probe.random, tamberline::AdditiveRandom(4242));
    initQuietly(probe, json::object());
    EXPECT_EQ(probe.random, tamberline::AdditiveRandom(1)) << "initialize starts the sequence over";
}

TEST(EconomyConfig, BadRandomSeedsAreRefusedBeforeAnythingChanges) {
    for (const json& seed : {json(4294967296u), json(-2147483649LL), json(1.5), json("7"),
                             json::array(), json(true)}) {
        EconomyProbe probe;
        EXPECT_THROW(initQuietly(probe, json{{"random_seed", seed},
                                             {"markets", {{"gold", json::object()}}}}),
                     std::invalid_argument)
            << seed.dump();
        EXPECT_TRUE(probe.markets.empty()) << seed.dump();
    }
}

// --------------------------------------------------------------- configuration

TEST(EconomyConfig, NullConfigLoadsDefaultsAndPrintsBanner) {
    EconomyProbe probe;
    testing::internal::CaptureStdout();
    probe.initialize(json());
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "💰 Economy Module initialized with 6 markets\n");
    const json status = probe.process(json{{"type", "status"}});
    EXPECT_EQ(
        status.dump(),
        R"({"inflation_rate":0.02,"markets_count":6,"module":"Economy","simulation_tick":0})");
    EXPECT_EQ(status["markets_count"].type(), json::value_t::number_unsigned);
    EXPECT_EQ(status["simulation_tick"].type(), json::value_t::number_integer);
}

TEST(EconomyConfig, MarketsComeFromObjectsArraysAndSingleValues) {
    const Market dflt{1.0, 100.0, 100.0, 1.0, "stable"};
    const struct {
        const char* label;
        json config;
        std::map<std::string, Market> expected;  // empty: the built-in markets
        double inflationRate;
    } cases[] = {
        {"one custom market",
         {{"markets", {{"gold", {{"base_price", 3}}}}}},
         {{"gold", Market{3.0, 100.0, 100.0, 3.0, "stable"}}},
         0.02},
        {"all entry members",
         {{"markets",
           {{"a", {{"base_price", nullptr}, {"initial_supply", 5}, {"initial_demand", 7.5}}}}},
          {"inflation_rate", 3}},
         {{"a", Market{1.0, 5.0, 7.5, 1.0, "stable"}}},
         3.0},
        {"array named by index",
         {{"markets", json::array({{{"base_price", 2.0}}, 7})}},
         {{"0", Market{2.0, 100.0, 100.0, 2.0, "stable"}}, {"1", dflt}},
         0.02},
        {"single number", {{"markets", 5}}, {{"", dflt}}, 0.02},
        {"single string", {{"markets", "text"}}, {{"", dflt}}, 0.02},
        {"empty markets", {{"markets", json::object()}}, {}, 0.02},
        {"null markets", {{"markets", nullptr}}, {}, 0.02},
        {"no markets", {{"inflation_rate", 1.5}}, {}, 1.5},
        {"config not an object", json::array({1, 2}), {}, 0.02},
    };
    for (const auto& c : cases) {
        EconomyProbe probe;
        initQuietly(probe, c.config);
        EXPECT_EQ(probe.inflationRate, c.inflationRate) << c.label;
        if (c.expected.empty()) {
            EXPECT_EQ(itemsOf(probe), kDefaultItems) << c.label;
            continue;
        }
        ASSERT_EQ(probe.markets.size(), c.expected.size()) << c.label;
        for (const auto& [item, market] : c.expected) {
            ASSERT_EQ(probe.markets.count(item), 1u) << c.label << ": " << item;
            expectMarket(probe.markets[item], market, std::string(c.label) + " " + item);
        }
    }
}

TEST(EconomyConfig, WrongKindsRaiseTypeErrorAndKeepWhatWasWritten) {
    {
        EconomyProbe probe;
        testing::internal::CaptureStdout();
        EXPECT_THROW(probe.initialize(json{{"inflation_rate", "high"}}), json::type_error);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "no banner";
        EXPECT_EQ(itemsOf(probe), kDefaultItems) << "defaults were already loaded";
    }
    {
        EconomyProbe probe;
        EXPECT_THROW(
            probe.initialize(json{
                {"markets", {{"a", {{"base_price", 2}}}, {"b", {{"initial_supply", "many"}}}}}}),
            json::type_error);
        EXPECT_EQ(itemsOf(probe), (std::vector<std::string>{"a"})) << "earlier entry stays";
    }
}

TEST(EconomyConfig, NonFiniteNumbersRefuseTheWholeConfiguration) {
    const struct {
        json config;
        const char* message;
    } cases[] = {
        {{{"inflation_rate", kNaN}}, "Number not finite in configuration: inflation_rate"},
        {{{"markets", {{"a", {{"base_price", 2}}}, {"b", {{"initial_supply", kInfinity}}}}}},
         "Number not finite in configuration: markets.b.initial_supply"},
        {{{"markets", json::array({json{{"initial_demand", -kInfinity}}})}},
         "Number not finite in configuration: markets.0.initial_demand"},
        {{{"markets", {{"iron", {{"base_price", kNaN}}}}}},
         "Number not finite in configuration: markets.iron.base_price"},
    };
    for (const auto& c : cases) {
        EconomyProbe probe;
        initQuietly(probe,
                    json{{"markets", {{"coal", {{"base_price", 3}}}}}, {"inflation_rate", 4.0}});
        const auto before = probe.markets;
        testing::internal::CaptureStdout();
        try {
            probe.initialize(c.config);
            ADD_FAILURE() << c.message << ": accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << c.message << ": no banner";
        expectTable(probe, before, c.message);
        EXPECT_EQ(probe.inflationRate, 4.0) << c.message;
    }
}

TEST(EconomyConfig, SecondInitializeOverwritesNamedMarketsOnly) {
    EconomyProbe probe;
    initQuietly(probe, json{{"inflation_rate", 4.0}});
    probe.process(json{{"type", "simulate_tick"}});
    probe.process(json{{"type", "trade"}, {"action", "buy"}, {"item", "coal"}, {"quantity", 10}});
    initQuietly(probe, json{{"markets", {{"circuit", {{"base_price", 20}}}}}});

    EXPECT_EQ(itemsOf(probe), kDefaultItems);
    expectMarket(probe.markets["circuit"], Market{20.0, 100.0, 100.0, 20.0, "stable"}, "renamed");
    EXPECT_EQ(probe.markets["coal"].demand, 110.0) << "unnamed market keeps its trade";
    EXPECT_EQ(probe.inflationRate, 0.02) << "rate falls back to its default";
    EXPECT_EQ(probe.simulationTick, 1) << "tick keeps counting";
}

// ---------------------------------------------------------------------- trades

// One request (without its "type") to a freshly initialized economy: the reply
// it gets and the market it leaves.
struct ReplyCase {
    const char* label;
    json request;
    const char* reply;
    const char* item;
    Market after;
};

template <size_t N>
void expectReplies(const char* type, const ReplyCase (&cases)[N]) {
    for (const ReplyCase& c : cases) {
        EconomyProbe fresh;
        initQuietly(fresh, json());
        json request = c.request;
        request["type"] = type;
        EXPECT_EQ(fresh.process(request).dump(), c.reply) << c.label;
        expectMarket(fresh.markets[c.item], c.after, c.label);
    }
}

class EconomyTrade : public testing::Test {
  protected:
    void SetUp() override { initQuietly(economy, json()); }
    EconomyProbe economy;
};

TEST_F(EconomyTrade, ExecutesOrRejectsAtAndAroundLimits) {
    const ReplyCase cases[] = {
        {"buy without limit",
         {{"action", "buy"}, {"item", "circuit"}, {"quantity", 10}},
         R"({"action":"buy","item":"circuit","price":15.0,"quantity":10.0,"status":"trade_executed","total_cost":150.0})",
         "circuit",
         {15.0 * (35.0 / 10.0), 10.0, 35.0, 15.0, "rising"}},
        {"buy at the limit",
         {{"action", "buy"}, {"item", "circuit"}, {"quantity", 1}, {"max_price", 15.0}},
         R"({"action":"buy","item":"circuit","price":15.0,"quantity":1.0,"status":"trade_executed","total_cost":15.0})",
         "circuit",
         {15.0 * (26.0 / 19.0), 19.0, 26.0, 15.0, "rising"}},
        {"buy above the limit",
         {{"action", "buy"}, {"item", "circuit"}, {"quantity", 1}, {"max_price", 14}},
         R"({"current_price":15.0,"max_price":14.0,"reason":"price_too_high","status":"trade_rejected"})",
         "circuit",
         {15.0, 20.0, 25.0, 15.0, "stable"}},
        {"null limit takes the default",
         {{"action", "buy"}, {"item", "iron_ore"}, {"quantity", 0}, {"max_price", nullptr}},
         R"({"action":"buy","item":"iron_ore","price":1.0,"quantity":0.0,"status":"trade_executed","total_cost":0.0})",
         "iron_ore",
         {1.0, 100.0, 100.0, 1.0, "stable"}},
        {"buy more than supply clamps it",
         {{"action", "buy"}, {"item", "steel_plate"}, {"quantity", 150}},
         R"({"action":"buy","item":"steel_plate","price":5.0,"quantity":150.0,"status":"trade_executed","total_cost":750.0})",
         "steel_plate",
         {10.0, 0.0, 210.0, 5.0, "rising"}},
        {"sell below the limit",
         {{"action", "sell"}, {"item", "iron_ore"}, {"quantity", 1}, {"min_price", 2.0}},
         R"({"current_price":1.0,"min_price":2.0,"reason":"price_too_low","status":"trade_rejected"})",
         "iron_ore",
         {1.0, 100.0, 100.0, 1.0, "stable"}},
        {"sell at the limit",
         {{"action", "sell"}, {"item", "iron_ore"}, {"quantity", 20}, {"min_price", 1}},
         R"({"action":"sell","item":"iron_ore","price":1.0,"quantity":20.0,"status":"trade_executed","total_revenue":20.0})",
         "iron_ore",
         {1.0 * (80.0 / 120.0), 120.0, 80.0, 1.0, "falling"}},
        {"sell more than demand clamps it to the floor",
         {{"action", "sell"}, {"item", "coal"}, {"quantity", 200}},
         R"({"action":"sell","item":"coal","price":0.8,"quantity":200.0,"status":"trade_executed","total_revenue":160.0})",
         "coal",
         {0.8 * 0.1, 320.0, 0.0, 0.8, "falling"}},
        {"negative quantity runs the same arithmetic",
         {{"action", "sell"}, {"item", "iron_ore"}, {"quantity", -5}},
         R"({"action":"sell","item":"iron_ore","price":1.0,"quantity":-5.0,"status":"trade_executed","total_revenue":-5.0})",
         "iron_ore",
         {1.0 * (105.0 / 95.0), 95.0, 105.0, 1.0, "stable"}},
    };
    expectReplies("trade", cases);
}

TEST_F(EconomyTrade, NextTradeRunsAtThePriceTheLastOneSet) {
    const json buy = {{"type", "trade"}, {"action", "buy"}, {"item", "circuit"}, {"quantity", 10}};
    economy.process(buy);
    const json second = economy.process(buy);
    EXPECT_EQ(second["price"], 15.0 * (35.0 / 10.0));
    EXPECT_EQ(second["total_cost"], (15.0 * (35.0 / 10.0)) * 10.0);
    EXPECT_EQ(economy.markets["circuit"].supply, 0.0);
    EXPECT_EQ(economy.markets["circuit"].currentPrice, 30.0);
}

TEST_F(EconomyTrade, BadRequestsChangeNothing) {
    const struct {
        const char* label;
        json request;
        const char* error;  // nullptr: a JSON type error is expected
    } cases[] = {
        {"unknown market",
         {{"action", "buy"}, {"item", "gold"}},
         "Market not found for item: gold"},
        {"market checked before action",
         {{"action", "lend"}, {"item", "gold"}},
         "Market not found for item: gold"},
        {"invalid action", {{"action", "lend"}, {"item", "coal"}}, "Invalid trade action: lend"},
        {"missing action", {{"item", "coal"}}, "Invalid trade action: "},
        {"quantity as string", {{"action", "buy"}, {"item", "coal"}, {"quantity", "10"}}, nullptr},
        {"limit as string",
         {{"action", "buy"}, {"item", "coal"}, {"quantity", 1}, {"max_price", "1"}},
         nullptr},
        {"action as number", {{"action", 1}, {"item", "coal"}}, nullptr},
    };
    const auto before = economy.markets;
    for (const auto& c : cases) {
        json request = c.request;
        request["type"] = "trade";
        if (c.error != nullptr) {
            EXPECT_EQ(economy.process(request), (json{{"error", c.error}})) << c.label;
        } else {
            EXPECT_THROW(economy.process(request), json::type_error) << c.label;
        }
        for (const auto& [item, market] : before) {
            expectMarket(economy.markets[item], market, std::string(c.label) + " " + item);
        }
        EXPECT_EQ(economy.markets.size(), before.size()) << c.label;
    }
}

// A NaN passes both price limits and an infinity never leaves a market, so neither may
// come in through a request or out of its arithmetic.
TEST_F(EconomyTrade, NonFiniteNumbersAndResultsAreRefusedAndChangeNothing) {
    const json buy = {{"type", "trade"}, {"action", "buy"}, {"item", "coal"}};
    const json sell = {{"type", "trade"}, {"action", "sell"}, {"item", "coal"}};
    const json update = {{"type", "market_update"}, {"item", "gold"}};
    auto with = [](json request, const json& members) {
        request.update(members);
        return request;
    };
    const struct {
        const char* label;
        std::vector<json> before;
        json request;
        const char* error;
    } cases[] = {
        {"NaN quantity", {}, with(buy, {{"quantity", kNaN}}), "Number not finite: quantity"},
        {"infinite quantity",
         {},
         with(sell, {{"quantity", -kInfinity}}),
         "Number not finite: quantity"},
        {"NaN purchase limit",
         {},
         with(buy, {{"quantity", 1}, {"max_price", kNaN}}),
         "Number not finite: max_price"},
        {"infinite sale limit",
         {},
         with(sell, {{"quantity", 1}, {"min_price", kInfinity}}),
         "Number not finite: min_price"},
        {"NaN supply", {}, with(update, {{"supply", kNaN}}), "Number not finite: supply"},
        {"infinite demand",
         {},
         with(update, {{"supply", 1}, {"demand", kInfinity}}),
         "Number not finite: demand"},
        {"second purchase of 1e308 overflows demand",
         {with(buy, {{"quantity", 1e308}})},
         with(buy, {{"quantity", 1e308}}),
         "Result not finite for item: coal"},
        {"sale revenue overflows",
         {},
         with(sell, {{"item", "circuit"}, {"quantity", 1e308}}),
         "Result not finite for item: circuit"},
        {"update whose price overflows creates no market",
         {},
         with(update, {{"supply", 1e-300}, {"demand", 1e300}}),
         "Result not finite for item: gold"},
    };
    for (const auto& c : cases) {
        EconomyProbe fresh;
        initQuietly(fresh, json());
        for (const json& request : c.before) {
            ASSERT_FALSE(fresh.process(request).contains("error")) << c.label;
        }
        const auto before = fresh.markets;
        EXPECT_EQ(fresh.process(c.request), (json{{"error", c.error}})) << c.label;
        expectTable(fresh, before, c.label);
    }
}

// -------------------------------------------------------------- market updates

TEST_F(EconomyTrade, MarketUpdateSetsNamedSidesAndReprices) {
    const ReplyCase cases[] = {
        {"new market",
         {{"item", "gold"}, {"supply", 10}, {"demand", 30}},
         R"({"demand":30.0,"item":"gold","new_price":3.0,"status":"updated","supply":10.0,"trend":"rising"})",
         "gold",
         {3.0, 10.0, 30.0, 1.0, "rising"}},
        {"only supply given",
         {{"item", "coal"}, {"supply", 50}},
         R"({"demand":100.0,"item":"coal","new_price":1.6,"status":"updated","supply":50.0,"trend":"rising"})",
         "coal",
         {0.8 * (100.0 / 50.0), 50.0, 100.0, 0.8, "rising"}},
        {"null supply sets zero",
         {{"item", "circuit"}, {"supply", nullptr}},
         R"({"demand":25.0,"item":"circuit","new_price":30.0,"status":"updated","supply":0.0,"trend":"rising"})",
         "circuit",
         {30.0, 0.0, 25.0, 15.0, "rising"}},
        {"no item names the empty market",
         json::object(),
         R"({"demand":0.0,"item":"","new_price":2.0,"status":"updated","supply":0.0,"trend":"falling"})",
         "",
         {2.0, 0.0, 0.0, 1.0, "falling"}},
    };
    expectReplies("market_update", cases);
    EXPECT_THROW(
        economy.process(json{{"type", "market_update"}, {"item", "coal"}, {"demand", "x"}}),
        json::type_error);
}

TEST(EconomyMarketUpdate, WrongKindLeavesTheTableUntouched) {
    EconomyProbe probe;
    initQuietly(probe, json());
    const double coalSupply = probe.markets["coal"].supply;
    EXPECT_THROW(probe.process(json{
                     {"type", "market_update"}, {"item", "coal"}, {"supply", 5}, {"demand", "x"}}),
                 json::type_error);
    EXPECT_EQ(probe.markets["coal"].supply, coalSupply) << "supply half-applied";
    EXPECT_THROW(probe.process(json{{"type", "market_update"}, {"item", "gold"}, {"supply", "x"}}),
                 json::type_error);
    EXPECT_EQ(probe.markets.count("gold"), 0u) << "market created by a refused update";
}

// Remote updates may add markets only up to "max_markets": each one lengthens
// every later price reply. Existing markets stay updatable at the limit.
TEST(EconomyMarketUpdate, NewMarketsStopAtTheConfiguredLimit) {
    EconomyProbe probe;
    initQuietly(probe, json{{"max_markets", 7}});
    ASSERT_EQ(probe.markets.size(), 6u);
    const auto update = [&](const std::string& item) {
        return probe.process(json{{"type", "market_update"}, {"item", item}, {"supply", 50}});
    };
    EXPECT_EQ(update("gold")["status"], "updated");
    const json refused = update("silver");
    EXPECT_EQ(refused["error"], "Market limit reached: 7 markets");
    EXPECT_EQ(probe.markets.count("silver"), 0u);
    EXPECT_EQ(update("coal")["status"], "updated") << "existing markets still change";
    EXPECT_EQ(probe.process(json{{"type", "get_prices"}})["market_data"].size(), 7u);

    for (const json& limit : {json(0), json(-1), json(2.5), json("8"), json(nullptr)}) {
        EconomyProbe badLimit;
        EXPECT_THROW(initQuietly(badLimit, json{{"max_markets", limit}}), std::invalid_argument)
            << limit.dump();
        EXPECT_TRUE(badLimit.markets.empty()) << limit.dump();
    }
}

// -------------------------------------------------------------------- commands

TEST(EconomyCommands, RefusedWhileNotInitialized) {
    EconomyProbe probe;
    const auto expectRefused = [&probe](const char* label) {
        try {
            probe.process(json{{"type", "status"}});
            ADD_FAILURE() << label << ": not refused";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Module Economy not initialized") << label;
        }
    };
    expectRefused("before initialize");
    initQuietly(probe, json());
    probe.shutdown();
    expectRefused("after shutdown");
}

// Copying or serialising a value recurses once per level, so too deep a request is refused
// before anything else looks at it, initialized or not.
TEST(EconomyCommands, TooDeeplyNestedRequestsAreRefusedFirst) {
    const auto statusWithMemberOfDepth = [](std::size_t depth) {
        return json{{"type", "status"},
                    {"padding", json::parse(std::string(depth, '[') + std::string(depth, ']'))}};
    };
    const json tooDeep = statusWithMemberOfDepth(tamberline::kMaxJsonDepth);
    const json atTheLimit = statusWithMemberOfDepth(tamberline::kMaxJsonDepth - 1);
    EconomyProbe probe;
    EXPECT_THROW(probe.process(tooDeep), std::invalid_argument) << "before initialize";
    initQuietly(probe, json());
    EXPECT_THROW(probe.process(tooDeep), std::invalid_argument);
    EXPECT_EQ(probe.process(atTheLimit)["module"], "Economy");
}

TEST(EconomyCommands, UnknownTypesAreAnsweredNotThrown) {
    EconomyProbe probe;
    initQuietly(probe, json());
    EXPECT_EQ(probe.process(json{{"type", "dance"}}),
              (json{{"error", "Unknown command type: dance"}}));
    EXPECT_EQ(probe.process(json::object()), (json{{"error", "Unknown command type: "}}));
    EXPECT_EQ(probe.process(json()), (json{{"error", "Unknown command type: "}}));
    EXPECT_THROW(probe.process(json{{"type", 3}}), json::type_error);
}

TEST(EconomyCommands, GetPricesListsEveryMarketWithFloatKinds) {
    EconomyProbe probe;
    initQuietly(probe, json());
    const json prices = probe.process(json{{"type", "get_prices"}});
    EXPECT_EQ(prices["market_data"].size(), 6u);
    EXPECT_EQ(prices["market_data"]["circuit"].dump(),
              R"({"demand":25.0,"price":15.0,"supply":20.0,"trend":"stable"})");
    EXPECT_EQ(prices["inflation_rate"].dump(), "0.02");
    EXPECT_EQ(prices["simulation_tick"].type(), json::value_t::number_integer);

    probe.process(json{{"type", "simulate_tick"}});
    EXPECT_EQ(probe.process(json{{"type", "get_prices"}})["simulation_tick"], 1);

    probe.markets.clear();
    EXPECT_EQ(probe.process(json{{"type", "get_prices"}})["market_data"].dump(), "{}");
}

// ----------------------------------------------------------------------- state

// A module with a history: trades, an update, a new market and ticks.
void playHistory(tamberline::EconomyModule& market) {
    market.process(json{{"type", "trade"}, {"action", "buy"}, {"item", "coal"}, {"quantity", 30}});
    market.process(json{{"type", "market_update"}, {"item", "gold"}, {"supply", 3}, {"demand", 9}});
    for (int tick = 0; tick < 4; ++tick) {
        market.process(json{{"type", "simulate_tick"}});
    }
}

TEST(EconomyState, CarriesEverythingIntoAFreshModule) {
    EconomyProbe original;
    initQuietly(original, json{{"inflation_rate", 0.5}, {"random_seed", 77}});
    playHistory(original);
    const json saved = original.saveState();

    EconomyProbe fresh;
    initQuietly(fresh, json::object());
    fresh.restoreState(json::parse(saved.dump()));
    expectTable(fresh, original.markets, "restored");
    EXPECT_EQ(fresh.inflationRate, 0.5);
    EXPECT_EQ(fresh.simulationTick, 4);
    EXPECT_EQ(fresh.random, original.random);
    EXPECT_EQ(fresh.saveState(), saved);
    for (int tick = 0; tick < 3; ++tick) {
        EXPECT_EQ(fresh.process(json{{"type", "simulate_tick"}}),
                  original.process(json{{"type", "simulate_tick"}}));
    }
    expectTable(fresh, original.markets, "ticks after the restore");
}

TEST(EconomyState, MalformedStatesAreRefusedAndChangeNothing) {
    EconomyProbe source;
    initQuietly(source, json::object());
    playHistory(source);
    const json good = source.saveState();
    const auto edited = [&](const json::json_pointer& at, json value) {
        json state = good;
        state[at] = std::move(value);
        return state;
    };
    json noRandom = good;
    noRandom.erase("random");
    json noMarkets = good;
    noMarkets.erase("markets");
    const struct {
        const char* label;
        json state;
        const char* message;
    } cases[] = {
        {"not an object", json::array(),
         "Economy state: an object with a \"markets\" object is required"},
        {"no markets", noMarkets, "Economy state: an object with a \"markets\" object is required"},
        {"market not an object", edited("/markets/coal"_json_pointer, 3),
         "Economy state: markets.coal must be an object"},
        {"price missing", edited("/markets/coal"_json_pointer, json{{"supply", 1}}),
         "Economy state: markets.coal.price must be a finite number"},
        {"infinite supply", edited("/markets/gold/supply"_json_pointer, 1e308 * 10),
         "Economy state: markets.gold.supply must be a finite number"},
        {"trend not text", edited("/markets/coal/trend"_json_pointer, 1),
         "Economy state: markets.coal.trend must be a string"},
        {"inflation as text", edited("/inflation_rate"_json_pointer, "0.02"),
         "Economy state: inflation_rate must be a finite number"},
        {"tick beyond 32 bits", edited("/simulation_tick"_json_pointer, 2147483648u),
         "Economy state: simulation_tick must be a signed 32-bit integer"},
        {"no generator", noRandom, "Economy state: random is required"},
        {"generator index out of range", edited("/random/next"_json_pointer, 40),
         "Random generator position: \"next\" must be an index from 0 to 30"},
    };
    for (const auto& c : cases) {
        EconomyProbe target;
        initQuietly(target, json{{"inflation_rate", 0.1}});
        const json before = target.saveState();
        try {
            target.restoreState(c.state);
            ADD_FAILURE() << c.label << ": accepted";
        } catch (const std::invalid_argument& error) {
            EXPECT_STREQ(error.what(), c.message) << c.label;
        }
        EXPECT_EQ(target.saveState(), before) << c.label << ": nothing changed";
    }
}

}  // namespace
