// How the plugin loader wraps a module that a plugin's entry created; internal to the
// plugin library.
#pragma once

#include <memory>
#include <string>

#include "tamberline/HostedModule.h"
#include "tamberline/ModuleAbi.h"

namespace tamberline::details {

// Takes ownership of module, a pointer to the IModule of revision (a known
// tamberline_module_revision) as the entry's create returned it: destroy deletes it,
// and plugin is kept alive until then. If wrapping throws (std::bad_alloc), the
// module is destroyed first. Its lifecycle calls run under `threadMark` (the
// plugin's, see PluginThreads.h).
std::unique_ptr<HostedModule> wrapPluginModule(void* module, unsigned revision,
                                               void (*destroy)(void*),
                                               std::shared_ptr<const void> plugin,
                                               const std::string* threadMark);

}  // namespace tamberline::details
