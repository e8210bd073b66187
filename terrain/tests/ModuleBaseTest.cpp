/*
 * Exercises the lifecycle and state handling that modules inherit from ModuleBase, through a small
 * probe that counts its hook calls and through the real map module. The lifecycle tests drive
 * initialize, process and shutdown and check which hooks run and when requests are refused. The
 * state tests pass snapshots through getState and setState and check what is stored, what is
 * ignored and what throws. A module answers requests only while its initialized flag is set, and
 * that flag can come from initialize or from a restored state.
 */
#include "tamberline/terrain/ModuleBase.h"

#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "TestSupport.h"

#include "tamberline/GlobalMapModule.h"
#include "tamberline/JsonDepth.h"

namespace tamberline {
namespace {

using json = nlohmann::json;

// Counts hook calls; the counters live outside so destruction can be observed.
struct HookCounts {
    int initialize = 0;
    int shutdown = 0;
    int process = 0;
};

// Echoes requests back and can be told to fail its initialize hook. It holds the counters by
// reference, so they must be declared before the module and outlive it.
class ProbeModule : public ModuleBase {
  public:
    explicit ProbeModule(HookCounts& counts, bool failInitialize = false)
        : ModuleBase("Probe"), counts(counts), failInitialize(failInitialize) {}

    void onInitialize(const json&) override {
        // Counted before the throw, so a failing hook still registers as having run.
        ++counts.initialize;
        if (failInitialize) {
            throw std::logic_error("hook failed");
        }
    }
    void onShutdown() override { ++counts.shutdown; }
    json onProcess(const json& request) override {
        ++counts.process;
        return request;
    }

  private:
    HookCounts& counts;
    bool failInitialize;
};

// Silences the map module's console lines for the duration of a test.
using QuietCout = testing::OutputCapture;

// Passes only if process throws std::runtime_error with this exact text. An exception of an
// unrelated type leaves the function and fails the calling test.
void expectNotInitialized(IModule& module, const std::string& label) {
    try {
        module.process(json{{"type", "get_world_info"}});
        ADD_FAILURE() << label << ": request accepted";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Module GlobalMapModule not initialized") << label;
    }
}

TEST(ModuleBaseLifecycle, RefusesRequestsOutsideInitializedState) {
    QuietCout quiet;
    GlobalMapModule module;
    expectNotInitialized(module, "fresh");
    module.initialize(json::object());
    EXPECT_EQ(module.process(json{{"type", "get_world_info"}}).at("status"), "success");
    module.shutdown();
    expectNotInitialized(module, "after shutdown");
}

// Builds brackets nested to the given depth, so 2 gives "[[]]".
std::string nestedArraysText(std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

// Copying a value recurses per level, so the depth is checked before anything is
// stored. The values are parsed from text: building them in code would copy them.
TEST(ModuleBaseLifecycle, TooDeeplyNestedConfigurationsAndStatesAreRefusedFirst) {
    HookCounts counts;
    ProbeModule module(counts);
    // One level past the limit checks the boundary; 100000 checks that extreme depth is refused
    // with an exception too.
    for (std::size_t depth : {kMaxJsonDepth + 1, std::size_t{100000}}) {
        const std::string deep = nestedArraysText(depth);
        EXPECT_THROW(module.initialize(json::parse(deep)), std::invalid_argument) << depth;
        // The flag comes before the deep config in this state, yet the module must remain
        // uninitialized, as the snapshot below confirms.
        EXPECT_THROW(module.setState(json::parse(R"({"initialized":true,"config":)" + deep + "}")),
                     std::invalid_argument)
            << depth;
    }
    EXPECT_EQ(counts.initialize, 0);
    // The extra parentheses keep the preprocessor from splitting the braced value at its commas.
    EXPECT_EQ(module.getState(),
              (json{{"module_name", "Probe"}, {"initialized", false}, {"config", nullptr}}))
        << "nothing stored";
    module.initialize(json::parse(nestedArraysText(kMaxJsonDepth)));
    EXPECT_EQ(counts.initialize, 1) << "the limit itself is accepted";
}

TEST(ModuleBaseLifecycle, HooksRunOnlyWhereTheLifecycleSays) {
    // The inner scope destroys the module while the counters are still alive to be read.
    HookCounts counts;
    {
        ProbeModule module(counts);
        EXPECT_THROW(module.process(json::object()), std::runtime_error);
        EXPECT_EQ(counts.process, 0) << "refused request reached the hook";
        module.initialize(json{{"a", 1}});
        // A second initialize needs no shutdown in between, and its config replaces the first, so
        // {"a": 2} is what remains later.
        module.initialize(json{{"a", 2}});
        EXPECT_EQ(counts.initialize, 2) << "re-initialisation re-runs the hook";
        EXPECT_EQ(module.process(json{{"echo", true}}), (json{{"echo", true}}));
        module.shutdown();
        EXPECT_EQ(counts.shutdown, 1);
        EXPECT_EQ(module.getState().at("config"), (json{{"a", 2}})) << "shutdown keeps config";
        // Leaves the module initialized when it is destroyed; otherwise the unchanged shutdown
        // count would say nothing about destruction in that state.
        module.initialize(json::object());
    }
    EXPECT_EQ(counts.shutdown, 1) << "destruction must not run onShutdown";
}

// The flag and config are stored before the hook runs and are not rolled back when it throws, so
// the module accepts requests afterwards. Callers cannot take an exception from initialize to mean
// that the module is still uninitialized.
TEST(ModuleBaseLifecycle, FailingInitializeHookLeavesModuleInitialized) {
    HookCounts counts;
    ProbeModule module(counts, /*failInitialize=*/true);
    EXPECT_THROW(module.initialize(json{{"k", "v"}}), std::logic_error);
    const json state = module.getState();
    EXPECT_EQ(state.at("initialized"), true);
    EXPECT_EQ(state.at("config"), (json{{"k", "v"}}));
    EXPECT_NO_THROW(module.process(json::object()));
}

TEST(ModuleBaseState, SnapshotReflectsLifecycle) {
    QuietCout quiet;
    GlobalMapModule module;
    // Keys come out in alphabetical order because nlohmann::json sorts object members, which makes
    // comparing exact text reliable. No cached_chunks member appears, as no tile has been
    // requested.
    EXPECT_EQ(module.getState().dump(),
              R"({"config":null,"initialized":false,"module_name":"GlobalMapModule"})");
    module.initialize(json{{"world_seed", 42}});
    EXPECT_EQ(module.getState().dump(),
              R"({"config":{"world_seed":42},"initialized":true,"module_name":"GlobalMapModule"})");
    module.setState(module.getState());
    EXPECT_EQ(module.getState().dump(),
              R"({"config":{"world_seed":42},"initialized":true,"module_name":"GlobalMapModule"})")
        << "round trip";
}

TEST(ModuleBaseState, NonObjectStatesAreIgnored) {
    HookCounts counts;
    ProbeModule module(counts);
    const json before = module.getState();
    // Covers an array, a string, a number and null; each must leave the module as it was without
    // throwing.
    for (const json& state : {json::array({1, 2}), json("text"), json(7), json(nullptr)}) {
        EXPECT_NO_THROW(module.setState(state)) << state.dump();
        EXPECT_EQ(module.getState(), before) << state.dump();
    }
}

TEST(ModuleBaseState, RestoringInitializedSkipsTheHook) {
    HookCounts counts;
    ProbeModule module(counts);
    // Restoring the flag is enough for requests to be accepted, even though onInitialize never
    // ran. A derived module therefore cannot rely on that hook having prepared its data.
    module.setState(json{{"initialized", true}});
    EXPECT_NO_THROW(module.process(json::object()));
    EXPECT_EQ(counts.initialize, 0);
    // Clearing the flag this way closes the module to requests without calling onShutdown.
    module.setState(json{{"initialized", false}});
    EXPECT_EQ(counts.shutdown, 0);
    EXPECT_THROW(module.process(json::object()), std::runtime_error);
}

// Members are applied in the order name, flag, config, and the first one of the wrong type stops
// the rest. Earlier members keep their new values: in the first case the name is already "Renamed"
// when the string "yes" is refused as a flag. In the second, the bad name stops the restore before
// config 1 is stored.
TEST(ModuleBaseState, WrongKindsRaiseTypeErrorAfterEarlierMembers) {
    struct Case {
        const char* label;
        json state;
        const char* message;
        const char* nameAfter;
    };
    const Case cases[] = {
        {"name applied, flag refused",
         {{"module_name", "Renamed"}, {"initialized", "yes"}},
         "[json.exception.type_error.302] type must be boolean, but is string",
         "Renamed"},
        {"name refused",
         {{"module_name", 5}, {"config", 1}},
         "[json.exception.type_error.302] type must be string, but is number",
         "Probe"},
        {"null name refused",
         {{"module_name", nullptr}},
         "[json.exception.type_error.302] type must be string, but is null",
         "Probe"},
    };
    for (const Case& c : cases) {
        // A new module for each case keeps the rename in the first from affecting the names
        // expected later.
        HookCounts counts;
        ProbeModule module(counts);
        try {
            module.setState(c.state);
            ADD_FAILURE() << c.label << ": no error";
        } catch (const json::type_error& error) {
            // In nlohmann::json, id 302 is the error for converting a value to an incompatible
            // type.
            EXPECT_EQ(error.id, 302) << c.label;
            EXPECT_STREQ(error.what(), c.message) << c.label;
        }
        const json state = module.getState();
        EXPECT_EQ(state.at("module_name"), c.nameAfter) << c.label;
        EXPECT_EQ(state.at("initialized"), false) << c.label;
        EXPECT_TRUE(state.at("config").is_null()) << c.label;
    }
}

}  // namespace
}  // namespace tamberline
