// A game linking the market library with C functions of the names the market's
// program and plugin use: it links, and its own functions are the ones it calls.
#include <cstring>
#include <iostream>

#include "tamberline/EconomyModule.h"

extern "C" const char* getModuleName() {
    return "TradeScout";
}

extern "C" void* createModule() {
    return nullptr;
}

int main() {
    tamberline::EconomyModule market;
    if (std::strcmp(getModuleName(), "TradeScout") != 0 || createModule() != nullptr ||
        market.getName() != "Economy") {
        std::cerr << "the game's own entry points were replaced" << std::endl;
        return 1;
    }
    return 0;
}
