#include "tamberline/terrain/ModuleBase.h"

#include <stdexcept>

#include "tamberline/JsonDepth.h"
#include "tamberline/ModuleBaseSteps.h"

namespace tamberline {
inline namespace state_revision {

using Steps = details::ModuleBaseSteps<ModuleBase>;

ModuleBase::ModuleBase(const std::string& name) : name(name) {}

void ModuleBase::initialize(const nlohmann::json& newConfig) {
    Steps::initialize(*this, newConfig);
}

void ModuleBase::shutdown() {
    Steps::shutdown(*this);
}

nlohmann::json ModuleBase::process(const nlohmann::json& request) {
    // Checked before anything else, initialized or not: serialising or copying a value
    // recurses once per level.
    requireJsonDepthWithinLimit(request, "Request");
    if (!initialized) {
        throw std::runtime_error("Module " + name + " not initialized");
    }
    return onProcess(request);
}

nlohmann::json ModuleBase::getState() {
    return nlohmann::json{{"module_name", name}, {"initialized", initialized}, {"config", config}};
}

// Absent members keep their present values, and neither hook runs.
void ModuleBase::setState(const nlohmann::json& state) {
    if (!state.is_object()) {
        return;
    }
    requireJsonDepthWithinLimit(state, "State");
    if (auto it = state.find("module_name"); it != state.end()) {
        name = it->get<std::string>();
    }
    if (auto it = state.find("initialized"); it != state.end()) {
        initialized = it->get<bool>();
    }
    if (auto it = state.find("config"); it != state.end()) {
        config = *it;
    }
}

std::string ModuleBase::getName() const {
    return name;
}

void ModuleBase::onInitialize(const nlohmann::json&) {}

void ModuleBase::onShutdown() {}

}  // namespace state_revision
}  // namespace tamberline
