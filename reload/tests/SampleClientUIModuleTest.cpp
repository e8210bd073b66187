// The sample module must really leave memory when the host closes it; otherwise a reload
// of the same path would hand back the old code instead of a rebuilt module.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ReloadTestSupport.h"
#include "tamberline/ClientUIDynamicModule.h"

namespace {

namespace fs = std::filesystem;
using reloadtest::OutputCapture;

class ReloadSample : public ::testing::Test {
  protected:
    void SetUp() override { fs::copy_file(RELOAD_SAMPLE_MODULE, modulePath); }

    reloadtest::ScratchDir scratch;
    std::string modulePath = (scratch.path() / "client-ui.so").string();
    reloadtest::SnapshotDir snapshots{scratch.path() / "snapshots"};
};

// The host runs a private copy of the module; that copy is what must leave memory.
TEST_F(ReloadSample, LeavesMemoryWhenUnloaded) {
    ClientUIDynamicModule host;
    OutputCapture output;
    ASSERT_TRUE(host.load(modulePath));
    const std::vector<std::string> copies = snapshots.mapped();
    ASSERT_EQ(copies.size(), 1u);
    // Nothing is left for a killed host to leave behind.
    EXPECT_EQ(snapshots.files(), std::vector<std::string>{}) << "the copy leaves the disk";
    ASSERT_TRUE(reloadtest::isResident(copies[0])) << "the probe itself must see a loaded module";
    EXPECT_FALSE(reloadtest::isResident(modulePath)) << "the original is never mapped";

    host.unload();

    EXPECT_EQ(dlopen(copies[0].c_str(), RTLD_LAZY | RTLD_NOLOAD), nullptr);
    EXPECT_EQ(snapshots.files(), std::vector<std::string>{}) << "the copy is deleted";
}

// A developer rebuilds the module while the game runs: the build lands by an atomic rename
// over the path, and the next reload must run the new code.
TEST_F(ReloadSample, HotReloadPicksUpARebuiltModule) {
    ClientUIDynamicModule host;
    OutputCapture output;
    ASSERT_TRUE(host.load(modulePath));
    const std::string oldType = host.getType();

    const fs::path staged = scratch.path() / "client-ui.so.new";
    fs::copy_file(RELOAD_FIXTURE_SAMPLE_REBUILT, staged);
    fs::rename(staged, modulePath);
    ASSERT_TRUE(host.hotReload(modulePath));

    const std::string out = output.out();
    EXPECT_NE(out.find("📋 Previous type was: \"" + oldType + "\"\n"), std::string::npos) << out;
    EXPECT_NE(out.find("📋 New type is: SampleClientUI (rebuilt)\n"), std::string::npos) << out;
    EXPECT_STREQ(host.getType(), "SampleClientUI (rebuilt)");
}

}  // namespace
