/*
 * Fixes the headers' version string into the library when it is compiled.
 */
#include "tamberline/Version.h"

namespace tamberline {

const char* version() noexcept {
    return TAMBERLINE_VERSION_STRING;
}

}  // namespace tamberline
