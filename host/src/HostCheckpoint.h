// A clocked host's checkpoint: what a game is between two ticks, so that a host
// (or verify) started from it goes on exactly where the game stood. As JSON (the
// "checkpoint" member of the control topic's checkpoint reply, and what
// ModuleHostOptions::checkpoint takes):
//
//   {"tick": K,                                   -- the last tick run
//    "places": {"<module>": P},                   -- requests each applied since
//    "states": {"<module>": <saveState>},         -- the stateful modules'
//    "pending": [{"module", "topic", "message"}]} -- published at tick K's barrier,
//                                                    heard by the others in tick K+1
//
// A module's state and place are taken under one hold, so the state holds exactly
// the requests stamped (K, p) for p < P. Internal to the host.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tamberline/HostedModule.h"
#include "tamberline/IIO.h"
#include "tamberline/ModuleService.h"

namespace tamberline::details {

struct TickStamp;

// One message a module published at the last barrier.
struct CarriedMessage {
    std::string module;  // the publisher, whose event endpoint sends it again
    std::string topic;
    nlohmann::json message;
};

struct HostCheckpoint {
    uint64_t tick = 0;
    std::map<std::string, uint64_t> places;
    std::map<std::string, nlohmann::json> states;
    std::vector<CarriedMessage> pending;

    nlohmann::json toJson() const;
    // Checks `value` against the modules of the manifest (`modules`, with whether
    // each carries a state): every member's shape, no module the manifest lacks,
    // a state for each stateful module and none for another. Throws
    // std::invalid_argument saying what is wrong.
    static HostCheckpoint fromJson(const nlohmann::json& value,
                                   const std::map<std::string, bool>& modules);
};

// One module as a checkpoint reads and restores it.
struct CheckpointedModule {
    const std::string* name;
    ModuleService* service;
    TickStamp* stamp;  // null without a clock
    // How long its saveState may take in a checkpoint the clock waits for (its
    // tick deadline); 0: as long as it takes.
    std::chrono::milliseconds deadline{0};
};

// Each module's state and place, under its hold; what throws names the module.
void captureModules(HostCheckpoint& checkpoint, const std::vector<CheckpointedModule>& modules);
// The same for one module its caller holds already (`held`, from withModule).
void captureHeld(HostCheckpoint& checkpoint, const CheckpointedModule& module, HostedModule& held);
// Each module's state and place with every module held at once, each by a
// thread of its own, in the order of `modules`; `whileHeld` then runs on the
// calling thread, all still held, and what it throws is rethrown once they are
// let go. Returns why there is no checkpoint instead (whileHeld not run): a
// module stuck already, a saveState that threw, or one past its module's
// deadline, which is left to its thread, the module marked stuck (it is let go
// of once that call returns), while the others are let go of at once.
std::optional<std::string> captureAllHeld(HostCheckpoint& checkpoint,
                                          const std::vector<CheckpointedModule>& modules,
                                          const std::function<void()>& whileHeld);
// The control topic's answer to a checkpoint request, taken between two ticks:
// {"status": "success", "checkpoint": {...}}, or an error naming the module whose
// state could not be saved. A module whose saveState runs past its deadline is
// marked stuck and left to that call: the checkpoint fails naming it.
nlohmann::json checkpointReply(uint64_t tick, const std::vector<CarriedMessage>& lastBarrier,
                               const std::vector<CheckpointedModule>& modules);
// Reads `value` against `modules` (see fromJson; without a clock it may hold
// states only), then restores each module's state, and its stamp (tick, place),
// under its hold. Returns what the clock restores. Throws std::invalid_argument
// for a checkpoint that does not fit, std::runtime_error naming the module whose
// restore failed.
HostCheckpoint restoreModules(const nlohmann::json& value,
                              const std::vector<CheckpointedModule>& modules, bool clocked);

}  // namespace tamberline::details
