// One face over both module revisions: calls pass through, and the state calls map
// onto getState/setState or IStatefulModule, or refuse when a module offers none.
#include "tamberline/HostedModule.h"

#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tamberline/EconomyModule.h"
#include "tamberline/GlobalMapModule.h"
#include "tamberline/ModuleAbi.h"
#include "tamberline/market/ModuleBase.h"
#include "tamberline/terrain/ModuleBase.h"

#include "TestSupport.h"

namespace {

using nlohmann::json;
using tamberline::HostedModule;

// A module of the metadata revision that offers no state.
class Stateless : public tamberline::metadata_revision::ModuleBase {
  public:
    Stateless() : ModuleBase("Stateless") {}
    json process(const json& request) override {
        // A request without "type" falls back to the empty text and is echoed; a request that is
        // not a JSON object makes value() itself throw.
        if (request.value("type", "") == "fail") {
            throw std::runtime_error("asked to fail");
        }
        return json{{"echo", request}};
    }
};

// A module of the state revision beside Stateless: with both bases in one file each
// is named by its revision, as tamberline::ModuleBase alone would name either.
class Echo : public tamberline::state_revision::ModuleBase {
  public:
    Echo() : ModuleBase("Echo") {}
    json onProcess(const json& request) override { return json{{"echo", request}}; }
};

TEST(HostedModule, BothModuleBasesServeSideBySideInOneFile) {
    static_assert(!std::is_same_v<tamberline::state_revision::ModuleBase,
                                  tamberline::metadata_revision::ModuleBase>);
    Echo echo;
    try {
        echo.process(json::object());
        ADD_FAILURE() << "served before initialize";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Module Echo not initialized");
    }
    echo.initialize(json{{"k", 1}});
    EXPECT_EQ(echo.process(json{{"type", "x"}}), (json{{"echo", {{"type", "x"}}}}));
    EXPECT_EQ(echo.getState(),
              (json{{"config", {{"k", 1}}}, {"initialized", true}, {"module_name", "Echo"}}));

    Stateless plain;
    plain.initialize(json{{"k", 2}});
    EXPECT_EQ(plain.getMetadata(), (json{{"initialized", true},
                                         {"name", "Stateless"},
                                         {"type", "game_module"},
                                         {"version", "1.0.0"}}));
}

TEST(HostedModule, StateRevisionCarriesItsStateThroughGetAndSetState) {
    tamberline::testing::OutputCapture quiet;
    const auto map = HostedModule::wrap(std::make_unique<tamberline::GlobalMapModule>());
    EXPECT_EQ(map->name(), "GlobalMapModule");
    EXPECT_EQ(map->revision(), TAMBERLINE_STATE_REVISION);
    EXPECT_TRUE(map->hasState());
    map->initialize(json{{"world_seed", 3}});
    // Serving a tile before saving shows that such work leaves no trace in the state: the
    // comparison below finds only configuration, flag and name.
    map->process(json{{"type", "get_tile"}, {"tile_x", 1}, {"tile_y", 1}});
    const json state = map->saveState();
    // The whole object is compared, so an extra key fails too. The outer parentheses keep the
    // macro from splitting the braced list at its commas.
    EXPECT_EQ(state, (json{{"config", {{"world_seed", 3}}},
                           {"initialized", true},
                           {"module_name", "GlobalMapModule"}}));

    // The second instance gets the same configuration first, then the state, and must save exactly
    // what it was given.
    const auto fresh = HostedModule::wrap(std::make_unique<tamberline::GlobalMapModule>());
    fresh->initialize(json{{"world_seed", 3}});
    fresh->restoreState(state);
    EXPECT_EQ(fresh->saveState(), state);
}

TEST(HostedModule, MetadataRevisionStateIsTheOptionalExtension) {
    tamberline::testing::OutputCapture quiet;
    const auto market = HostedModule::wrap(std::make_unique<tamberline::EconomyModule>());
    EXPECT_EQ(market->revision(), TAMBERLINE_METADATA_REVISION);
    EXPECT_TRUE(market->hasState()) << "the market implements IStatefulModule";
    market->initialize(json::object());
    // No tick has been processed since initialize, so the counter is still 0.
    EXPECT_EQ(market->saveState()["simulation_tick"], 0);

    const auto plain = HostedModule::wrap(std::make_unique<Stateless>());
    EXPECT_FALSE(plain->hasState());
    EXPECT_THROW(plain->saveState(), std::logic_error);
    // A try block instead of EXPECT_THROW, because the exact text matters: it must name the module
    // that refused.
    try {
        plain->restoreState(json::object());
        ADD_FAILURE() << "restored";
    } catch (const std::logic_error& error) {
        EXPECT_STREQ(error.what(), "Module Stateless offers no state to carry across a reload");
    }
    // Both refusals above must leave the wrapper usable for ordinary calls.
    plain->initialize(json::object());
    EXPECT_EQ(plain->process(json{{"type", "x"}}), (json{{"echo", {{"type", "x"}}}}));
    // std::runtime_error and std::logic_error are unrelated types, so a refusal by the wrapper
    // could not pass for the module's own exception.
    EXPECT_THROW(plain->process(json{{"type", "fail"}}), std::runtime_error) << "passed through";
    plain->shutdown();
    EXPECT_EQ(plain->name(), "Stateless");
}

TEST(HostedModule, NullModulesAreRefused) {
    // The empty pointers are typed, one for each revision's interface, so both kinds of wrapping
    // are tested.
    EXPECT_THROW(HostedModule::wrap(std::unique_ptr<tamberline::state_revision::IModule>()),
                 std::invalid_argument);
    EXPECT_THROW(HostedModule::wrap(std::unique_ptr<tamberline::metadata_revision::IModule>()),
                 std::invalid_argument);
}

}  // namespace
