// C-linkage entry points that describe the market module to a host.
#include "EconomyEntryPoints.h"

#include "tamberline/EconomyModule.h"

extern "C" {

tamberline::metadata_revision::IModule* createModule() {
    return new tamberline::EconomyModule();
}

const char* getModuleName() {
    return "Economy";
}

void destroyModule(tamberline::metadata_revision::IModule* module) {
    delete module;
}
}
