// A recording that a recorder started while the game ran holds the host's
// checkpoint of that moment (meta "checkpoint", see CheckpointRequest.h): verify
// starts the modules from it, at its tick, and leaves out the recorded requests
// the checkpoint's states already hold. Part of tamberline_recorder's verify.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "tamberline/Recording.h"

namespace tamberline::verify {

struct MidGameStart {
    nlohmann::json checkpoint;               // null: the recording starts at the game's first tick
    uint64_t tick = 0;                       // the checkpoint's tick
    std::map<std::string, uint64_t> places;  // by module: requests applied in `tick` before it

    bool holdsOne() const { return !checkpoint.is_null(); }
    // True for a request of `module` stamped (tick, place) that the checkpoint's
    // states hold already.
    bool holds(const std::string& module, uint64_t stampTick, uint64_t place) const;
};

// The checkpoint `recording` starts from, if any. Throws RecordingError for one
// whose tick or places are not whole numbers.
MidGameStart midGameStartOf(RecordingReader& recording);

}  // namespace tamberline::verify
