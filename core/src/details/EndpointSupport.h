// What the endpoint's files share: the clocks its timestamps and health
// window read, the size written in its log lines, and the router it reaches.
// Internal to the core library.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "tamberline/Error.h"
#include "tamberline/IntraIO.h"
#include "tamberline/IntraIOManager.h"

namespace tamberline::details {

inline IntraIO::TimePoint systemNow() {
    return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

inline uint64_t millisSinceEpoch(IntraIO::TimePoint t) {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count());
}

// Size of the compact JSON text, for log lines only. Invalid UTF-8 is counted as
// replacement characters instead of throwing, and running out of memory reports 0:
// a log line never costs a message.
inline size_t compactSize(const nlohmann::json& data) noexcept {
    try {
        return data.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).size();
    } catch (...) {
        return 0;
    }
}

// The router, or a clear error once it has been torn down at process exit (an
// endpoint used from a later static destructor would reach freed memory).
inline IntraIOManager& liveRouter() {
    if (IntraIOManager::hasBeenDestroyed()) {
        throw RuntimeError(
            "IntraIO: the message router has already been destroyed at process exit");
    }
    return IntraIOManager::getInstance();
}

}  // namespace tamberline::details
