// tamberline_host --check: each module started as start-up starts it, but in a
// child process of its own, so that nothing a plugin does while it is loaded,
// made or initialized (a constructor that crashes, a thread it leaves running)
// can harm the check or the next module's.
#pragma once

#include <string>

#include "tamberline/Manifest.h"

namespace tamberline::programs {

// Starts `declared` in a child process (tamberline::startModule), shuts it down
// there and returns the line start-up would refuse it with (ModuleStartError's
// text), or an empty text when it starts. A child that dies names the phase it
// was in and the signal or status it ended with.
std::string checkModuleInChild(const ManifestModule& declared);

}  // namespace tamberline::programs
