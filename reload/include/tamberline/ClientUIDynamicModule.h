// ClientUIDynamicModule hosts a user-interface module that lives in a shared object loaded at
// run time, and swaps it for a freshly loaded copy (hot reload) around a UI state snapshot.
// The host never runs the shared object in place: it loads a private copy from the temporary
// directory ($TMPDIR, else /tmp), so a rebuild that rewrites or truncates the original cannot
// change the code under a loaded module. The copy is deleted from the directory as soon as
// it is loaded (its mapping stays), so even a killed host leaves nothing there. Owns the
// loader handle, the module object and that copy; not thread-safe (use it from one thread).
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

    // Copies the shared object at path to a private file, checks that the copy is a complete
    // shared object for this machine, opens it, binds its four entry points and creates the
    // module. Anything already loaded is released first. Returns false after reporting the
    // reason on standard error (a missing, truncated or half-written file included); throws only
    // what the module's create_module throws (and std::bad_alloc).
    bool load(const std::string& path);

    // Destroys the module object, then closes its shared object (the private copy goes with
    // it). Does nothing when empty.
    void unload();

    // The module's own texts, or "unknown" when no module is loaded. The text belongs to
    // the loaded module: valid until the next load, unload or hot reload.
    const char* getType() const;
    // See getType.
    const char* getVersion() const;

    // Unloads the current module and loads path again, saving the UI state around the swap.
    // Returns what the new load returns, and throws what it throws.
    bool hotReload(const std::string& path);

  private:
    using CreateModuleFn = void* (*)();
    using DestroyModuleFn = void (*)(void*);
    using ModuleTextFn = const char* (*)();

    bool openSnapshotOf(const std::string& path);
    bool bindEntryPoints(const std::string& path);
    std::string inTermsOf(const std::string& path, std::string loaderError) const;
    void removeSnapshot();

    void* libraryHandle = nullptr;
    void* moduleHandle = nullptr;
    CreateModuleFn createModuleFn = nullptr;
    DestroyModuleFn destroyModuleFn = nullptr;
    ModuleTextFn getModuleTypeFn = nullptr;
    ModuleTextFn getModuleVersionFn = nullptr;
    // The private copy libraryHandle was opened from; empty when none exists. It is
    // deleted from disk as soon as it is loaded (snapshotOnDisk false); the name
    // stays, so that the loader's messages can be put in terms of the original.
    std::string snapshotPath;
    bool snapshotOnDisk = false;
};
