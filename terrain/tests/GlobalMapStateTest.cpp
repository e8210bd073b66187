// The map's state across instances: what getState gives a fresh module lets it answer
// as the old one would, cache and eviction order included.
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "tamberline/GlobalMapModule.h"

#include "TestSupport.h"

namespace {

using json = nlohmann::json;
using tamberline::GlobalMapModule;

json ask(GlobalMapModule& module, const json& request) {
    return module.process(request);
}

json tile(int32_t x, int32_t y) {
    return json{{"type", "get_tile"}, {"tile_x", x}, {"tile_y", y}};
}

const json kWorldInfo = json{{"type", "get_world_info"}};

TEST(GlobalMapState, FreshModuleContinuesWithTheSameCacheAndReplies) {
    tamberline::testing::OutputCapture quiet;
    const json config = GlobalMapModule::scenarioConfig();
    GlobalMapModule original;
    original.initialize(config);
    // With 64-tile chunks these tiles fall in chunks (0,0), (1,0), (-1,-4) and (0,0) again.
    // Negative coordinates round down, so -200 lands in row -4. The last request touches (0,0) a
    // second time, which moves it to the recent end.
    for (const auto& [x, y] : {std::pair{0, 0}, {70, 5}, {-1, -200}, {3, 3}}) {
        ask(original, tile(x, y));
    }
    // Going through text shows that the state survives serialisation, not just an in-memory copy.
    const json saved = json::parse(original.getState().dump());
    EXPECT_EQ(saved.at("cached_chunks"), json::parse("[[1,0],[-1,-4],[0,0]]"))
        << "least recently used first";

    GlobalMapModule fresh;
    fresh.initialize(config);
    fresh.setState(saved);
    EXPECT_EQ(fresh.getState(), original.getState());
    EXPECT_EQ(ask(fresh, kWorldInfo), ask(original, kWorldInfo));
    EXPECT_EQ(ask(fresh, tile(-1, -200)), ask(original, tile(-1, -200)));
    // Tile (70,5) sits at local position [6][5] of chunk (1,0), since 70 - 64 = 6. The fresh
    // module was never asked for it, so the chunk must come from the restored state.
    EXPECT_EQ(fresh.getLoadedChunks().at({1, 0}).tiles[6][5].feature,
              original.getLoadedChunks().at({1, 0}).tiles[6][5].feature);
}

TEST(GlobalMapState, BoundedCacheRestoresTheMostRecentChunksOnly) {
    tamberline::testing::OutputCapture quiet;
    const json bounded = json{{"max_cached_chunks", 2}};
    GlobalMapModule fresh;
    fresh.initialize(bounded);
    json state = fresh.getState();
    // Four entries exceed the limit of 2, so the two at the front, the least recently used, are
    // dropped.
    state["cached_chunks"] = json::parse("[[5,5],[1,1],[2,2],[3,3]]");
    fresh.setState(state);
    EXPECT_EQ(fresh.getState().at("cached_chunks"), json::parse("[[2,2],[3,3]]"));
    // Tile x = 256 opens chunk (4,0), which pushes out (2,2).
    ask(fresh, tile(64 * 4, 0));
    EXPECT_EQ(fresh.getState().at("cached_chunks"), json::parse("[[3,3],[4,0]]"))
        << "the least recently used of the restored chunks goes first";
}

TEST(GlobalMapState, MalformedCacheIsRefusedBeforeAnythingChanges) {
    tamberline::testing::OutputCapture quiet;
    GlobalMapModule module;
    module.initialize(json{{"world_seed", 7}});
    ask(module, tile(0, 0));
    const json before = module.getState();
    // In turn: not an array, too short, too long, fractional, one past the int32 maximum, a string
    // coordinate, and a valid entry followed by a bad one.
    for (const char* cached : {R"("0,0")", "[[1]]", "[[1,2,3]]", "[[1,2.5]]", "[[2147483648,0]]",
                               R"([["1",2]])", "[[0,0],{}]"}) {
        json state = before;
        // The config differs too, so a partly applied state would show in the comparison below.
        state["config"] = json{{"other", true}};
        state["cached_chunks"] = json::parse(cached);
        EXPECT_THROW(module.setState(state), std::invalid_argument) << cached;
        EXPECT_EQ(module.getState(), before) << cached;
    }
}

}  // namespace
