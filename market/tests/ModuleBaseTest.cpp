#include "tamberline/market/ModuleBase.h"

#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tamberline/JsonDepth.h"

namespace {

using nlohmann::json;

// Records what the base class hands to its hooks; the counters live outside the
// module so that they can still be read after it is destroyed.
struct HookLog {
    std::vector<json> initConfigs;
    int shutdowns = 0;
};

class ProbeModule : public tamberline::ModuleBase {
  public:
    explicit ProbeModule(HookLog& log, bool failInit = false)
        : ModuleBase("probe"), log(log), failInit(failInit) {}

    json process(const json&) override { return json::object(); }
    const json& storedConfig() const { return config; }

  protected:
    void onInitialize(const json& newConfig) override {
        log.initConfigs.push_back(newConfig);
        if (failInit) {
            throw std::runtime_error("hook failed");
        }
    }
    void onShutdown() override { ++log.shutdowns; }

  private:
    HookLog& log;
    bool failInit;
};

TEST(ModuleBaseMetadata, ReportsFixedShapeThroughTheLifecycle) {
    HookLog log;
    ProbeModule module(log);
    EXPECT_EQ(module.getName(), "probe");
    EXPECT_EQ(module.getMetadata().dump(),
              R"({"initialized":false,"name":"probe","type":"game_module","version":"1.0.0"})");
    module.initialize(json{{"a", 1}});
    EXPECT_EQ(module.getMetadata()["initialized"], true);
    module.shutdown();
    EXPECT_EQ(module.getMetadata()["initialized"], false);
}

TEST(ModuleBaseLifecycle, InitializeStoresConfigAndShutdownKeepsIt) {
    HookLog log;
    {
        ProbeModule module(log);
        module.initialize(json{{"first", 1}});
        module.initialize(json{{"second", 2}});
        ASSERT_EQ(log.initConfigs.size(), 2u);
        EXPECT_EQ(log.initConfigs[1], (json{{"second", 2}}));
        EXPECT_EQ(module.storedConfig(), (json{{"second", 2}}));

        module.shutdown();
        EXPECT_EQ(log.shutdowns, 1);
        EXPECT_EQ(module.storedConfig(), (json{{"second", 2}})) << "shutdown keeps the config";
    }
    EXPECT_EQ(log.shutdowns, 1) << "destruction runs no hook";
}

TEST(ModuleBaseLifecycle, FailingHookLeavesConfigAndFlagSet) {
    HookLog log;
    ProbeModule module(log, true);
    EXPECT_THROW(module.initialize(json{{"x", 1}}), std::runtime_error);
    EXPECT_EQ(module.storedConfig(), (json{{"x", 1}}));
    EXPECT_EQ(module.getMetadata()["initialized"], true);
}

// Copying a configuration recurses per level, so its depth is checked before it is stored.
TEST(ModuleBaseLifecycle, TooDeeplyNestedConfigurationIsRefusedBeforeItIsStored) {
    const auto nestedArrays = [](std::size_t depth) {
        return json::parse(std::string(depth, '[') + std::string(depth, ']'));
    };
    HookLog log;
    ProbeModule module(log);
    for (std::size_t depth : {tamberline::kMaxJsonDepth + 1, std::size_t{100000}}) {
        EXPECT_THROW(module.initialize(nestedArrays(depth)), std::invalid_argument) << depth;
    }
    EXPECT_TRUE(log.initConfigs.empty());
    EXPECT_TRUE(module.storedConfig().is_null()) << "nothing stored";
    EXPECT_EQ(module.getMetadata()["initialized"], false);
    module.initialize(nestedArrays(tamberline::kMaxJsonDepth));
    EXPECT_EQ(log.initConfigs.size(), 1u) << "the limit itself is accepted";
}

// Expected outcome of one getField read: a value, or the text of type error 302.
struct DoubleCase {
    const char* label;
    json source;
    double expected;
    const char* error;
};

TEST(ModuleBaseGetField, DoubleReadsNumbersAndFallsBackToDefault) {
    const std::vector<DoubleCase> cases = {
        {"null source", json(), 0.0, nullptr},
        {"array source", json::array({1, 2}), 0.0, nullptr},
        {"missing key", json{{"other", 3}}, 0.0, nullptr},
        {"null value", json{{"quantity", nullptr}}, 0.0, nullptr},
        {"signed integer", json{{"quantity", -5}}, -5.0, nullptr},
        {"unsigned integer", json{{"quantity", 5u}}, 5.0, nullptr},
        {"float", json{{"quantity", 2.5}}, 2.5, nullptr},
        {"digit as string", json{{"quantity", "5"}}, 0.0, "type must be number, but is string"},
        {"boolean", json{{"quantity", true}}, 0.0, "type must be number, but is boolean"},
        {"object", json{{"quantity", json::object()}}, 0.0, "type must be number, but is object"},
    };
    HookLog log;
    const ProbeModule module(log);
    for (const auto& c : cases) {
        if (c.error == nullptr) {
            EXPECT_EQ(module.getField<double>(c.source, "quantity", 0.0), c.expected) << c.label;
            continue;
        }
        try {
            module.getField<double>(c.source, "quantity", 0.0);
            ADD_FAILURE() << c.label << ": no error";
        } catch (const json::type_error& e) {
            EXPECT_EQ(e.id, 302) << c.label;
            EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << c.label;
        }
    }
}

TEST(ModuleBaseGetField, StringReadsStringsOnly) {
    HookLog log;
    const ProbeModule module(log);
    EXPECT_EQ(module.getField<std::string>(json::object(), "type", ""), "") << "missing key";
    EXPECT_EQ(module.getField<std::string>(json{{"type", nullptr}}, "type", "dflt"), "dflt")
        << "null value";
    EXPECT_EQ(module.getField<std::string>(json{{"type", "trade"}}, "type", ""), "trade");
    const struct {
        const char* label;
        json value;
        const char* kind;
    } wrongKinds[] = {
        {"number", 7, "number"}, {"boolean", false, "boolean"}, {"array", json::array(), "array"}};
    for (const auto& c : wrongKinds) {
        try {
            module.getField<std::string>(json{{"type", c.value}}, "type", "");
            ADD_FAILURE() << c.label << ": no error";
        } catch (const json::type_error& e) {
            EXPECT_EQ(e.id, 302) << c.label;
            EXPECT_NE(
                std::string(e.what()).find(std::string("type must be string, but is ") + c.kind),
                std::string::npos)
                << c.label;
        }
    }
}

}  // namespace
