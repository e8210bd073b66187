// Helpers of the hot-reload tests: the fixture modules' event log, residency of a
// shared object, and the text a successful reload prints (TestSupport.h has the rest).
#pragma once

#include <dlfcn.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "TestSupport.h"

namespace reloadtest {

using tamberline::testing::SnapshotDir;

namespace fs = std::filesystem;

using tamberline::testing::OutputCapture;
using tamberline::testing::ScratchDir;

// The recording fixture appends its events to the file named by RELOAD_FIXTURE_LOG.
class EventLog {
  public:
    explicit EventLog(fs::path file) : location(std::move(file)) {
        setenv("RELOAD_FIXTURE_LOG", location.c_str(), 1);
    }
    ~EventLog() { unsetenv("RELOAD_FIXTURE_LOG"); }
    EventLog(const EventLog&) = delete;
    EventLog& operator=(const EventLog&) = delete;

    const fs::path& file() const { return location; }

    // The events recorded since the last call.
    std::vector<std::string> take() {
        std::vector<std::string> events;
        std::ifstream in(location);
        for (std::string line; std::getline(in, line);) {
            events.push_back(line);
        }
        in.close();
        std::error_code ignored;
        fs::remove(location, ignored);
        return events;
    }

  private:
    fs::path location;
};

using tamberline::testing::readBytes;
using tamberline::testing::writeInPlace;

// True while the loader still holds the shared object at path in memory.
inline bool isResident(const std::string& path) {
    void* handle = dlopen(path.c_str(), RTLD_LAZY | RTLD_NOLOAD);
    if (handle == nullptr) {
        return false;
    }
    dlclose(handle);
    return true;
}

inline std::string savedStateLine(const std::string& oldType) {
    return "📋 Saved UI state: {\"old_type\":\"" + oldType +
           "\",\"ui_state\":{\"economy_window\":false,\"macroentity_window\":true,"
           "\"main_window\":true,\"user_preferences\":{\"font_size\":14,\"theme\":\"dark\"},"
           "\"window_positions\":{\"economy\":[300,200],\"main\":[100,100]}}}\n";
}

// Everything a reload prints up to and including the new module's load line.
inline std::string reloadOpening(const std::string& oldType) {
    return "🔄 Starting ClientUI hot-reload...\n"
           "💾 Saving UI state (windows, preferences)...\n" +
           savedStateLine(oldType) +
           "🗑️ Unloading old ClientUI module...\n"
           "📦 Loading new ClientUI module...\n";
}

// The full output of a successful reload of a module with the given texts.
inline std::string reloadOutput(const std::string& type, const std::string& version) {
    return reloadOpening(type) + "✅ ClientUI module loaded: " + type + " v" + version +
           "\n"
           "🔄 Restoring UI state...\n"
           "📋 Previous type was: \"" +
           type +
           "\"\n"
           "📋 New type is: " +
           type +
           "\n"
           "🖼️ Restored window positions and preferences\n"
           "✅ ClientUI hot-reload completed!\n";
}

inline bool startsWith(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace reloadtest
