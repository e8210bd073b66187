// Helpers of the plugin tests: a private temporary directory for the loader's
// snapshots, and what the process has loaded.
#pragma once

#include <link.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "TestSupport.h"

namespace plugintest {

namespace fs = std::filesystem;

using tamberline::testing::SnapshotDir;

// How many private copies of shared objects the process has loaded right now.
inline int loadedSnapshots() {
    int count = 0;
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* total) {
            if (std::string(info->dlpi_name).find(".snapshot-") != std::string::npos) {
                ++*static_cast<int*>(total);
            }
            return 0;
        },
        &count);
    return count;
}

using tamberline::testing::readBytes;
using tamberline::testing::writeInPlace;

}  // namespace plugintest
