// Checks the modules of a manifest against a recorded session: the recorded
// requests are fed, in order, to freshly created modules served on this
// process's bus, and each new reply is compared with the recorded reply to the
// same request (matched by "request_id", or else by order on the module's reply
// topic). Part of tamberline_recorder; one verification per process at a time.
//
// A manifest with a "clock" replays the game tick by tick instead: its clock
// starts paused and is stepped to each request's recorded stamp (the tick after
// which its module applied it), where the requests of that tick are fed in the
// order of their places; every recorded tick report is compared with the new one
// of the same tick, so that a changed module shows the first tick whose state
// differs. A request without a recorded stamp (never answered) is left out and
// counted as unmatched. A session recorded from a running host starts from the
// host's checkpoint the recorder noted (MidGameStart.h); any other must have been
// recorded from the host's first tick.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tamberline/Manifest.h"
#include "tamberline/Recording.h"

namespace tamberline::verify {

struct Options {
    // Member names left out at any depth ("timestamp"), or JSON pointers of one
    // member each ("/data/tick").
    std::vector<std::string> ignore;
    std::chrono::milliseconds replyTimeout{10000};
};

// Where two values first differ: a JSON pointer, and the value on each side
// (nullopt when the member is absent there).
struct Difference {
    std::string path;
    std::optional<nlohmann::json> recorded;
    std::optional<nlohmann::json> now;
};

struct Result {
    uint64_t requests = 0;   // fed to the modules
    uint64_t compared = 0;   // replies compared with a recorded one
    uint64_t unmatched = 0;  // requests whose recorded reply is not in the file
    uint64_t ticks = 0;      // with a clock: the tick reports compared
    // A recording started mid-game: the tick of the host's checkpoint it starts
    // from, and the recorded requests left out as its states hold them already.
    std::optional<uint64_t> checkpointTick;
    uint64_t beforeCheckpoint = 0;
    std::string failure;     // empty when every compared reply agrees; else readable lines
};

// The first difference of `recorded` and `now`, walking objects by key and arrays
// by index; nullopt when they are equal. Numbers compare by value.
std::optional<Difference> firstDifference(const nlohmann::json& recorded,
                                          const nlohmann::json& now);
// `value` without the members `ignore` names.
nlohmann::json withoutIgnored(const nlohmann::json& value, const std::vector<std::string>& ignore);

// Runs the check. Throws what creating the modules throws (PluginError, a
// module's initialize) and RecordingError for an unreadable recording.
Result run(RecordingReader& recording, Manifest manifest, const Options& options);

}  // namespace tamberline::verify
