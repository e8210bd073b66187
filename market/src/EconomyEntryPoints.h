// Entry points through which a host creates, names and destroys the market module.
// They are part of the market program and of the market's plugin (economy.so), not
// of the market library, so a game that links the library may define functions of
// these names itself. createModule returns a new, uninitialized module (it throws
// std::bad_alloc only when memory runs out); the caller owns it until it hands it to
// destroyModule, which deletes it without calling shutdown and accepts null.
#pragma once

#include "tamberline/Export.h"
#include "tamberline/market/IModule.h"

extern "C" {
TAMBERLINE_API tamberline::metadata_revision::IModule* createModule();
TAMBERLINE_API const char* getModuleName();
TAMBERLINE_API void destroyModule(tamberline::metadata_revision::IModule* module);
}
