// trade_scout_game: one process, one bus, three modules. The world map and the
// market answer requests; the game's TradeScout asks them, over the bus only.
// The bus stays silent on the console and keeps bounded log files under logs/.
#include <iostream>
#include <memory>
#include <string>

#include <tamberline/EconomyModule.h>
#include <tamberline/GlobalMapModule.h>
#include <tamberline/IOFactory.h>
#include <tamberline/Logging.h>
#include <tamberline/ModulePlugin.h>
#include <nlohmann/json.hpp>

#include "TradeScout.h"

namespace {

// Answers every waiting request on `endpoint` with `module` and publishes the reply.
template <typename Module>
int serve(tamberline::IIO& endpoint, Module& module, const std::string& replyTopic) {
    int served = 0;
    while (endpoint.hasMessages() > 0) {
        endpoint.publish(replyTopic, module.process(endpoint.pullMessage().data));
        ++served;
    }
    return served;
}

}  // namespace

int main() {
    tamberline::LogSettings logs;
    logs.consoleLevel = spdlog::level::off;
    logs.fileLevel = spdlog::level::info;
    logs.maxFileSize = 1024 * 1024;
    tamberline::setLogSettings(logs);

    try {
        auto mapBus = tamberline::IOFactory::create("intra", "world-map");
        auto marketBus = tamberline::IOFactory::create("intra", "market");
        auto scoutBus = tamberline::IOFactory::create("intra", "trade-scout");
        mapBus->subscribe("map:request");
        marketBus->subscribe("market:request");

        tamberline::GlobalMapModule map;
        map.initialize({{"world_seed", 42}});
        tamberline::EconomyModule market;
        market.initialize(nlohmann::json());
        TradeScout scout(*scoutBus);
        scout.initialize({{"x", 0}, {"y", 0}, {"tiles", 16}});

        for (int turn = 1; turn <= 10; ++turn) {
            const nlohmann::json state = scout.process({{"type", "step"}});
            const int answered =
                serve(*mapBus, map, "map:reply") + serve(*marketBus, market, "market:reply");
            std::cout << "turn " << turn << ": " << state.dump() << " (" << answered
                      << " requests answered)" << std::endl;
            if (state.at("status") == "done") {
                break;
            }
        }
        // The game's plugin: loaded from its shared object, asked once.
        const auto almanac = tamberline::ModulePlugin::load(ALMANAC_PLUGIN)->create();
        almanac->initialize(nlohmann::json::object());
        std::cout << "almanac: " << almanac->process({{"turn", 3}}).dump() << std::endl;
        std::cout << "modules: " << map.getName() << ", " << market.getName() << ", "
                  << scout.getName() << ", " << almanac->name() << std::endl;
    } catch (const std::exception& error) {
        std::cerr << "trade_scout_game failed: " << error.what() << std::endl;
        return 1;
    }
    return 0;
}
