// HostedModule puts a game module of either interface revision behind one face,
// so a host serves, saves and restores any module the same way. It owns the
// module it wraps (and, for a module made by a plugin, keeps the plugin loaded
// until the module is gone, and deletes it through the plugin's own destroy). Not
// thread-safe: one thread drives a module.
//
// Across a reload a host carries what saveState returns into the new module. A
// module that offers no state (hasState() false: a metadata-revision module without
// IStatefulModule) carries nothing: the new module is only initialized from its
// configuration, as at start, and whatever the old one had built up since is gone.
// A state-revision module always offers its getState snapshot; for the world map that
// is its configuration, from which the new instance generates every chunk again
// exactly as the old one did (its cache starts empty).
#pragma once

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "tamberline/Export.h"
#include "tamberline/JsonAbi.h"
#include "tamberline/market/IModule.h"
#include "tamberline/market/ITickingModule.h"
#include "tamberline/terrain/IModule.h"

namespace tamberline {

class TAMBERLINE_API HostedModule {
  public:
    virtual ~HostedModule() = default;

    // The module's getName().
    virtual std::string name() const = 0;
    // 1 for the state revision, 2 for the metadata revision (tamberline_module_revision).
    virtual unsigned revision() const = 0;
    // The module's own calls; what they throw is the module's.
    // Configures the module; called once, before any request.
    virtual void initialize(const nlohmann::json& config) = 0;
    // Answers one request with the module's reply.
    virtual nlohmann::json process(const nlohmann::json& request) = 0;
    // Stops the module; the owner calls it once, before destroying it.
    virtual void shutdown() = 0;

    // True when the module can carry its state across a reload: getState/setState
    // of the state revision, or IStatefulModule implemented beside the metadata one.
    virtual bool hasState() const = 0;
    // The state to carry; throws std::logic_error when hasState() is false.
    virtual nlohmann::json saveState() = 0;
    // Takes a state from saveState into an initialized module; throws what the
    // module throws, std::logic_error when hasState() is false.
    virtual void restoreState(const nlohmann::json& state) = 0;

    // The module's ITickingModule, or null when it implements none (a module that
    // only answers requests). Owned by the module; valid while it lives.
    virtual ITickingModule* ticking() { return nullptr; }

    // Wrap a module a program created itself; throw std::invalid_argument for null.
    static std::unique_ptr<HostedModule> wrap(std::unique_ptr<state_revision::IModule> module);
    // The same for a metadata-revision module.
    static std::unique_ptr<HostedModule> wrap(std::unique_ptr<metadata_revision::IModule> module);
};

}  // namespace tamberline
