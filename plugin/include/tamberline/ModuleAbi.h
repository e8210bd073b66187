// The C boundary between a host and a game-module plugin. A plugin exports one
// function, named by TAMBERLINE_MODULE_ENTRY_SYMBOL, returning a pointer to a
// static tamberline_module_entry. The struct's first member is always the ABI
// version, so a host reads that before anything else and refuses a plugin built
// for a version it does not know. Everything the entry points to has static
// storage in the plugin and stays valid while the plugin is loaded. The header is
// C (C11 and later) as well as C++.
#pragma once

#include <stdint.h>

// Raised whenever the layout or meaning of tamberline_module_entry changes.
// Version 2 added json_abi.
#define TAMBERLINE_MODULE_ABI_VERSION 2u
// The name of the one function a plugin exports, as dlsym looks it up.
#define TAMBERLINE_MODULE_ENTRY_SYMBOL "tamberline_module_entry"
// The name of a function a plugin may export beside its entry, of type
// tamberline_module_create_error_function: why the last `create` on the calling
// thread returned null (the module's constructor's exception text), or an empty
// text. A host that finds it reports that text; one that does not, or a plugin
// without it, keeps to "create returned null". TAMBERLINE_MODULE defines it.
#define TAMBERLINE_MODULE_CREATE_ERROR_SYMBOL "tamberline_module_create_error"

#ifdef __cplusplus
extern "C" {
#endif

// Which module interface the pointer returned by `create` implements. The entry
// holds it as a uint32_t; C++ gives the enumeration that type as well.
enum tamberline_module_revision
#ifdef __cplusplus
    : uint32_t
#endif
{
    // tamberline::state_revision::IModule (tamberline/terrain/IModule.h)
    TAMBERLINE_STATE_REVISION = 1,
    // tamberline::metadata_revision::IModule (tamberline/market/IModule.h)
    TAMBERLINE_METADATA_REVISION = 2,
};

// What a plugin's entry function returns: its ABI version, its module's
// interface and name, how to make and delete its module, and the ABI of the JSON
// library its module's calls take and return. Static in the plugin.
struct tamberline_module_entry {
    uint32_t abi_version;  // TAMBERLINE_MODULE_ABI_VERSION of the plugin's build
    uint32_t revision;     // a tamberline_module_revision
    const char* name;      // the module's name, static storage
    // A new, uninitialized module of `revision`, owned by the caller until it is
    // handed to `destroy`; null when it could not be made. Never throws.
    void* (*create)(void);
    // Deletes what `create` returned; accepts null. Never throws.
    void (*destroy)(void* module);
    // The JSON library's ABI the plugin was compiled with, TAMBERLINE_JSON_ABI_NAME of
    // tamberline/JsonAbi.h ("json_abi_v3_11_2"), static storage. A host refuses a
    // plugin whose JSON values are laid out differently from its own.
    const char* json_abi;
};

// The type of the exported entry function: it returns the plugin's static entry,
// never null, and never throws.
typedef const struct tamberline_module_entry* (*tamberline_module_entry_function)(void);

// The type of the optional TAMBERLINE_MODULE_CREATE_ERROR_SYMBOL: a text of static
// (per-thread) storage in the plugin, never null, valid until the thread's next
// `create`; never throws.
typedef const char* (*tamberline_module_create_error_function)(void);

#ifdef __cplusplus
}
#endif
