// State across a reload with the shipped plugins, each loaded twice as a host's swap
// does (the new copy opened while the old one still runs): the module of the second
// load continues exactly where the first one stopped.
#include <cstdlib>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tamberline/ModulePlugin.h"

#include "TestSupport.h"

namespace {

using nlohmann::json;
using tamberline::HostedModule;
using tamberline::ModulePlugin;

std::unique_ptr<HostedModule> started(const char* plugin, const json& config) {
    std::unique_ptr<HostedModule> module = ModulePlugin::load(plugin)->create();
    module->initialize(config);
    return module;
}

void trade(HostedModule& market) {
    market.process(
        json{{"type", "trade"}, {"action", "buy"}, {"item", "circuit"}, {"quantity", 12}});
    market.process(json{{"type", "market_update"}, {"item", "coal"}, {"supply", 40}});
}

void ticks(HostedModule& market, int count) {
    for (int tick = 0; tick < count; ++tick) {
        market.process(json{{"type", "simulate_tick"}});
    }
}

// Ticks before and after a reload give the prices of a run without one, whatever
// else in the process draws from or reseeds the C library's generator meanwhile.
TEST(StateCarry, MarketPricesAfterAReloadEqualARunWithoutOne) {
    tamberline::testing::OutputCapture quiet;
    const json config = json{{"inflation_rate", 0.3}};
    const auto steady = started(ECONOMY_PLUGIN, config);
    trade(*steady);
    ticks(*steady, 7);
    const json expected = steady->process(json{{"type", "get_prices"}});

    auto before = started(ECONOMY_PLUGIN, config);
    trade(*before);
    ticks(*before, 3);
    const json state = before->saveState();
    std::srand(987);
    std::rand();
    const auto after = started(ECONOMY_PLUGIN, config);
    after->restoreState(state);
    before.reset();
    ticks(*after, 4);
    EXPECT_EQ(after->process(json{{"type", "get_prices"}}), expected);
    EXPECT_EQ(expected["simulation_tick"], 7);
}

// The map's state is its configuration, with which the swap initializes the new
// instance anyway: every chunk is a pure function of it and the chunk's coordinates,
// so the new instance generates what it is asked for again and answers exactly as the
// old one; only its cache starts empty.
TEST(StateCarry, MapRepliesAfterAReloadEqualARunWithoutOne) {
    tamberline::testing::OutputCapture quiet;
    const json config = json{{"world_seed", 42}, {"generation", {{"coal_probability", 0.3}}}};
    const json info = json{{"type", "get_world_info"}};
    auto before = started(GLOBALMAP_PLUGIN, config);
    const json chunk = json{{"type", "get_chunk"}, {"chunk_x", -2}, {"chunk_y", 5}};
    const json expectedChunk = before->process(chunk);
    json expectedInfo = before->process(info);
    const json state = before->saveState();

    const auto after = started(GLOBALMAP_PLUGIN, config);
    after->restoreState(state);
    before.reset();
    EXPECT_EQ(after->saveState(), state);
    EXPECT_EQ(after->process(json{{"type", "get_world_info"}})["world_info"]["chunks_loaded"], 0);
    EXPECT_EQ(after->process(chunk), expectedChunk);
    expectedInfo["world_info"].erase("chunks_loaded");
    json afterInfo = after->process(info);
    afterInfo["world_info"].erase("chunks_loaded");
    EXPECT_EQ(afterInfo, expectedInfo);
}

}  // namespace
