/*
 * Implements the part of a module that does not depend on what it manages: its name, its stored
 * configuration and its initialized flag. A derived class adds its own work through the
 * onInitialize and onShutdown hooks and reads JSON members through getField.
 */
#include "tamberline/market/ModuleBase.h"

#include "tamberline/JsonDepth.h"

#include <utility>

namespace tamberline {
inline namespace metadata_revision {

ModuleBase::ModuleBase(std::string name) : name(std::move(name)) {}

void ModuleBase::initialize(const nlohmann::json& newConfig) {
    // Checked before the copy below, which would recurse once per level.
    requireJsonDepthWithinLimit(newConfig, "Configuration");
    // Stored before the hook runs, because EconomyModule::onInitialize reads inflation_rate from
    // config, not from its argument.
    config = newConfig;
    initialized = true;
    onInitialize(newConfig);
}

void ModuleBase::shutdown() {
    onShutdown();
    initialized = false;
}

std::string ModuleBase::getName() const {
    return name;
}

nlohmann::json ModuleBase::getMetadata() const {
    return nlohmann::json{{"name", name},
                          {"version", "1.0.0"},
                          {"initialized", initialized},
                          {"type", "game_module"}};
}

template <typename T>
T ModuleBase::getField(const nlohmann::json& source, const std::string& key,
                       const T& defaultValue) const {
    if (!source.is_object()) {
        return defaultValue;
    }
    const auto found = source.find(key);
    // A null member counts as absent, so it yields the caller's default.
    if (found == source.end() || found->is_null()) {
        return defaultValue;
    }
    return found->template get<T>();
}

// The template body lives in this source file, so another type needs its own instantiation here to
// link.
template std::string ModuleBase::getField<std::string>(const nlohmann::json&, const std::string&,
                                                       const std::string&) const;
template double ModuleBase::getField<double>(const nlohmann::json&, const std::string&,
                                             const double&) const;

void ModuleBase::onInitialize(const nlohmann::json&) {}

void ModuleBase::onShutdown() {}

}  // namespace metadata_revision
}  // namespace tamberline
