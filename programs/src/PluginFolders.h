// Where the programs look for a plugin a manifest names without a folder
// ("economy.so") when it is not beside the manifest: the installed modules
// folder of the program's own prefix (<prefix>/<libdir>/tamberline/modules,
// wherever the prefix is), then the modules/ beside the bin/ of a build tree.
#pragma once

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace tamberline::programs {

inline std::vector<std::string> pluginFolders() {
    std::error_code error;
    const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) {
        return {};
    }
    const std::filesystem::path prefix = program.parent_path().parent_path();
    return {(prefix / TAMBERLINE_MODULES_INSTALL_DIR).lexically_normal().string(),
            (prefix / "modules").string()};
}

}  // namespace tamberline::programs
