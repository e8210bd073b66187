// TAMBERLINE_MODULE(ClassName, "name") turns a game module into a plugin: written once
// at namespace scope in one source file of a plugin (see tamberline_add_module), it
// defines the plugin's C entry (tamberline/ModuleAbi.h) for ClassName.
//
//     #include "tamberline/ModulePluginEntry.h"
//     class Scout : public tamberline::metadata_revision::ModuleBase { ... };
//     TAMBERLINE_MODULE(Scout, "Scout")
//
// ClassName must derive from exactly one revision's IModule (either ModuleBase will
// do) and be default-constructible; the revision is taken from its base. The name
// must be a string literal. No exception leaves the entry: a constructor that throws
// makes create return null, and its exception's text is kept for the host to report
// (TAMBERLINE_MODULE_CREATE_ERROR_SYMBOL).
#pragma once

#include <cstddef>
#include <cstring>
#include <exception>
#include <type_traits>

#include "tamberline/JsonAbi.h"
#include "tamberline/ModuleAbi.h"
#include "tamberline/market/IModule.h"
#include "tamberline/terrain/IModule.h"

namespace tamberline::plugin_entry {

// True when Module implements the state revision's IModule.
template <typename Module>
constexpr bool kIsStateRevision = std::is_base_of<state_revision::IModule, Module>::value;
// True when Module implements the metadata revision's IModule.
template <typename Module>
constexpr bool kIsMetadataRevision = std::is_base_of<metadata_revision::IModule, Module>::value;

// The IModule the entry hands out for Module, as the host casts it back.
template <typename Module>
using InterfaceOf = std::conditional_t<kIsStateRevision<Module>, state_revision::IModule,
                                       metadata_revision::IModule>;

// The tamberline_module_revision of Module; refuses to compile a class that
// implements neither revision or both.
template <typename Module>
constexpr uint32_t revisionOf() {
    static_assert(
        kIsStateRevision<Module> != kIsMetadataRevision<Module>,
        "TAMBERLINE_MODULE: the class must derive from exactly one module revision "
        "(tamberline::state_revision::IModule or tamberline::metadata_revision::IModule)");
    return kIsStateRevision<Module> ? TAMBERLINE_STATE_REVISION : TAMBERLINE_METADATA_REVISION;
}

// The room for what a constructor threw, end included; a longer text is cut.
constexpr std::size_t kCreateErrorSize = 512;

// Keeps `text` in `room` (kCreateErrorSize bytes), cut to fit.
inline void keepCreateError(char* room, const char* text) noexcept {
    std::strncpy(room, text, kCreateErrorSize - 1);
    room[kCreateErrorSize - 1] = '\0';
}

// The entry's create for Module: a new Module as its IModule pointer, or null
// when its constructor throws (or memory runs out).
template <typename Module>
void* create() noexcept {
    try {
        return static_cast<void*>(static_cast<InterfaceOf<Module>*>(new Module()));
    } catch (...) {
        return nullptr;
    }
}

// The same, keeping what the constructor threw in the room ErrorRoom gives,
// which each call first empties.
template <typename Module, char* (*ErrorRoom)()>
void* createKeepingError() noexcept {
    char* room = ErrorRoom();
    room[0] = '\0';
    try {
        return static_cast<void*>(static_cast<InterfaceOf<Module>*>(new Module()));
    } catch (const std::exception& error) {
        keepCreateError(room, error.what());
    } catch (...) {
        keepCreateError(room, "an exception that is not a std::exception");
    }
    return nullptr;
}

// The module's destructor is virtual through its IModule and, like every destructor
// that is not declared otherwise, cannot throw.
template <typename Module>
void destroy(void* module) noexcept {
    delete static_cast<InterfaceOf<Module>*>(module);
}

}  // namespace tamberline::plugin_entry

// The entry is a static constant, so it needs no construction at load time and leaves
// nothing registered for exit that would keep the plugin in memory; the room for a
// constructor's text is a plain per-thread array for the same reason (a destructor
// registered per thread would).
#define TAMBERLINE_MODULE(ClassName, ModuleName)                                                   \
    static char* tamberline_module_create_error_room() {                                           \
        static thread_local char room[::tamberline::plugin_entry::kCreateErrorSize];               \
        return room;                                                                               \
    }                                                                                              \
    extern "C" __attribute__((visibility("default"))) const char*                                  \
    tamberline_module_create_error() {                                                             \
        return tamberline_module_create_error_room();                                              \
    }                                                                                              \
    extern "C" __attribute__((visibility("default"))) const struct tamberline_module_entry*        \
    tamberline_module_entry() {                                                                    \
        static const struct tamberline_module_entry entry = {                                      \
            TAMBERLINE_MODULE_ABI_VERSION,                                                         \
            ::tamberline::plugin_entry::revisionOf<ClassName>(),                                   \
            "" ModuleName,                                                                         \
            &::tamberline::plugin_entry::createKeepingError<ClassName,                             \
                                                            &tamberline_module_create_error_room>, \
            &::tamberline::plugin_entry::destroy<ClassName>,                                       \
            TAMBERLINE_JSON_ABI_NAME};                                                             \
        return &entry;                                                                             \
    }
