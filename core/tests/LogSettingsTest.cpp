// Log settings chosen by the host. The router and the factory logger are built once
// per process, so each case runs in a forked child of its own (a death-test child
// that exits normally), in a scratch working directory, with standard output sent
// to a file; the parent, which never touches the bus, then looks at what the child
// left on disk.

#include "tamberline/Logging.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "TestSupport.h"
#include "tamberline/IOFactory.h"
#include "tamberline/IntraIOManager.h"

namespace tamberline {
namespace {

using testing::ScratchDir;
namespace fs = std::filesystem;

// Two endpoints made by the factory exchange `rounds` requests and replies.
void exchange(int rounds) {
    auto server = IOFactory::create("intra", "log-server");
    auto client = IOFactory::create("intra", "log-client");
    server->subscribe("request:*");
    client->subscribe("reply:*");
    for (int i = 0; i < rounds; ++i) {
        client->publish("request:tile", {{"x", i}});
        server->pullMessage();
        server->publish("reply:tile", {{"x", i}, {"feature", "forest"}});
        client->pullMessage();
    }
    // A second creation under a taken id: the router warns.
    IntraIOManager::getInstance().createInstance("log-server");
}

// Runs exchange(rounds) under `settings` in a child process whose working directory
// is `dir` and whose standard output goes to dir/stdout.txt.
void runInChild(const fs::path& dir, const LogSettings& settings, int rounds) {
    GTEST_FLAG_SET(death_test_style, "fast");
    EXPECT_EXIT(
        {
            fs::current_path(dir);
            if (std::freopen("stdout.txt", "w", stdout) == nullptr) {
                std::_Exit(3);
            }
            setLogSettings(settings);
            exchange(rounds);
            std::fflush(stdout);
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

std::string readFile(const fs::path& file) {
    std::ifstream in(file);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

LogSettings withLevels(spdlog::level::level_enum console, spdlog::level::level_enum file) {
    LogSettings settings;
    settings.consoleLevel = console;
    settings.fileLevel = file;
    return settings;
}

TEST(LogSettings, BothLevelsOffWriteNothingAnywhere) {
    ScratchDir dir;
    runInChild(dir.path(), withLevels(spdlog::level::off, spdlog::level::off), 2);

    EXPECT_EQ(readFile(dir.path() / "stdout.txt"), "");
    EXPECT_FALSE(fs::exists(dir.path() / "logs"));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(LogSettings, ConsoleLevelAppliesFromTheStartBannerOn) {
    ScratchDir dir;
    runInChild(dir.path(), withLevels(spdlog::level::warn, spdlog::level::off), 2);

    const std::string out = readFile(dir.path() / "stdout.txt");
    EXPECT_EQ(out.find("INTRA-PROCESS IO INITIALIZED"), std::string::npos) << out;
    EXPECT_EQ(out.find("IOFactory: Creating"), std::string::npos) << out;
    EXPECT_NE(out.find("[IntraIOManager] [warning] ⚠️ Instance 'log-server' already exists"),
              std::string::npos)
        << out;
    EXPECT_FALSE(fs::exists(dir.path() / "logs"));
}

TEST(LogSettings, BoundedFilesRotateInTheChosenDirectory) {
    ScratchDir dir;
    LogSettings bounded = withLevels(spdlog::level::off, spdlog::level::trace);
    bounded.logDirectory = "game/logs";
    bounded.maxFileSize = 16 * 1024;
    runInChild(dir.path(), bounded, 300);

    const fs::path logs = dir.path() / "game" / "logs";
    EXPECT_EQ(readFile(dir.path() / "stdout.txt"), "");
    EXPECT_FALSE(fs::exists(dir.path() / "logs"));
    for (const char* name : {"intra_io.log", "intra_io.1.log", "intra_io_manager.log"}) {
        ASSERT_TRUE(fs::exists(logs / name)) << name;
        EXPECT_GT(fs::file_size(logs / name), 0u) << name;
        EXPECT_LE(fs::file_size(logs / name), bounded.maxFileSize) << name;
    }
    // Rotation keeps the newest lines: the last endpoint's final metrics end the file.
    const std::string endpoints = readFile(logs / "intra_io.log");
    const std::string lastLine = "[IntraIO[log-server]] [info]    Final queue size: 0\n";
    ASSERT_GT(endpoints.size(), lastLine.size());
    EXPECT_EQ(endpoints.substr(endpoints.size() - lastLine.size()), lastLine);
}

}  // namespace
}  // namespace tamberline
