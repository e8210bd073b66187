#include "LinkHint.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>

namespace tamberline::shared_object {

namespace {

// Where the code a plugin links into itself lives, by the start of its names.
struct LinkedLibrary {
    const char* namePrefix;
    const char* library;
};

constexpr LinkedLibrary kLinkedLibraries[] = {
    {"tamberline::metadata_revision::", "tamberline::market"},
    {"tamberline::IStatefulModule", "tamberline::market"},
    {"tamberline::EconomyModule", "tamberline::market"},
    {"tamberline::AdditiveRandom", "tamberline::market"},
    {"tamberline::state_revision::", "tamberline::terrain"},
    {"tamberline::GlobalMapModule", "tamberline::terrain"},
};

std::string demangled(const std::string& symbol) {
    int status = 0;
    const std::unique_ptr<char, void (*)(void*)> text(
        abi::__cxa_demangle(symbol.c_str(), nullptr, nullptr, &status), &std::free);
    return status == 0 && text ? std::string(text.get()) : symbol;
}

}  // namespace

std::string linkHint(const std::string& loaderError) {
    static const std::string marker = "undefined symbol: ";
    const size_t at = loaderError.find(marker);
    if (at == std::string::npos) {
        return "";
    }
    const size_t start = at + marker.size();
    const size_t end = loaderError.find_first_of(" ,\t(", start);
    const std::string symbol =
        loaderError.substr(start, end == std::string::npos ? end : end - start);
    const std::string name = demangled(symbol);
    // "vtable for ...", "typeinfo for ..." name the class after the prefix.
    for (const LinkedLibrary& linked : kLinkedLibraries) {
        const size_t found = name.find(linked.namePrefix);
        if (found == 0 ||
            (found != std::string::npos && found >= 4 && name.compare(found - 4, 4, "for ") == 0)) {
            return " (" + name + "): the plugin must link " + linked.library +
                   " (tamberline_add_module(... LIBRARIES " + linked.library + "))";
        }
    }
    return "";
}

}  // namespace tamberline::shared_object
