// TAMBERLINE_API marks what the tamberline libraries export: the libraries are built
// with hidden symbols, so that a shared build offers its public API and nothing
// else. Harmless in a static build. Every public header includes this one, which
// also stops a translation unit compiled below C++17 with a clear message.
#pragma once

#if __cplusplus < 201703L
#error "tamberline headers need C++17 or later (compile with -std=c++17)"
#endif

// TAMBERLINE_LOCAL keeps a private member class of an exported class out of the
// shared libraries' exports: a nested class takes its enclosing class's visibility.
#if defined(__GNUC__) || defined(__clang__)
// Exported from a shared library.
#define TAMBERLINE_API __attribute__((visibility("default")))
// Kept inside a shared library.
#define TAMBERLINE_LOCAL __attribute__((visibility("hidden")))
#else
#define TAMBERLINE_API
#define TAMBERLINE_LOCAL
#endif
