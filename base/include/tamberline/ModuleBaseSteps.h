// What both revisions of ModuleBase (tamberline/terrain/ModuleBase.h and
// tamberline/market/ModuleBase.h) do alike: each keeps its name, the last
// configuration and whether it is initialized, and calls its hooks around the
// same steps. One implementation, so that the two cannot drift apart. Internal
// to the module libraries (each ModuleBase befriends it); not part of the API.
#pragma once

#include <nlohmann/json.hpp>

#include "tamberline/JsonDepth.h"

namespace tamberline::details {

template <typename ModuleBase>
struct ModuleBaseSteps {
    // The configuration is checked before it is copied (the copy recurses once
    // per level), then kept; the hook sees it once the module counts as initialized.
    static void initialize(ModuleBase& module, const nlohmann::json& newConfig) {
        requireJsonDepthWithinLimit(newConfig, "Configuration");
        module.config = newConfig;
        module.initialized = true;
        module.onInitialize(newConfig);
    }

    // The hook runs while the module still counts as initialized.
    static void shutdown(ModuleBase& module) {
        module.onShutdown();
        module.initialized = false;
    }
};

}  // namespace tamberline::details
