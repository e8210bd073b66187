#include "details/BusLogger.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/basic_file_sink.h>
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

// The logging library's own wording, which callers and the id generator rely on.
LoggerExistsError::LoggerExistsError(const std::string& name)
    : spdlog::spdlog_ex("logger with name '" + name + "' already exists"), loggerName(name) {}

LoggerExistsError::~LoggerExistsError() = default;

LogFileError::LogFileError(std::string path, const std::string& text)
    : spdlog::spdlog_ex(text), filePath(std::move(path)) {}

LogFileError::~LogFileError() = default;

void setLogSettings(const LogSettings& settings) {
    if (settings.maxFileSize != 0 && settings.maxFileSize < kMinLogFileSize) {
        throw InvalidArgument("log file size bound of " + std::to_string(settings.maxFileSize) +
                              " bytes is below the minimum of " + std::to_string(kMinLogFileSize));
    }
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
// A logger stays after its endpoint is gone, so a host that found it keeps reaching
// it and its lines; only then may a new endpoint take the name, with a new logger.
// An ordered tree, not a hash table: the registry keeps a logger for every name ever
// built, and a hash table that grows rehashes all of them inside one creation
// (hundreds of milliseconds at a few million), while a tree's insertion stays
// logarithmic.
struct Registry {
    struct Entry {
        std::shared_ptr<spdlog::logger> logger;
        bool released = false;  // its owner is gone: the name may be built again
    };
    std::mutex mutex;
    std::map<std::string, Entry, std::less<>> byName;  // guarded by mutex
};

// Never destroyed: loggers may be built or looked up during static teardown.
Registry& registry() {
    static Registry* held = new Registry;
    return *held;
}

[[noreturn]] void throwTaken(const std::string& name) {
    throw LoggerExistsError(name);
}

bool nameIsHeld(const std::string& name) {
    Registry& held = registry();
    std::lock_guard<std::mutex> lock(held.mutex);
    const auto found = held.byName.find(name);
    return found != held.byName.end() && !found->second.released;
}

void registerBusLogger(const std::shared_ptr<spdlog::logger>& logger) {
    std::shared_ptr<spdlog::logger> replaced;  // released after the lock
    Registry& held = registry();
    std::lock_guard<std::mutex> lock(held.mutex);
    const auto [entry, added] = held.byName.try_emplace(logger->name());
    if (!added && !entry->second.released) {
        throwTaken(logger->name());
    }
    replaced = std::move(entry->second.logger);
    entry->second = {logger, false};
}

const char* fileName(LogFile file) {
    return file == LogFile::Endpoints ? "intra_io.log" : "intra_io_manager.log";
}

// A log file of at most `maxSize` bytes and its one predecessor (<stem>.1<ext>).
// When the file would grow past the bound it is renamed to the predecessor and
// started afresh. Should that rename fail (the directory became unwritable, the
// predecessor's name is taken by a directory), the file keeps every line it has,
// the lines that do not fit are counted and dropped, and the rename is tried again
// at the next line: one failing system call, never a wait on the logging thread.
// The first line of the next file says how many were dropped. Thread-safe through
// base_sink's mutex.
class BoundedFileSink final : public spdlog::sinks::base_sink<std::mutex> {
  public:
    // Opens (creating its directory) and, when `truncate`, empties `path`. Throws
    // spdlog::spdlog_ex when it cannot be opened.
    BoundedFileSink(std::string path, std::size_t maxSize, bool truncate)
        : filePath(std::move(path)), previousPath(predecessorOf(filePath)), sizeLimit(maxSize) {
        std::error_code ignored;
        std::filesystem::create_directories(std::filesystem::path(filePath).parent_path(), ignored);
        open(truncate);
    }
    ~BoundedFileSink() override {
        if (openFile != nullptr) {
            std::fclose(openFile);
        }
    }

  protected:
    void sink_it_(const spdlog::details::log_msg& message) override {
        spdlog::memory_buf_t line;
        formatter_->format(message, line);
        if (writtenBytes > 0 && writtenBytes + line.size() > sizeLimit && !rotate()) {
            ++droppedLines;
            return;
        }
        write(line.data(), line.size());
    }
    void flush_() override { std::fflush(openFile); }

  private:
    static std::string predecessorOf(const std::string& path) {
        const std::filesystem::path file(path);
        std::filesystem::path previous = file;
        previous.replace_filename(file.stem().string() + ".1" + file.extension().string());
        return previous.string();
    }

    void open(bool truncate) {
        openFile = std::fopen(filePath.c_str(), truncate ? "wb" : "ab");
        if (openFile == nullptr) {
            spdlog::throw_spdlog_ex("Failed opening file " + filePath + " for writing", errno);
        }
        std::fseek(openFile, 0, SEEK_END);
        const long end = std::ftell(openFile);
        writtenBytes = end > 0 ? static_cast<std::size_t>(end) : 0;
    }

    void write(const char* data, std::size_t length) {
        writtenBytes += std::fwrite(data, 1, length, openFile);
    }

    // Renames the full file to its predecessor and opens a fresh one; false, with
    // the current file kept open and whole, when the rename fails.
    bool rotate() {
        std::fflush(openFile);
        if (std::rename(filePath.c_str(), previousPath.c_str()) != 0) {
            return refuseRotation();
        }
        std::FILE* fresh = std::fopen(filePath.c_str(), "wb");
        if (fresh == nullptr) {
            const int reason = errno;
            std::rename(previousPath.c_str(), filePath.c_str());  // the full file back in place
            errno = reason;
            return refuseRotation();
        }
        std::fclose(std::exchange(openFile, fresh));
        writtenBytes = 0;
        isFailing = false;
        if (droppedLines > 0) {
            const std::string note = "[tamberline] " + std::to_string(droppedLines) +
                                     " log lines were dropped while " + filePath +
                                     " could not be rotated\n";
            write(note.data(), note.size());
            droppedLines = 0;
        }
        return true;
    }

    // Says once per episode of failures why lines are being dropped.
    bool refuseRotation() {
        if (!isFailing) {
            isFailing = true;
            std::fprintf(stderr,
                         "tamberline: cannot rotate log file %s: %s; lines are dropped until it "
                         "can be\n",
                         filePath.c_str(), std::strerror(errno));
        }
        return false;
    }

    const std::string filePath;
    const std::string previousPath;
    const std::size_t sizeLimit;
    std::FILE* openFile = nullptr;
    std::size_t writtenBytes = 0;  // bytes in the current file
    std::size_t droppedLines = 0;  // lines dropped since the last successful rotation
    bool isFailing = false;        // the last rotation failed (reported once per episode)
};

std::shared_ptr<spdlog::sinks::sink> openFileSink(const std::string& path, bool truncate,
                                                  std::size_t maxFileSize) {
    if (maxFileSize == 0) {
        return std::make_shared<spdlog::sinks::basic_file_sink_mt>(path, truncate);
    }
    return std::make_shared<BoundedFileSink>(path, maxFileSize, truncate);
}

std::filesystem::path folderOf(const std::string& directory) {
    return directory.empty() ? std::filesystem::path(".") : std::filesystem::path(directory);
}

// The file as spelled, made absolute: cheap, and the same for the same spelling
// from the same working directory.
std::string spelledPath(const std::string& directory, LogFile file) {
    std::error_code error;
    const std::filesystem::path absolute = std::filesystem::absolute(folderOf(directory), error);
    return (absolute.lexically_normal() / fileName(file)).string();
}

// The file itself, however its directory is spelled ("logs", "./logs", its absolute
// path, a link to it): the directory is created and resolved.
std::string resolvedPath(const std::string& directory, LogFile file) {
    const std::filesystem::path folder = folderOf(directory);
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    const std::filesystem::path resolved = std::filesystem::canonical(folder, error);
    return error ? spelledPath(directory, file) : (resolved / fileName(file)).string();
}

// Loggers writing the same file share one sink, so the file is truncated once,
// when the process first opens it, and lines keep their order. A file whose last
// logger is gone is reopened for appending.
// The first logger also decides the file's level and bound.
std::shared_ptr<spdlog::sinks::sink> sharedFileSink(LogFile file, const LogSettings& settings) {
    struct Entry {
        std::weak_ptr<spdlog::sinks::sink> sink;
        bool opened = false;
    };
    struct Files {
        std::mutex mutex;
        std::map<std::string, std::string> resolvedOf;  // spelled path -> file; guarded by mutex
        std::map<std::string, Entry> byFile;            // guarded by mutex
    };
    // Never destroyed: endpoints may be built or destroyed during static teardown.
    static Files* files = new Files;
    const std::string spelled = spelledPath(settings.logDirectory, file);
    std::lock_guard<std::mutex> lock(files->mutex);
    auto known = files->resolvedOf.find(spelled);
    if (known == files->resolvedOf.end()) {
        known = files->resolvedOf.emplace(spelled, resolvedPath(settings.logDirectory, file)).first;
    }
    Entry& entry = files->byFile[known->second];
    if (auto existing = entry.sink.lock()) {
        return existing;
    }
    std::shared_ptr<spdlog::sinks::sink> sink;
    try {
        sink = openFileSink(known->second, !entry.opened, settings.maxFileSize);
    } catch (const spdlog::spdlog_ex& refused) {
        // Both sinks word the refusal as the logging library does; the text stays.
        throw LogFileError(known->second, refused.what());
    }
    sink->set_level(settings.fileLevel);
    entry.opened = true;
    entry.sink = sink;
    return sink;
}

enum class Console { Output, Error };

// One console sink per stream and level for all loggers. A bus logger outlives its
// endpoint (it stays registered until its id is built again), so a sink of its own, with
// its formatter and colour table, would stay allocated for every endpoint ever made.
std::shared_ptr<spdlog::sinks::sink> sharedConsoleSink(Console stream,
                                                       spdlog::level::level_enum level) {
    struct Consoles {
        std::mutex mutex;
        std::map<std::pair<Console, spdlog::level::level_enum>,
                 std::shared_ptr<spdlog::sinks::sink>>
            byLevel;  // guarded by mutex
    };
    // Never destroyed: loggers may be built or used during static teardown.
    static Consoles* consoles = new Consoles;
    std::lock_guard<std::mutex> lock(consoles->mutex);
    auto& sink = consoles->byLevel[{stream, level}];
    if (!sink) {
        if (stream == Console::Output) {
            sink = std::make_shared<spdlog::sinks::stdout_color_sink_mt>();
        } else {
            sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>();
        }
        sink->set_level(level);
    }
    return sink;
}

// Every logger of tamberline is made here: its console lines at the settings'
// level (raised to `leastLevel`), its file lines at theirs.
std::shared_ptr<spdlog::logger> buildLogger(const std::string& name, Console stream,
                                            spdlog::level::level_enum leastLevel, LogFile file) {
    const LogSettings settings = getLogSettings();
    std::vector<spdlog::sink_ptr> sinks;
    auto level = spdlog::level::off;
    if (settings.consoleLevel != spdlog::level::off) {
        level = std::max(settings.consoleLevel, leastLevel);
        sinks.push_back(sharedConsoleSink(stream, level));
    }
    if (file != LogFile::None && settings.fileLevel != spdlog::level::off) {
        sinks.push_back(sharedFileSink(file, settings));
        level = std::min(level, settings.fileLevel);
    }
    auto logger = std::make_shared<spdlog::logger>(name, sinks.begin(), sinks.end());
    logger->set_level(level);
    logger->flush_on(spdlog::level::debug);
    return logger;
}

}  // namespace

std::shared_ptr<spdlog::logger> buildBusLogger(const std::string& name, LogFile file) {
    if (nameIsHeld(name)) {
        throwTaken(name);  // before any file is opened for it
    }
    auto logger = buildLogger(name, Console::Output, spdlog::level::trace, file);
    registerBusLogger(logger);
    return logger;
}

void releaseBusLogger(const std::shared_ptr<spdlog::logger>& logger) {
    Registry& held = registry();
    std::lock_guard<std::mutex> lock(held.mutex);
    const auto found = held.byName.find(logger->name());
    if (found != held.byName.end() && found->second.logger == logger) {
        found->second.released = true;
    }
}

}  // namespace details

std::shared_ptr<spdlog::logger> makeComponentLogger(const std::string& name,
                                                    spdlog::level::level_enum leastLevel) {
    return details::buildLogger(name, details::Console::Error, leastLevel, details::LogFile::None);
}

std::shared_ptr<spdlog::logger> findBusLogger(const std::string& name) {
    details::Registry& held = details::registry();
    std::lock_guard<std::mutex> lock(held.mutex);
    const auto found = held.byName.find(name);
    return found == held.byName.end() ? nullptr : found->second.logger;
}

bool dropBusLogger(const std::string& name) {
    std::shared_ptr<spdlog::logger> dropped;  // released after the lock
    details::Registry& held = details::registry();
    std::lock_guard<std::mutex> lock(held.mutex);
    const auto found = held.byName.find(name);
    if (found == held.byName.end()) {
        return false;
    }
    dropped = std::move(found->second.logger);
    held.byName.erase(found);
    return true;
}

}  // namespace tamberline
