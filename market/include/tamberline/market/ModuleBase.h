// ModuleBase holds what every module of the market program shares: its name, the
// configuration last passed to initialize, and the initialized flag. It runs the
// lifecycle through the hooks onInitialize/onShutdown. Not thread-safe.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "tamberline/Export.h"
#include "tamberline/JsonAbi.h"
#include "tamberline/market/IModule.h"

namespace tamberline {
namespace details {
template <typename ModuleBase>
struct ModuleBaseSteps;
}
inline namespace metadata_revision {

class TAMBERLINE_API ModuleBase : public IModule {
    // The steps both revisions of the module base share.
    friend struct details::ModuleBaseSteps<ModuleBase>;

  public:
    // A module named `name`, not initialized.
    explicit ModuleBase(std::string name);

    // Stores the configuration and marks the module initialized before running the
    // hook, so a throwing hook still leaves both in place. A configuration nested
    // deeper than kMaxJsonDepth (tamberline/JsonDepth.h) throws
    // std::invalid_argument first and changes nothing.
    void initialize(const nlohmann::json& config) override;
    // {"initialized", "name", "type": "game_module", "version": "1.0.0"}; throws only
    // std::bad_alloc.
    nlohmann::json getMetadata() const override;
    // Runs onShutdown, then marks the module not initialized (not when the hook throws).
    void shutdown() override;
    // The name given at construction.
    std::string getName() const override;

    // Reads source[key] as T when source is an object holding a non-null value
    // there, and returns defaultValue otherwise. A value of the wrong kind raises
    // the JSON library's type error 302. Available for std::string and double.
    template <typename T>
    T getField(const nlohmann::json& source, const std::string& key, const T& defaultValue) const;

  protected:
    // Hooks for the module itself; the defaults do nothing. What they throw reaches
    // the caller of initialize or shutdown.
    virtual void onInitialize(const nlohmann::json& config);
    // See onInitialize.
    virtual void onShutdown();

    std::string name;          // the module's name
    nlohmann::json config;     // the last configuration given to initialize
    bool initialized = false;  // between initialize and shutdown
};

// Compiled once, in the library.
extern template std::string ModuleBase::getField<std::string>(const nlohmann::json&,
                                                              const std::string&,
                                                              const std::string&) const;
extern template double ModuleBase::getField<double>(const nlohmann::json&, const std::string&,
                                                    const double&) const;

}  // namespace metadata_revision
}  // namespace tamberline
