// A host that uses every part of tamberline that can write: the bus (router, factory,
// endpoints exchanging a message), both modules and the reload host with a hot reload.
// Started as `silent_host <ui module> quiet` it turns off both log levels and the
// console output first; with `default` it keeps the defaults, which shows that the
// same run does write when nobody silences it.
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>

#include <nlohmann/json.hpp>

#include "tamberline/ClientUIDynamicModule.h"
#include "tamberline/EconomyModule.h"
#include "tamberline/GlobalMapModule.h"
#include "tamberline/IOFactory.h"
#include "tamberline/IntraIOManager.h"
#include "tamberline/Logging.h"

namespace {

void silenceEverything() {
    tamberline::LogSettings logs;
    logs.consoleLevel = spdlog::level::off;
    logs.fileLevel = spdlog::level::off;
    tamberline::setLogSettings(logs);
    tamberline::ConsoleOutput console;
    console.destination = tamberline::ConsoleOutput::Destination::Off;
    tamberline::setConsoleOutput(console);
}

bool run(const char* uiModule) {
    auto client = tamberline::IOFactory::create("intra", "silent-client");
    auto server = tamberline::IOFactory::create("intra", "silent-server");
    server->subscribe("globalmap:request");
    client->publish("globalmap:request", {{"type", "get_chunk"}, {"chunk_x", 0}, {"chunk_y", 0}});

    tamberline::GlobalMapModule map;
    map.initialize(tamberline::GlobalMapModule::scenarioConfig());
    map.process(server->pullMessage().data);
    map.shutdown();
    tamberline::EconomyModule market;
    market.initialize(nullptr);
    market.process({{"type", "get_prices"}});
    (void)tamberline::IntraIOManager::getInstance().getRoutingStats();

    ClientUIDynamicModule host;
    ClientUIDynamicModule refused;
    return host.load(uiModule) && host.hotReload(uiModule) && !refused.load("missing.so");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        return 2;
    }
    if (std::strcmp(argv[2], "quiet") == 0) {
        silenceEverything();
    }
    try {
        return run(argv[1]) ? 0 : 1;
    } catch (const std::exception&) {
        // Nothing may be written, so the status alone tells the failure.
        return 3;
    }
}
