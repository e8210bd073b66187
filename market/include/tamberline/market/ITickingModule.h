// ITickingModule is an optional extension a module of either interface revision
// may implement beside its IModule (as IStatefulModule is), so that a host with a
// clock makes it part of the running game: the module names the topics it listens
// to, gets a call for each message that arrives on them and a call for each tick
// it takes part in, and publishes through the TickContext those calls hand it.
// A host finds it with dynamic_cast; a module without it only answers requests.
//
// A tick is a barrier: what a module publishes during tick k reaches the bus when
// every module has finished tick k, and is delivered to the listeners before any
// of them begins tick k+1, in the order of the manifest's modules and, within one
// module, the order of its publish calls. A message carries its topic and its
// content only: a module never learns which module sent it.
//
// Not thread-safe: the host never calls a module from two threads at once (its
// requests, messages and ticks take turns).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tamberline/Export.h"

namespace tamberline {

// What a ticking module sees of the host during onMessage and onTick. Valid only
// during the call it is handed to; a module must not keep it.
class TAMBERLINE_API TickContext {
  public:
    virtual ~TickContext() = default;

    // Publishes `message` under `topic` from the module's endpoint at the end of the
    // current tick, with the bus's rules and counters. Returns false, dropping the
    // message (counted), once the module has published as many messages in this
    // tick as the host allows. Throws std::invalid_argument for a topic the bus
    // refuses or a message nested deeper than the bus takes; nothing is kept then.
    virtual bool publish(const std::string& topic, const nlohmann::json& message) = 0;
    // The tick being run, counted from 1.
    virtual uint64_t tick() const = 0;
    // The simulated time of this tick in seconds: tick() times the clock's step,
    // whatever the wall clock did.
    virtual double time() const = 0;
};

class TAMBERLINE_API ITickingModule {
  public:
    virtual ~ITickingModule() = default;

    // The topic patterns (the bus's pattern language) whose messages the module
    // hears. Read when the module starts and again after each reload.
    virtual std::vector<std::string> listenTopics() const = 0;
    // One message that arrived on a listened topic during the previous tick (or
    // from outside the host since then). What it throws is counted and logged.
    virtual void onMessage(const std::string& topic, const nlohmann::json& message,
                           TickContext& context) = 0;
    // One tick the module takes part in (every tick, or every Nth as the manifest
    // says), after the messages of the previous tick. What it throws is counted
    // and logged; the other modules go on.
    virtual void onTick(TickContext& context) = 0;
};

}  // namespace tamberline
