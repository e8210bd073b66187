#include "details/BusLogger.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>
#include <unordered_map>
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

// The bus's loggers live here and never in spdlog's global registry, so a game's own
// spdlog loggers of any name, its spdlog::drop_all or set_level, and another copy of
// this library in the same process (each copy has its own registry) never meet them.
// A logger stays until dropped: an endpoint id is used once per process.
struct Registry {
    std::mutex mutex;
    std::unordered_map<std::string, std::shared_ptr<spdlog::logger>> byName;  // guarded by mutex
};

// Never destroyed: loggers may be built or looked up during static teardown.
Registry& registry() {
    static Registry* held = new Registry;
    return *held;
}

[[noreturn]] void throwTaken(const std::string& name) {
    // The logging library's own wording, which callers and the id generator rely on.
    throw spdlog::spdlog_ex("logger with name '" + name + "' already exists");
}

void registerBusLogger(const std::shared_ptr<spdlog::logger>& logger) {
    Registry& held = registry();
    std::lock_guard<std::mutex> lock(held.mutex);
    if (!held.byName.emplace(logger->name(), logger).second) {
        throwTaken(logger->name());
    }
}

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
    if (findBusLogger(name) != nullptr) {
        throwTaken(name);  // before any file is opened for it
    }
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
    registerBusLogger(logger);
    return logger;
}

}  // namespace details

std::shared_ptr<spdlog::logger> findBusLogger(const std::string& name) {
    details::Registry& held = details::registry();
    std::lock_guard<std::mutex> lock(held.mutex);
    const auto found = held.byName.find(name);
    return found == held.byName.end() ? nullptr : found->second;
}

bool dropBusLogger(const std::string& name) {
    std::shared_ptr<spdlog::logger> dropped;  // released after the lock
    details::Registry& held = details::registry();
    std::lock_guard<std::mutex> lock(held.mutex);
    const auto found = held.byName.find(name);
    if (found == held.byName.end()) {
        return false;
    }
    dropped = std::move(found->second);
    held.byName.erase(found);
    return true;
}

}  // namespace tamberline
