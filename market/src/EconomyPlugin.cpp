// The market module as a plugin (economy.so). Its three described entry points
// (EconomyEntryPoints.cpp) are linked in beside this entry.
#include "tamberline/EconomyModule.h"
#include "tamberline/ModulePluginEntry.h"

TAMBERLINE_MODULE(tamberline::EconomyModule, "Economy")
