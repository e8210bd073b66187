// The benchmarks' own lines only: the bus and the components log warnings and
// worse, to the console alone.
#pragma once

#include "tamberline/IntraIOManager.h"
#include "tamberline/Logging.h"

namespace tamberline::bench {

inline void quietLogs() {
    LogSettings quiet;
    quiet.consoleLevel = spdlog::level::warn;
    quiet.fileLevel = spdlog::level::off;
    setLogSettings(quiet);
    IntraIOManager::getInstance().setLogLevel(spdlog::level::warn);
}

}  // namespace tamberline::bench
