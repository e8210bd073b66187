// The one place where the bus builds its loggers, from the host's LogSettings.
#pragma once

#include <memory>
#include <string>

#include <spdlog/spdlog.h>

namespace tamberline::details {

// The log file a logger writes besides standard output, if any. All endpoints share
// one file; the router has its own.
enum class LogFile { None, Endpoints, Router };

// Builds the logger `name` under the settings in force, flushing at debug and above,
// and keeps it in the bus's own registry (findBusLogger), never in spdlog's. Throws
// LoggerExistsError when a logger of that name is in that registry and not released,
// LogFileError when the log file cannot be opened. A released one is replaced.
std::shared_ptr<spdlog::logger> buildBusLogger(const std::string& name, LogFile file);

// Says that the owner of `logger` is gone: it stays findable, but its name may be
// built again. Nothing happens when the registry holds another logger of that name.
void releaseBusLogger(const std::shared_ptr<spdlog::logger>& logger);

}  // namespace tamberline::details
