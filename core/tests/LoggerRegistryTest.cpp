// The bus keeps its loggers to itself: a game's spdlog loggers of the bus's own names,
// and a second static copy of the library loaded in a plugin, never clash with them.
#include <dlfcn.h>

#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include "tamberline/IOFactory.h"
#include "tamberline/IntraIO.h"
#include "tamberline/IntraIOManager.h"
#include "tamberline/Logging.h"

namespace {

using tamberline::findBusLogger;

// Runs first in this program, before the bus has built any logger: the game takes
// the router's, the factory's and an endpoint's names in spdlog's registry.
TEST(LoggerRegistry, GameLoggersNamedLikeTheBusLeaveTheBusAlone) {
    const std::string endpointName = "IntraIO[game-endpoint]";
    for (const char* name : {"IntraIOManager", "IOFactory", endpointName.c_str()}) {
        ASSERT_EQ(findBusLogger(name), nullptr) << name << " built before the test";
        spdlog::register_logger(std::make_shared<spdlog::logger>(name));
    }
    const auto gameRouterLogger = spdlog::get("IntraIOManager");

    auto endpoint = tamberline::IOFactory::create("intra", "game-endpoint");
    ASSERT_NE(endpoint, nullptr);
    EXPECT_EQ(spdlog::get("IntraIOManager"), gameRouterLogger) << "the game's logger stays";
    for (const char* name : {"IntraIOManager", "IOFactory", endpointName.c_str()}) {
        ASSERT_NE(findBusLogger(name), nullptr) << name;
        EXPECT_NE(findBusLogger(name), spdlog::get(name)) << name;
    }

    // Whatever the game does to spdlog's registry leaves the bus's loggers in place.
    const auto routerLogger = findBusLogger("IntraIOManager");
    const auto routerLevel = routerLogger->level();
    spdlog::drop_all();
    spdlog::set_level(spdlog::level::off);
    EXPECT_EQ(findBusLogger("IntraIOManager"), routerLogger);
    EXPECT_EQ(routerLogger->level(), routerLevel);
    spdlog::set_level(spdlog::level::info);
}

// Dropping a logger frees its id even while its endpoint lives; that endpoint, gone
// later, leaves the newer endpoint's hold on the id alone.
TEST(LoggerRegistry, ADroppedLoggerFreesItsIdAndItsOldEndpointCannotReleaseTheNewOne) {
    auto first = std::make_unique<tamberline::IntraIO>("dropped-live");
    EXPECT_THROW(tamberline::IntraIO("dropped-live"), spdlog::spdlog_ex);
    EXPECT_TRUE(tamberline::dropBusLogger("IntraIO[dropped-live]"));
    EXPECT_FALSE(tamberline::dropBusLogger("IntraIO[dropped-live]"));
    tamberline::IntraIO second("dropped-live");
    first.reset();
    EXPECT_THROW(tamberline::IntraIO("dropped-live"), spdlog::spdlog_ex) << "second still lives";
}

#ifdef TWO_COPIES_PLUGIN
// The plugin links its own static copy of the bus. Both copies build their router's
// and factory's loggers under the same names, in one process, over one spdlog.
TEST(LoggerRegistry, ASecondStaticCopyInAPluginBuildsItsOwnLoggers) {
    auto hostEndpoint = tamberline::IOFactory::create("intra", "host-side");
    ASSERT_NE(hostEndpoint, nullptr);

    void* plugin = dlopen(TWO_COPIES_PLUGIN, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(plugin, nullptr) << dlerror();
    using Run = const char* (*)();
    using Router = const void* (*)();
    auto run = reinterpret_cast<Run>(dlsym(plugin, "two_copies_plugin_create_endpoint"));
    auto router = reinterpret_cast<Router>(dlsym(plugin, "two_copies_plugin_router"));
    ASSERT_NE(run, nullptr);
    ASSERT_NE(router, nullptr);
    EXPECT_NE(router(), &tamberline::IntraIOManager::getInstance())
        << "the plugin must hold a copy of its own, or this test proves nothing";
    EXPECT_STREQ(run(), "");
    // The plugin's copy may still run code at exit; it stays loaded.
}
#endif

}  // namespace
