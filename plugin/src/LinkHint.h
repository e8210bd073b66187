// What a plugin's missing symbol says about the library it forgot to link. A
// module base (tamberline::market's or tamberline::terrain's) holds no
// process-wide state, so a plugin carries its code itself; one built without
// LIBRARIES naming it loads with a mangled undefined symbol and nothing else.
#pragma once

#include <string>

namespace tamberline::shared_object {

// For a loader error naming an undefined symbol of a tamberline library a plugin
// must link itself: " (<the symbol demangled>): the plugin must link <library>
// (tamberline_add_module(... LIBRARIES <library>))"; otherwise an empty text.
std::string linkHint(const std::string& loaderError);

}  // namespace tamberline::shared_object
