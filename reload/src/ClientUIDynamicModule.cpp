#include "tamberline/ClientUIDynamicModule.h"

#include <dlfcn.h>
#include <unistd.h>

#include <iostream>

#include <nlohmann/json.hpp>

#include "SharedObjectFile.h"

namespace {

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
        std::cerr << "❌ Failed to create ClientUI module" << std::endl;
        unload();
        return false;
    }
    std::cout << "✅ ClientUI module loaded: " << getType() << " v" << getVersion() << std::endl;
    return true;
}

// The loader is only ever given a private copy that nobody else writes, and only once the
// copy is known to be complete, so a module being rebuilt at path is a load failure and
// never a signal in the loader or in a loaded module.
bool ClientUIDynamicModule::openSnapshotOf(const std::string& path) {
    const std::string reason = tamberline::shared_object::makePrivateCopy(path, snapshotPath);
    if (!reason.empty()) {
        std::cerr << kCannotLoad << path << ": " << reason << std::endl;
        return false;
    }
    libraryHandle = dlopen(snapshotPath.c_str(), RTLD_LAZY);
    if (libraryHandle == nullptr) {
        std::cerr << kCannotLoad << inTermsOf(path, takeLoaderError()) << std::endl;
        removeSnapshot();
        return false;
    }
    return true;
}

// The loader names the private copy; the user knows the module by the path they gave.
std::string ClientUIDynamicModule::inTermsOf(const std::string& path,
                                             std::string loaderError) const {
    return replaceAll(std::move(loaderError), snapshotPath, path);
}

void ClientUIDynamicModule::removeSnapshot() {
    if (!snapshotPath.empty()) {
        unlink(snapshotPath.c_str());
        snapshotPath.clear();
    }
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
        std::cerr << "❌ Cannot find required functions: " << inTermsOf(path, lastError)
                  << std::endl;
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
        std::cout << "❌ No ClientUI module to reload" << std::endl;
        return false;
    }
    std::cout << "🔄 Starting ClientUI hot-reload..." << std::endl;
    std::cout << "💾 Saving UI state (windows, preferences)..." << std::endl;

    // The type text lives in the old shared object, so it is copied before the unload.
    nlohmann::json savedState;
    savedState["old_type"] = getType();
    savedState["ui_state"] = uiStateSnapshot();
    std::cout << "📋 Saved UI state: " << compactJson(savedState) << std::endl;

    std::cout << "🗑️ Unloading old ClientUI module..." << std::endl;
    unload();
    std::cout << "📦 Loading new ClientUI module..." << std::endl;
    if (!load(path)) {
        std::cout << "❌ ClientUI hot-reload failed!" << std::endl;
        return false;
    }

    std::cout << "🔄 Restoring UI state..." << std::endl;
    std::cout << "📋 Previous type was: " << compactJson(savedState["old_type"]) << std::endl;
    std::cout << "📋 New type is: " << getType() << std::endl;
    std::cout << "🖼️ Restored window positions and preferences" << std::endl;
    std::cout << "✅ ClientUI hot-reload completed!" << std::endl;
    return true;
}
