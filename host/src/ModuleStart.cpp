#include "tamberline/ModuleStart.h"

#include <exception>
#include <utility>

namespace tamberline {

namespace {

// The loader's texts begin with the file they name, which the start error names
// already.
std::string withoutPrefix(const std::string& text, const std::string& plugin) {
    for (const std::string& prefix : {"Cannot load module plugin " + plugin + ": ",
                                      "Cannot create a module from plugin " + plugin + ": "}) {
        if (text.compare(0, prefix.size(), prefix) == 0) {
            return text.substr(prefix.size());
        }
    }
    return text;
}

std::string describe(const std::string& module, const std::string& plugin, const std::string& phase,
                     const std::string& reason) {
    return "cannot start module '" + module + "' (plugin " + plugin + "): " + phase +
           " failed: " + reason;
}

}  // namespace

ModuleStartError::ModuleStartError(std::string module, std::string plugin, std::string phase,
                                   std::string reason)
    : PluginError(describe(module, plugin, phase, reason)),
      moduleName(std::move(module)),
      pluginPath(std::move(plugin)),
      phaseName(std::move(phase)),
      reasonText(std::move(reason)) {}

const std::string& ModuleStartError::module() const noexcept {
    return moduleName;
}
const std::string& ModuleStartError::plugin() const noexcept {
    return pluginPath;
}
const std::string& ModuleStartError::phase() const noexcept {
    return phaseName;
}
const std::string& ModuleStartError::reason() const noexcept {
    return reasonText;
}

std::unique_ptr<HostedModule> startModule(const ManifestModule& declared,
                                          const std::function<void(const char* phase)>& entering) {
    const char* phase = "load";
    try {
        if (entering) {
            entering(phase);
        }
        const std::shared_ptr<ModulePlugin> plugin = ModulePlugin::load(declared.plugin);
        phase = "create";
        if (entering) {
            entering(phase);
        }
        std::unique_ptr<HostedModule> module = plugin->create();
        phase = "initialize";
        if (entering) {
            entering(phase);
        }
        module->initialize(declared.config);
        return module;
    } catch (const std::exception& error) {
        throw ModuleStartError(declared.name, declared.plugin, phase,
                               withoutPrefix(error.what(), declared.plugin));
    } catch (...) {
        throw ModuleStartError(declared.name, declared.plugin, phase,
                               "an exception that is not a std::exception");
    }
}

}  // namespace tamberline
