// Log settings of the bus, chosen by the host program. Every bus logger (each
// endpoint's "IntraIO[<id>]", the router's "IntraIOManager", the factory's
// "IOFactory") is built from the settings in force when it is built; loggers built
// earlier keep theirs. The defaults are the bus's usual output: debug and above on
// standard output, everything in logs/intra_io.log of the working directory (all
// endpoints) and logs/intra_io_manager.log (the router), each truncated when the
// process first opens it and never bounded. The factory writes no file.
// Safe to call from any thread; the settings are copied.
//
// The modules' and the reload host's console lines are not bus log lines: their
// destination is set beside these settings with setConsoleOutput
// (tamberline/ConsoleOutput.h, included here). A host that turns off both log levels
// and the console output writes nothing to standard output or to disk.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include <spdlog/common.h>
#include <spdlog/fwd.h>

#include "tamberline/ConsoleOutput.h"
#include "tamberline/Error.h"
#include "tamberline/Export.h"

namespace tamberline {

// A bus logger's name is taken: an endpoint of that id lives (or its logger was
// built and not dropped). A spdlog::spdlog_ex, as the logging library's own refusal
// was before, with its wording: "logger with name 'IntraIO[<id>]' already exists".
class TAMBERLINE_API LoggerExistsError : public spdlog::spdlog_ex, public Error {
  public:
    // The error for the taken name `name`, worded as above.
    explicit LoggerExistsError(const std::string& name);
    ~LoggerExistsError() override;
    // The logger name that is taken ("IntraIO[<id>]").
    const std::string& name() const noexcept { return loggerName; }

  private:
    std::string loggerName;
};

// A bus logger's log file cannot be opened (its directory cannot be made or is not
// writable). A spdlog::spdlog_ex with the logging library's text: "Failed opening
// file <path> for writing: <reason>".
class TAMBERLINE_API LogFileError : public spdlog::spdlog_ex, public Error {
  public:
    // The error for the file `path`, whose sink refused it with `text`.
    LogFileError(std::string path, const std::string& text);
    ~LogFileError() override;
    // The log file that cannot be opened.
    const std::string& path() const noexcept { return filePath; }

  private:
    std::string filePath;
};

// The host's choice for the bus's loggers; see setLogSettings.
struct LogSettings {
    // Lowest level written to standard output; spdlog::level::off writes nothing there.
    spdlog::level::level_enum consoleLevel = spdlog::level::debug;
    // Lowest level written to the log files; spdlog::level::off opens no file and
    // creates no directory.
    spdlog::level::level_enum fileLevel = spdlog::level::trace;
    // Directory of the log files, relative to the working directory unless absolute;
    // created when a file is first opened. Empty means the working directory itself.
    std::string logDirectory = "logs";
    // Size bound of each log file in bytes; 0 means unbounded, otherwise at least
    // kMinLogFileSize. A bounded file that reaches it is renamed (intra_io.log to
    // intra_io.1.log, replacing the previous one) and started afresh, so each file
    // and its one predecessor stay within it. Should the rename fail, the file keeps
    // its lines, the lines that do not fit are dropped (said once on standard error,
    // and counted in the first line of the next file) and the rename is tried again
    // at the next line; the logging thread never waits.
    std::size_t maxFileSize = 0;
};

// The smallest size bound: room for many of the longest lines (caller text in a
// line is clipped), so that a file is not rotated for every line.
constexpr std::size_t kMinLogFileSize = 4096;

// Replaces the settings used by every bus logger built from now on. A log file that
// is already open keeps the file level and bound it was opened with while a logger
// still writes it. The directory is a file's identity, not its spelling: "logs",
// "./logs" and its absolute path name the same files.
// @throws InvalidArgument (a std::invalid_argument), keeping the settings in force,
// when maxFileSize is neither 0 nor at least kMinLogFileSize.
// @throws std::bad_alloc when the settings cannot be copied.
TAMBERLINE_API void setLogSettings(const LogSettings& settings);

// A copy of the settings in force. Throws std::bad_alloc only when the copy cannot
// be made.
TAMBERLINE_API LogSettings getLogSettings();

// The bus's loggers are kept in the bus's own registry, never in spdlog's global one:
// a game may name its spdlog loggers as it likes ("IntraIOManager" included), and
// spdlog::get, spdlog::drop_all or spdlog::set_level never reach the bus's loggers.

// The bus logger registered under `name` ("IntraIO[<id>]", "IntraIOManager",
// "IOFactory"), or null when there is none; a host may add sinks to it or change its
// level through this handle. Throws nothing but std::bad_alloc.
TAMBERLINE_API std::shared_ptr<spdlog::logger> findBusLogger(const std::string& name);

// A logger of a part of tamberline beside the bus (the NATS bridge's
// "NatsBridge[<id>]", the engine host's "ModuleHost"), built like the bus's from the
// settings in force: it writes lines of the console level and above, but never below
// `leastLevel`, to standard error (standard output stays the programs' results), and
// no log file. Console level off writes nothing. It is not kept in the bus's
// registry, so several may share a name. Throws nothing but std::bad_alloc.
TAMBERLINE_API std::shared_ptr<spdlog::logger> makeComponentLogger(
    const std::string& name, spdlog::level::level_enum leastLevel = spdlog::level::trace);

// Forgets the bus logger `name`, so that the name can be built again (an endpoint
// whose logger is dropped frees its id for a new endpoint even while it lives; a gone
// endpoint's id is free without this). Whoever still holds the logger keeps a working
// handle. Returns whether a logger was dropped.
TAMBERLINE_API bool dropBusLogger(const std::string& name);

}  // namespace tamberline
