// ModuleBase carries what every module shares (name, last configuration, the
// initialized flag), runs the lifecycle through the on* hooks and refuses
// requests until the module is initialized. It owns its fields; no locking.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "tamberline/Export.h"
#include "tamberline/JsonAbi.h"
#include "tamberline/terrain/IModule.h"

namespace tamberline {
namespace details {
template <typename ModuleBase>
struct ModuleBaseSteps;
}
inline namespace state_revision {

class TAMBERLINE_API ModuleBase : public IModule {
    // The steps both revisions of the module base share.
    friend struct details::ModuleBaseSteps<ModuleBase>;

  public:
    // A module named `name`, not initialized.
    explicit ModuleBase(const std::string& name);

    // Stores the configuration and marks the module initialized before the
    // hook runs, so a failing hook leaves both in place. A configuration nested
    // deeper than kMaxJsonDepth (tamberline/JsonDepth.h) throws
    // std::invalid_argument first and changes nothing.
    void initialize(const nlohmann::json& config) override;
    // Runs onShutdown, then marks the module not initialized (not when the hook throws).
    void shutdown() override;
    // Throws std::invalid_argument for a request nested deeper than kMaxJsonDepth, before
    // anything else; then std::runtime_error "Module <name> not initialized" while not
    // initialized, otherwise what onProcess throws.
    nlohmann::json process(const nlohmann::json& request) override;
    // {"config": ..., "initialized": ..., "module_name": ...}
    nlohmann::json getState() override;
    // Restores the members present, in the order module_name, initialized, config,
    // without running hooks. A non-object is ignored; a member of the wrong kind
    // throws the JSON library's type error 302 after the earlier ones are applied;
    // an object nested deeper than kMaxJsonDepth throws std::invalid_argument first.
    void setState(const nlohmann::json& state) override;
    // The name given at construction.
    std::string getName() const override;

    // Hooks for the module itself; the defaults do nothing. What they throw reaches
    // the caller of initialize, shutdown or process.
    virtual void onInitialize(const nlohmann::json& config);
    // See onInitialize.
    virtual void onShutdown();
    // The reply to a request of an initialized module, owned by the caller.
    virtual nlohmann::json onProcess(const nlohmann::json& request) = 0;

  protected:
    std::string name;          // the module's name
    nlohmann::json config;     // the last configuration given to initialize
    bool initialized = false;  // between initialize and shutdown
};

}  // namespace state_revision
}  // namespace tamberline
