#include "details/BusLogger.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>

#include "tamberline/Logging.h"

namespace tamberline {
namespace {

// Never destroyed: loggers may be built during static teardown.
struct SettingsHolder {
    std::mutex mutex;
    LogSettings settings;  // guarded by mutex
};

SettingsHolder& holder() {
    static SettingsHolder* held = new SettingsHolder;
    return *held;
}

}  // namespace

void setLogSettings(const LogSettings& settings) {
    LogSettings copy = settings;
    SettingsHolder& held = holder();
    std::lock_guard<std::mutex> lock(held.mutex);
    held.settings = std::move(copy);
}

LogSettings getLogSettings() {
    SettingsHolder& held = holder();
    std::lock_guard<std::mutex> lock(held.mutex);
    return held.settings;
}

namespace details {
namespace {

const char* fileName(LogFile file) {
    return file == LogFile::Endpoints ? "intra_io.log" : "intra_io_manager.log";
}

std::shared_ptr<spdlog::sinks::sink> openFileSink(const std::string& path, bool truncate,
                                                  std::size_t maxFileSize) {
    if (maxFileSize == 0) {
        return std::make_shared<spdlog::sinks::basic_file_sink_mt>(path, truncate);
    }
    if (truncate) {
        // The rotating sink only appends; start the file empty as the unbounded one does.
        spdlog::sinks::basic_file_sink_mt emptied(path, true);
    }
    return std::make_shared<spdlog::sinks::rotating_file_sink_mt>(path, maxFileSize, 1);
}

// Loggers writing the same file share one sink, so the file is truncated once,
// when the process first opens it, and lines keep their order. A file whose last
// logger is gone is reopened for appending.
// The first logger also decides the file's level and bound.
std::shared_ptr<spdlog::sinks::sink> sharedFileSink(const std::string& path,
                                                    const LogSettings& settings) {
    struct Entry {
        std::weak_ptr<spdlog::sinks::sink> sink;
        bool opened = false;
    };
    struct Files {
        std::mutex mutex;
        std::map<std::string, Entry> byPath;  // guarded by mutex
    };
    // Never destroyed: endpoints may be built or destroyed during static teardown.
    static Files* files = new Files;
    std::lock_guard<std::mutex> lock(files->mutex);
    Entry& entry = files->byPath[path];
    if (auto existing = entry.sink.lock()) {
        return existing;
    }
    auto sink = openFileSink(path, !entry.opened, settings.maxFileSize);
    sink->set_level(settings.fileLevel);
    entry.opened = true;
    entry.sink = sink;
    return sink;
}

}  // namespace

std::shared_ptr<spdlog::logger> buildBusLogger(const std::string& name, LogFile file) {
    const LogSettings settings = getLogSettings();
    std::vector<spdlog::sink_ptr> sinks;
    auto level = spdlog::level::off;
    if (settings.consoleLevel != spdlog::level::off) {
        auto console = std::make_shared<spdlog::sinks::stdout_color_sink_mt>();
        console->set_level(settings.consoleLevel);
        sinks.push_back(std::move(console));
        level = settings.consoleLevel;
    }
    if (file != LogFile::None && settings.fileLevel != spdlog::level::off) {
        const std::string path =
            (std::filesystem::path(settings.logDirectory) / fileName(file)).string();
        sinks.push_back(sharedFileSink(path, settings));
        level = std::min(level, settings.fileLevel);
    }
    auto logger = std::make_shared<spdlog::logger>(name, sinks.begin(), sinks.end());
    logger->set_level(level);
    logger->flush_on(spdlog::level::debug);
    spdlog::register_logger(logger);
    return logger;
}

}  // namespace details
}  // namespace tamberline
