// ModulePlugin is one loaded game-module plugin: a private snapshot of the shared
// object, opened and checked (complete ELF file, entry symbol present, known ABI
// version and revision). Modules it creates keep it loaded; the snapshot file is
// removed as soon as it is open, so nothing is left on disk even if the process is
// killed. Thread-safe once loaded (it is immutable).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include "tamberline/Error.h"
#include "tamberline/Export.h"
#include "tamberline/HostedModule.h"

namespace tamberline {

// Why a plugin could not be loaded or could not make a module; what() is one clear
// line naming the file and the reason (for instance "foreign ABI version 7").
class TAMBERLINE_API PluginError : public std::runtime_error, public Error {
  public:
    using std::runtime_error::runtime_error;
};

class TAMBERLINE_API ModulePlugin : public std::enable_shared_from_this<ModulePlugin> {
  public:
    // Loads `path`. Throws PluginError for a missing, incomplete or foreign file, a
    // missing entry or an unknown ABI version or revision; then no handle and no
    // snapshot file are left behind.
    static std::shared_ptr<ModulePlugin> load(const std::string& path);
    ~ModulePlugin();

    // The path it was loaded from, as given to load.
    const std::string& path() const;
    const std::string& name() const;  // the entry's name
    unsigned revision() const;        // the entry's revision
    // How many plugins this process left loaded at their unloading because a
    // thread their code started was still running after their modules'
    // shutdown (each said so once on standard error). A program that has
    // some should end without running its static destructors (std::_Exit),
    // since those threads may still be using what they would destroy.
    static size_t keptLoaded();

    // A new, uninitialized module. Throws PluginError when the plugin's create
    // returns null.
    std::unique_ptr<HostedModule> create() const;

  private:
    struct Loaded;
    TAMBERLINE_LOCAL explicit ModulePlugin(std::unique_ptr<Loaded> loaded);
    std::unique_ptr<Loaded> loaded;
};

}  // namespace tamberline
