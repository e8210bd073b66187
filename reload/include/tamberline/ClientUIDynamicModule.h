// ClientUIDynamicModule hosts a user-interface module that lives in a shared object loaded at
// run time, and swaps it for a freshly loaded copy (hot reload) around a UI state snapshot.
// Owns the loader handle and the module object; not thread-safe (use it from one thread).
#pragma once

#include <string>

#include "tamberline/Export.h"

class TAMBERLINE_API ClientUIDynamicModule {
  public:
    ClientUIDynamicModule() = default;
    ~ClientUIDynamicModule();

    // The wrapper owns a loader handle and a module object; a copy would release them twice.
    ClientUIDynamicModule(const ClientUIDynamicModule&) = delete;
    ClientUIDynamicModule& operator=(const ClientUIDynamicModule&) = delete;

    // Opens the shared object at path, binds its four entry points and creates the module.
    // Anything already loaded is released first. Returns false, with the reason on
    // standard error and nothing left loaded, when any step fails. Throws only what the
    // module's create_module throws (and std::bad_alloc).
    bool load(const std::string& path);

    // Destroys the module object, then closes its shared object. Does nothing when empty.
    void unload();

    // The module's own texts, or "unknown" when no module is loaded. The text belongs to
    // the loaded module: valid until the next load, unload or hot reload.
    const char* getType() const;
    const char* getVersion() const;

    // Unloads the current module and loads path again, saving the UI state around the swap.
    // Returns what the new load returns, and throws what it throws.
    bool hotReload(const std::string& path);

  private:
    using CreateModuleFn = void* (*)();
    using DestroyModuleFn = void (*)(void*);
    using ModuleTextFn = const char* (*)();

    bool bindEntryPoints();

    void* libraryHandle = nullptr;
    void* moduleHandle = nullptr;
    CreateModuleFn createModuleFn = nullptr;
    DestroyModuleFn destroyModuleFn = nullptr;
    ModuleTextFn getModuleTypeFn = nullptr;
    ModuleTextFn getModuleVersionFn = nullptr;
};
