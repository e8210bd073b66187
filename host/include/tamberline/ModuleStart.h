// Starting one module of a manifest, as ModuleHost does at start-up, phase by
// phase (load the plugin, create the module, initialize it with its
// configuration), so that a failure names the module, its plugin and the phase,
// and keeps the text of what failed. tamberline_host --check runs the same
// phases, in a child process, to refuse exactly what start-up refuses.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "tamberline/Export.h"
#include "tamberline/HostedModule.h"
#include "tamberline/Manifest.h"
#include "tamberline/ModulePlugin.h"

namespace tamberline {

// A module that could not be started. what() is one line:
// "cannot start module '<module>' (plugin <plugin>): <phase> failed: <reason>".
// A PluginError, so that every plugin fault is one kind of error to its host.
class TAMBERLINE_API ModuleStartError : public PluginError {
  public:
    /// The error of `module`'s `phase` with its `plugin`, for `reason`.
    ModuleStartError(std::string module, std::string plugin, std::string phase, std::string reason);
    const std::string& module() const noexcept;  // the manifest's name of the module
    const std::string& plugin() const noexcept;  // the plugin file's path
    // "load", "create", "initialize" or "restore".
    const std::string& phase() const noexcept;
    // What failed, as the plugin loader or the module's exception said it.
    const std::string& reason() const noexcept;

  private:
    std::string moduleName, pluginPath, phaseName, reasonText;
};

// Loads `declared`'s plugin, creates its module and initializes it with its
// configuration; `entering`, when set, is called with each phase's name before
// it runs. Throws ModuleStartError; nothing of the plugin stays loaded then.
TAMBERLINE_API std::unique_ptr<HostedModule> startModule(
    const ManifestModule& declared, const std::function<void(const char* phase)>& entering = {});

}  // namespace tamberline
