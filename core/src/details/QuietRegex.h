// <regex>, read with GCC's -Wmaybe-uninitialized off: its optimised sanitizer
// builds flag uninitialised reads inside the library's regex compiler, a false
// alarm in its own code. Included before the other standard headers, so that
// the headers <regex> pulls in are read with the warning off too.
#pragma once

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <regex>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
