// One program holding modules of both module-base revisions: the headers compile
// together, each module keeps its own base class, and both answer as they do alone.
#include <type_traits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tamberline/EconomyModule.h"
#include "tamberline/GlobalMapModule.h"

namespace {

using nlohmann::json;

static_assert(!std::is_same_v<tamberline::state_revision::ModuleBase,
                              tamberline::metadata_revision::ModuleBase>);
static_assert(std::is_base_of_v<tamberline::state_revision::IModule, tamberline::GlobalMapModule>);
static_assert(std::is_base_of_v<tamberline::metadata_revision::IModule, tamberline::EconomyModule>);

TEST(BothModuleFamilies, AnswerSideBySideInOneProgram) {
    tamberline::GlobalMapModule map;
    tamberline::EconomyModule market;
    map.initialize(json::object());
    market.initialize(json::object());

    EXPECT_EQ(market.process(json{{"type", "status"}})["markets_count"], 6)
        << "the market binds to its own base and loads its markets";
    EXPECT_EQ(market.getMetadata()["initialized"], true);

    const json tile = map.process(json{{"type", "get_tile"}, {"tile_x", 32}, {"tile_y", 32}});
    EXPECT_EQ(tile["status"], "success");
    EXPECT_EQ(map.getState()["initialized"], true);
}

}  // namespace
