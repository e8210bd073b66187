#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "EconomyEntryPoints.h"
#include "tamberline/EconomyModule.h"

namespace {

TEST(EconomyEntryPoints, CreateNameAndDestroy) {
    testing::internal::CaptureStdout();
    tamberline::IModule* module = createModule();
    ASSERT_NE(module, nullptr);
    EXPECT_NE(dynamic_cast<tamberline::EconomyModule*>(module), nullptr);
    EXPECT_EQ(module->getName(), getModuleName());
    EXPECT_STREQ(getModuleName(), "Economy");
    EXPECT_EQ(module->getMetadata()["initialized"], false) << "created uninitialized";
    EXPECT_THROW(module->process(nlohmann::json{{"type", "status"}}), std::runtime_error);
    destroyModule(module);
    destroyModule(nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "creation and release are silent";
}

}  // namespace
