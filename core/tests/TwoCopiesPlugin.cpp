// A plugin that links its own static copy of the bus, as a game's plugin might.
#include <exception>
#include <memory>
#include <string>

#include "tamberline/IOFactory.h"
#include "tamberline/IntraIOManager.h"

namespace {
std::unique_ptr<tamberline::IIO> endpoint;
std::string failure;
}  // namespace

// Creates an endpoint through this copy's factory; returns "" or the error's message.
extern "C" __attribute__((visibility("default"))) const char* two_copies_plugin_create_endpoint() {
    try {
        endpoint = tamberline::IOFactory::create("intra", "plugin-side");
        failure.clear();
    } catch (const std::exception& error) {
        failure = error.what();
    }
    return failure.c_str();
}

extern "C" __attribute__((visibility("default"))) const void* two_copies_plugin_router() {
    return &tamberline::IntraIOManager::getInstance();
}
