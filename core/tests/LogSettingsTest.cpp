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
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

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

// Runs `body` in a child process whose working directory is `dir` and whose
// standard output goes to dir/stdout.txt; its standard error must match `errors`.
void runBodyInChild(const fs::path& dir, const std::function<void()>& body,
                    const std::string& errors = "") {
    GTEST_FLAG_SET(death_test_style, "fast");
    EXPECT_EXIT(
        {
            fs::current_path(dir);
            if (std::freopen("stdout.txt", "w", stdout) == nullptr) {
                std::_Exit(3);
            }
            body();
            std::fflush(stdout);
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), errors);
}

// Runs exchange(rounds) under `settings` in a child process (see runBodyInChild).
void runInChild(const fs::path& dir, const LogSettings& settings, int rounds) {
    runBodyInChild(dir, [&] {
        setLogSettings(settings);
        exchange(rounds);
    });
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

// The logger's own level is the lower of its two sinks', so a file level above the
// console's silences nothing on the console.
TEST(LogSettings, AFileLevelAboveTheConsoleLevelKeepsTheBannerOnTheConsole) {
    ScratchDir dir;
    runInChild(dir.path(), withLevels(spdlog::level::info, spdlog::level::warn), 2);

    const std::string out = readFile(dir.path() / "stdout.txt");
    EXPECT_NE(out.find("[IntraIO[log-server]] [info] 🌐 INTRA-PROCESS IO INITIALIZED"),
              std::string::npos)
        << out;
    const std::string endpoints = readFile(dir.path() / "logs" / "intra_io.log");
    EXPECT_EQ(endpoints.find("[info]"), std::string::npos) << endpoints;
}

// The bridge's and the host's loggers: the console level in force, raised to the
// least level each asks for; no file, and nothing at all with the console off.
TEST(LogSettings, ComponentLoggersFollowTheConsoleLevelFromTheirLeastLevelUp) {
    using spdlog::level::level_enum;
    struct Case {
        level_enum console, least, expected;
    };
    const LogSettings before = getLogSettings();
    for (const Case& c : {Case{spdlog::level::warn, spdlog::level::info, spdlog::level::warn},
                          Case{spdlog::level::debug, spdlog::level::info, spdlog::level::info},
                          Case{spdlog::level::debug, spdlog::level::trace, spdlog::level::debug},
                          Case{spdlog::level::off, spdlog::level::info, spdlog::level::off}}) {
        setLogSettings(withLevels(c.console, spdlog::level::trace));
        const auto logger = makeComponentLogger("Component", c.least);
        EXPECT_EQ(logger->level(), c.expected) << c.console << "/" << c.least;
        EXPECT_EQ(logger->sinks().size(), c.console == spdlog::level::off ? 0u : 1u);
        EXPECT_EQ(findBusLogger("Component"), nullptr) << "not one of the bus's";
    }
    setLogSettings(before);
}

// Another spelling of the directory names the same file, which must not be
// truncated again: every endpoint's banner stays.
TEST(LogSettings, ADirectorySpelledOtherwiseIsTheSameFile) {
    ScratchDir dir;
    const std::string absolute = (dir.path() / "logs").string();
    runBodyInChild(dir.path(), [&] {
        const std::pair<const char*, std::string> spellings[] = {
            {"first", "logs"}, {"second", "./logs"}, {"third", absolute}, {"fourth", "logs/"}};
        std::vector<std::unique_ptr<IIO>> endpoints;
        for (const auto& [id, directory] : spellings) {
            LogSettings settings = withLevels(spdlog::level::off, spdlog::level::info);
            settings.logDirectory = directory;
            setLogSettings(settings);
            endpoints.push_back(IOFactory::create("intra", id));
        }
    });
    const std::string endpoints = readFile(dir.path() / "logs" / "intra_io.log");
    for (const char* id : {"first", "second", "third", "fourth"}) {
        EXPECT_NE(endpoints.find("[IntraIO[" + std::string(id) + "]] [info] 🌐 INTRA-PROCESS IO"),
                  std::string::npos)
            << id << "\n"
            << endpoints;
    }
}

TEST(LogSettings, ABoundBelowTheMinimumIsRefusedAndChangesNothing) {
    const LogSettings before = getLogSettings();
    LogSettings bounded;
    for (std::size_t size : {std::size_t{1}, kMinLogFileSize - 1}) {
        bounded.maxFileSize = size;
        EXPECT_THROW(setLogSettings(bounded), std::invalid_argument) << size;
        EXPECT_EQ(getLogSettings().maxFileSize, before.maxFileSize) << size;
    }
    for (std::size_t size : {std::size_t{0}, kMinLogFileSize}) {
        bounded.maxFileSize = size;
        EXPECT_NO_THROW(setLogSettings(bounded)) << size;
    }
    setLogSettings(before);
}

// A bounded file from an earlier run is emptied like an unbounded one, not appended to.
TEST(LogSettings, ABoundedFileFromAnEarlierRunIsTruncatedAtFirstOpen) {
    ScratchDir dir;
    fs::create_directories(dir.path() / "logs");
    std::ofstream(dir.path() / "logs" / "intra_io.log") << "a line of an earlier run\n";
    LogSettings bounded = withLevels(spdlog::level::off, spdlog::level::info);
    bounded.maxFileSize = 1024 * 1024;
    runInChild(dir.path(), bounded, 1);

    const std::string endpoints = readFile(dir.path() / "logs" / "intra_io.log");
    EXPECT_EQ(endpoints.find("earlier run"), std::string::npos) << endpoints;
    EXPECT_EQ(endpoints.rfind("[", 0), 0u) << "the file starts with this run's first line";
}

// A rotation that cannot rename (here the predecessor's name is taken by a
// directory, which holds even for root) keeps the file whole and within its bound,
// says so once, and resumes once the rename works, counting what it dropped.
TEST(LogSettings, AFailedRotationKeepsTheFileAndResumesLater) {
    ScratchDir dir;
    const fs::path logs = dir.path() / "logs";
    const fs::path obstacle = logs / "intra_io.1.log";
    fs::create_directories(obstacle / "taken");
    LogSettings bounded = withLevels(spdlog::level::off, spdlog::level::trace);
    bounded.maxFileSize = kMinLogFileSize;
    std::string blocked;
    runBodyInChild(
        dir.path(),
        [&] {
            setLogSettings(bounded);
            exchange(100);
            blocked = readFile(logs / "intra_io.log");
            fs::remove_all(obstacle);
            auto late = IOFactory::create("intra", "log-late");
            std::ofstream(dir.path() / "blocked.txt") << blocked;
        },
        "cannot rotate log file .*intra_io.log");

    blocked = readFile(dir.path() / "blocked.txt");
    EXPECT_LE(blocked.size(), bounded.maxFileSize);
    EXPECT_EQ(blocked.rfind("[", 0), 0u);
    EXPECT_NE(blocked.find("[IntraIO[log-server]] [info] 🌐 INTRA-PROCESS IO INITIALIZED"),
              std::string::npos)
        << "the first lines are kept";
    ASSERT_TRUE(fs::is_regular_file(obstacle));
    EXPECT_EQ(readFile(obstacle), blocked) << "the kept file became the predecessor";
    const std::string resumed = readFile(logs / "intra_io.log");
    EXPECT_EQ(resumed.rfind("[tamberline] ", 0), 0u) << resumed;
    EXPECT_NE(resumed.find(" log lines were dropped while "), std::string::npos) << resumed;
    EXPECT_NE(resumed.find("[IntraIO[log-late]]"), std::string::npos) << resumed;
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
