// The world map module as a plugin (globalmap.so).
#include "tamberline/GlobalMapModule.h"
#include "tamberline/ModulePluginEntry.h"

TAMBERLINE_MODULE(tamberline::GlobalMapModule, "GlobalMapModule")
