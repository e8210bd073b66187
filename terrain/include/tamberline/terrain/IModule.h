// IModule is the interface a program drives a game module through: lifecycle,
// one JSON request answered by one JSON reply, and a JSON snapshot of its state.
// The module owns all of its state; implementations are used from one thread.
//
// This is the state revision of the module interface. The market module is built
// on another revision (tamberline/market/IModule.h); each lives in its own inline
// namespace, so code written against one still says tamberline::IModule, and one
// program can hold modules of both. A file that includes both headers names them
// tamberline::state_revision::IModule and tamberline::metadata_revision::IModule.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "tamberline/Export.h"
#include "tamberline/JsonAbi.h"

namespace tamberline {
inline namespace state_revision {

class TAMBERLINE_API IModule {
  public:
    virtual ~IModule() = default;

    // Takes a copy of what it keeps of the configuration; may throw what the
    // module's configuration checks throw.
    virtual void initialize(const nlohmann::json& config) = 0;
    // Releases what the module built since initialize; it may be initialized again.
    virtual void shutdown() = 0;
    // One reply per request, owned by the caller. Throws std::runtime_error while
    // the module is not initialized, and what the module's request checks throw.
    virtual nlohmann::json process(const nlohmann::json& request) = 0;
    // A snapshot the caller owns; setState takes one back (see ModuleBase).
    virtual nlohmann::json getState() = 0;
    // Takes back a snapshot of getState.
    virtual void setState(const nlohmann::json& state) = 0;
    // The module's name.
    virtual std::string getName() const = 0;
};

}  // namespace state_revision
}  // namespace tamberline
