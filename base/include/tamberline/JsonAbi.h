// The JSON library's ABI is part of tamberline's: a message holds its JSON value, and
// module calls take and return JSON values, so a program must lay JSON values out as
// the libraries do. The JSON library names its layout by its inline namespace
// (json_abi_v3_11_2, json_abi_diag_v3_11_2 with JSON_DIAGNOSTICS, ...); the base
// library defines one symbol named after the layout it was built with, and every
// translation unit that includes this header refers to the symbol of its own. A
// program compiled with another layout therefore fails to link ("undefined reference
// to tamberline_built_with_json_abi_diag_v3_11_2") and a plugin fails to load, where
// it would otherwise crash at its first message. Every public header that uses JSON
// includes this one.
#pragma once

#include <nlohmann/json.hpp>

#include "tamberline/Export.h"

#if !defined(NLOHMANN_JSON_ABI_TAGS) || !defined(NLOHMANN_JSON_NAMESPACE_VERSION)
#error "tamberline needs nlohmann_json 3.11 or later"
#endif

// Pastes two tokens after expanding them.
#define TAMBERLINE_JSON_ABI_PASTE(a, b) TAMBERLINE_JSON_ABI_PASTE_EXPANDED(a, b)
// The pasting itself.
#define TAMBERLINE_JSON_ABI_PASTE_EXPANDED(a, b) a##b
// Quotes a token after expanding it.
#define TAMBERLINE_JSON_ABI_QUOTE(a) TAMBERLINE_JSON_ABI_QUOTE_EXPANDED(a)
// The quoting itself.
#define TAMBERLINE_JSON_ABI_QUOTE_EXPANDED(a) #a

// The JSON library's layout this translation unit uses, as a token (its inline
// namespace, e.g. json_abi_v3_11_2).
#define TAMBERLINE_JSON_ABI \
    TAMBERLINE_JSON_ABI_PASTE(NLOHMANN_JSON_ABI_TAGS, NLOHMANN_JSON_NAMESPACE_VERSION)
// The same as a string, "json_abi_v3_11_2".
#define TAMBERLINE_JSON_ABI_NAME TAMBERLINE_JSON_ABI_QUOTE(TAMBERLINE_JSON_ABI)
// The symbol the base library defines for that layout.
#define TAMBERLINE_JSON_ABI_SYMBOL \
    TAMBERLINE_JSON_ABI_PASTE(tamberline_built_with_, TAMBERLINE_JSON_ABI)

extern "C" {
// Defined by the base library built with this layout only.
TAMBERLINE_API extern const char TAMBERLINE_JSON_ABI_SYMBOL;
}

namespace tamberline::json_abi {

// The reference, kept in every translation unit (used) even where nothing reads it.
[[maybe_unused]] __attribute__((used)) static const char* const kBuiltWithThisLayout =
    &TAMBERLINE_JSON_ABI_SYMBOL;

}  // namespace tamberline::json_abi
