// The host against fixture modules that record which entry points it called and when the
// loader really removed them.
#include "tamberline/ClientUIDynamicModule.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "ReloadTestSupport.h"

namespace {

using reloadtest::OutputCapture;
using reloadtest::reloadOpening;
using reloadtest::reloadOutput;
using reloadtest::startsWith;
using Events = std::vector<std::string>;

const std::string kRecordingModule = RELOAD_FIXTURE_RECORDING;

// Leaves an error pending in the loader, as earlier unrelated loader use would.
void leaveStaleLoaderError() {
    dlopen("/nonexistent/stale-loader-error.so", RTLD_LAZY);
}

class ReloadHost : public ::testing::Test {
  protected:
    reloadtest::ScratchDir scratch;
    reloadtest::EventLog events{scratch.path() / "events.log"};
    std::string absentModule = (scratch.path() / "absent.so").string();
};

TEST_F(ReloadHost, RefusedLoadsLeaveTheHostEmpty) {
    struct Case {
        const char* label;
        std::string path;
        std::string errorPrefix;
        std::string errorDetail;
        Events events;
    };
    const std::vector<Case> cases = {
        {"file does not exist", absentModule, "❌ Cannot load ClientUI module: ", "absent.so", {}},
        {"create_module missing",
         RELOAD_FIXTURE_NO_CREATE,
         "❌ Cannot find required functions: ",
         "create_module",
         {"unloaded"}},
        {"get_module_version missing",
         RELOAD_FIXTURE_NO_VERSION,
         "❌ Cannot find required functions: ",
         "get_module_version",
         {"unloaded"}},
        {"create_module returns null",
         RELOAD_FIXTURE_NULL_CREATE,
         "❌ Failed to create ClientUI module",
         "",
         {"create", "unloaded"}},
    };
    for (const Case& c : cases) {
        ClientUIDynamicModule host;
        leaveStaleLoaderError();
        OutputCapture output;

        EXPECT_FALSE(host.load(c.path)) << c.label;

        const std::string err = output.err();
        EXPECT_TRUE(startsWith(err, c.errorPrefix)) << c.label << ": " << err;
        EXPECT_NE(err.find(c.errorDetail), std::string::npos) << c.label << ": " << err;
        EXPECT_EQ(err.find("stale-loader-error"), std::string::npos) << c.label << ": " << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << c.label << ": " << err;
        EXPECT_EQ(output.out(), "") << c.label;
        EXPECT_STREQ(host.getType(), "unknown") << c.label;
        EXPECT_STREQ(host.getVersion(), "unknown") << c.label;
        EXPECT_FALSE(reloadtest::isResident(c.path)) << c.label;
        EXPECT_EQ(events.take(), c.events) << c.label;
    }
}

TEST_F(ReloadHost, LoadReportsTheModuleTexts) {
    ClientUIDynamicModule host;
    OutputCapture output;

    ASSERT_TRUE(host.load(kRecordingModule));

    EXPECT_EQ(output.out(), "✅ ClientUI module loaded: RecordingUI v2.3.4\n");
    EXPECT_EQ(output.err(), "");
    EXPECT_STREQ(host.getType(), "RecordingUI");
    EXPECT_STREQ(host.getVersion(), "2.3.4");
    EXPECT_EQ(events.take(), Events{"create"});
}

TEST_F(ReloadHost, UnloadDestroysTheModuleBeforeClosingAndOnlyOnce) {
    {
        ClientUIDynamicModule host;
        OutputCapture output;
        ASSERT_TRUE(host.load(kRecordingModule));

        host.unload();
        EXPECT_EQ(events.take(), (Events{"create", "destroy", "unloaded"})) << "first unload";
        EXPECT_STREQ(host.getType(), "unknown");
        EXPECT_FALSE(reloadtest::isResident(kRecordingModule));

        host.unload();
        EXPECT_EQ(events.take(), Events{}) << "second unload";
    }
    EXPECT_EQ(events.take(), Events{}) << "destroying the emptied host";
}

TEST_F(ReloadHost, DestroyingALoadedHostReleasesItsModule) {
    {
        ClientUIDynamicModule host;
        OutputCapture output;
        ASSERT_TRUE(host.load(kRecordingModule));
        events.take();
    }
    EXPECT_EQ(events.take(), (Events{"destroy", "unloaded"}));
    EXPECT_FALSE(reloadtest::isResident(kRecordingModule));
}

TEST_F(ReloadHost, LoadingOverALoadedModuleReleasesTheOldOneFirst) {
    ClientUIDynamicModule host;
    OutputCapture output;
    ASSERT_TRUE(host.load(kRecordingModule));
    ASSERT_TRUE(host.load(kRecordingModule));

    EXPECT_EQ(events.take(), (Events{"create", "destroy", "unloaded", "create"}));
    host.unload();
    EXPECT_EQ(events.take(), (Events{"destroy", "unloaded"}))
        << "nothing of the first load is left";
}

TEST_F(ReloadHost, HotReloadWithNothingLoadedOnlySaysSo) {
    ClientUIDynamicModule host;
    OutputCapture output;

    EXPECT_FALSE(host.hotReload(kRecordingModule));

    EXPECT_EQ(output.out(), "❌ No ClientUI module to reload\n");
    EXPECT_EQ(output.err(), "");
    EXPECT_EQ(events.take(), Events{});
}

TEST_F(ReloadHost, HotReloadSwapsInAFreshModule) {
    ClientUIDynamicModule host;
    OutputCapture output;
    ASSERT_TRUE(host.load(kRecordingModule));
    const std::string loadLine = output.out();
    events.take();

    EXPECT_TRUE(host.hotReload(kRecordingModule));

    EXPECT_EQ(output.out(), loadLine + reloadOutput("RecordingUI", "2.3.4"));
    EXPECT_EQ(output.err(), "");
    EXPECT_EQ(events.take(), (Events{"destroy", "unloaded", "create"}));
}

TEST_F(ReloadHost, HotReloadWhoseLoadFailsLeavesTheHostEmpty) {
    ClientUIDynamicModule host;
    OutputCapture output;
    ASSERT_TRUE(host.load(kRecordingModule));
    const std::string loadLine = output.out();
    events.take();

    EXPECT_FALSE(host.hotReload(absentModule));

    EXPECT_EQ(output.out(),
              loadLine + reloadOpening("RecordingUI") + "❌ ClientUI hot-reload failed!\n");
    EXPECT_TRUE(startsWith(output.err(), "❌ Cannot load ClientUI module: ")) << output.err();
    EXPECT_EQ(events.take(), (Events{"destroy", "unloaded"}));
    EXPECT_STREQ(host.getType(), "unknown");
    EXPECT_FALSE(host.hotReload(kRecordingModule)) << "nothing is left to reload";
}

// Modules that break the text contract must neither put the output stream in a failed state
// nor make a reload throw.
TEST_F(ReloadHost, MalformedTextsFromAModuleStillReload) {
    struct Case {
        const char* label;
        std::string path;
        std::string expected;
    };
    const std::string replaced = "Bad\xEF\xBF\xBDUI";  // U+FFFD stands in for the bad byte
    const std::string raw = "Bad\xFFUI";
    const std::vector<Case> cases = {
        {"null texts", RELOAD_FIXTURE_NULL_TEXTS,
         "✅ ClientUI module loaded: unknown vunknown\n" + reloadOutput("unknown", "unknown")},
        {"type text not UTF-8", RELOAD_FIXTURE_INVALID_UTF8,
         "✅ ClientUI module loaded: " + raw + " v2.3.4\n" + reloadOpening(replaced) +
             "✅ ClientUI module loaded: " + raw + " v2.3.4\n🔄 Restoring UI state...\n" +
             "📋 Previous type was: \"" + replaced + "\"\n📋 New type is: " + raw + "\n" +
             "🖼️ Restored window positions and preferences\n✅ ClientUI hot-reload "
             "completed!\n"},
    };
    for (const Case& c : cases) {
        ClientUIDynamicModule host;
        OutputCapture output;

        ASSERT_TRUE(host.load(c.path)) << c.label;
        bool reloaded = false;
        EXPECT_NO_THROW(reloaded = host.hotReload(c.path)) << c.label;

        EXPECT_TRUE(reloaded) << c.label;
        EXPECT_TRUE(std::cout.good()) << c.label;
        std::cout.clear();
        EXPECT_EQ(output.out(), c.expected) << c.label;
    }
}

}  // namespace
