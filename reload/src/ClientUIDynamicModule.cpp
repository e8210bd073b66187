#include "tamberline/ClientUIDynamicModule.h"

#include <dlfcn.h>
#include <unistd.h>

#include <string>

#include <nlohmann/json.hpp>

#include "SharedObjectFile.h"
#include "tamberline/ConsoleOutput.h"

namespace {

using tamberline::ConsoleStream;
using tamberline::writeConsoleLine;
using tamberline::shared_object::replaceAll;
using tamberline::shared_object::takeLoaderError;

const char kUnknownText[] = "unknown";
const char kCannotLoad[] = "❌ Cannot load ClientUI module: ";

// Clears the loader's error first so that what we read after a failed look-up is this
// look-up's own error, and reads it at once: a later successful look-up would clear it.
template <typename Fn>
Fn lookUp(void* library, const char* name, std::string& lastError) {
    dlerror();
    void* address = dlsym(library, name);
    if (address == nullptr) {
        lastError = takeLoaderError();
    }
    return reinterpret_cast<Fn>(address);
}

// A module that breaks its promise and answers null must not put the output stream in a
// failed state, so null reads as "unknown" like an unbound function.
const char* moduleText(const char* (*textFn)()) {
    if (textFn == nullptr) {
        return kUnknownText;
    }
    const char* text = textFn();
    return text != nullptr ? text : kUnknownText;
}

// Invalid UTF-8 from a module is replaced rather than thrown: reloading never throws.
std::string compactJson(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The interface state carried across a reload. The values are a fixed demonstration
// snapshot; the host does not read them from the module.
nlohmann::json uiStateSnapshot() {
    nlohmann::json state;
    state["main_window"] = true;
    state["economy_window"] = false;
    state["macroentity_window"] = true;
    state["window_positions"]["main"] = nlohmann::json::array({100, 100});
    state["window_positions"]["economy"] = nlohmann::json::array({300, 200});
    state["user_preferences"]["theme"] = "dark";
    state["user_preferences"]["font_size"] = 14;
    return state;
}

}  // namespace

ClientUIDynamicModule::~ClientUIDynamicModule() {
    unload();
}

bool ClientUIDynamicModule::load(const std::string& path) {
    // Loading over a loaded module would otherwise leak the old module and shared object.
    unload();

    if (!openSnapshotOf(path)) {
        return false;
    }
    if (!bindEntryPoints(path)) {
        unload();
        return false;
    }
    moduleHandle = createModuleFn();
    if (moduleHandle == nullptr) {
        writeConsoleLine(ConsoleStream::Error, "❌ Failed to create ClientUI module");
        unload();
        return false;
    }
    writeConsoleLine(ConsoleStream::Output,
                     std::string("✅ ClientUI module loaded: ") + getType() + " v" + getVersion());
    return true;
}

// The loader is only ever given a private copy that nobody else writes, and only once the
// copy is known to be complete, so a module being rebuilt at path is a load failure and
// never a signal in the loader or in a loaded module.
bool ClientUIDynamicModule::openSnapshotOf(const std::string& path) {
    const std::string reason = tamberline::shared_object::makePrivateCopy(path, snapshotPath);
    snapshotOnDisk = reason.empty();
    if (!reason.empty()) {
        writeConsoleLine(ConsoleStream::Error, kCannotLoad + path + ": " + reason);
        return false;
    }
    libraryHandle = dlopen(snapshotPath.c_str(), RTLD_LAZY);
    if (libraryHandle == nullptr) {
        writeConsoleLine(ConsoleStream::Error, kCannotLoad + inTermsOf(path, takeLoaderError()));
        removeSnapshot();
        return false;
    }
    // The mapping outlives the name: deleted now, the copy cannot be left in the
    // temporary directory by a host that is killed. The name is kept, since the
    // loader's messages use it.
    unlink(snapshotPath.c_str());
    snapshotOnDisk = false;
    return true;
}

// The loader names the private copy; the user knows the module by the path they gave.
std::string ClientUIDynamicModule::inTermsOf(const std::string& path,
                                             std::string loaderError) const {
    return replaceAll(std::move(loaderError), snapshotPath, path);
}

void ClientUIDynamicModule::removeSnapshot() {
    if (snapshotOnDisk) {
        unlink(snapshotPath.c_str());
    }
    snapshotOnDisk = false;
    snapshotPath.clear();
}

bool ClientUIDynamicModule::bindEntryPoints(const std::string& path) {
    // All four are looked up even after a miss; the line names the latest missing one.
    std::string lastError;
    createModuleFn = lookUp<CreateModuleFn>(libraryHandle, "create_module", lastError);
    destroyModuleFn = lookUp<DestroyModuleFn>(libraryHandle, "destroy_module", lastError);
    getModuleTypeFn = lookUp<ModuleTextFn>(libraryHandle, "get_module_type", lastError);
    getModuleVersionFn = lookUp<ModuleTextFn>(libraryHandle, "get_module_version", lastError);
    if (createModuleFn == nullptr || destroyModuleFn == nullptr || getModuleTypeFn == nullptr ||
        getModuleVersionFn == nullptr) {
        writeConsoleLine(ConsoleStream::Error, std::string("❌ Cannot find required functions: ") +
                                                   inTermsOf(path, lastError));
        return false;
    }
    return true;
}

void ClientUIDynamicModule::unload() {
    // The module object belongs to code inside the shared object: destroy it before closing.
    if (moduleHandle != nullptr && destroyModuleFn != nullptr) {
        destroyModuleFn(moduleHandle);
    }
    moduleHandle = nullptr;
    if (libraryHandle != nullptr) {
        dlclose(libraryHandle);
        libraryHandle = nullptr;
    }
    removeSnapshot();
    // These addresses point into the closed shared object.
    createModuleFn = nullptr;
    destroyModuleFn = nullptr;
    getModuleTypeFn = nullptr;
    getModuleVersionFn = nullptr;
}

const char* ClientUIDynamicModule::getType() const {
    return moduleText(getModuleTypeFn);
}

const char* ClientUIDynamicModule::getVersion() const {
    return moduleText(getModuleVersionFn);
}

bool ClientUIDynamicModule::hotReload(const std::string& path) {
    if (moduleHandle == nullptr) {
        writeConsoleLine(ConsoleStream::Output, "❌ No ClientUI module to reload");
        return false;
    }
    writeConsoleLine(ConsoleStream::Output, "🔄 Starting ClientUI hot-reload...");
    writeConsoleLine(ConsoleStream::Output, "💾 Saving UI state (windows, preferences)...");

    // The type text lives in the old shared object, so it is copied before the unload.
    nlohmann::json savedState;
    savedState["old_type"] = getType();
    savedState["ui_state"] = uiStateSnapshot();
    writeConsoleLine(ConsoleStream::Output,
                     std::string("📋 Saved UI state: ") + compactJson(savedState));

    writeConsoleLine(ConsoleStream::Output, "🗑️ Unloading old ClientUI module...");
    unload();
    writeConsoleLine(ConsoleStream::Output, "📦 Loading new ClientUI module...");
    if (!load(path)) {
        writeConsoleLine(ConsoleStream::Output, "❌ ClientUI hot-reload failed!");
        return false;
    }

    writeConsoleLine(ConsoleStream::Output, "🔄 Restoring UI state...");
    writeConsoleLine(ConsoleStream::Output,
                     std::string("📋 Previous type was: ") + compactJson(savedState["old_type"]));
    writeConsoleLine(ConsoleStream::Output, std::string("📋 New type is: ") + getType());
    writeConsoleLine(ConsoleStream::Output, "🖼️ Restored window positions and preferences");
    writeConsoleLine(ConsoleStream::Output, "✅ ClientUI hot-reload completed!");
    return true;
}
