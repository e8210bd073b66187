/*
 * Runs a survey as a small state machine, moved on by one step request at a time. With waitingFor
 * empty it publishes the tile requests, at "tiles" it reads the map's replies and either finishes
 * or asks for prices, and at "prices" it turns a market reply into the finding. Both kinds of
 * reply arrive through the same endpoint, so each phase must empty its own before the next begins.
 */
#include "TradeScout.h"

#include <stdexcept>

TradeScout::TradeScout(tamberline::IIO& bus) : ModuleBase("TradeScout"), bus(bus) {}

void TradeScout::onInitialize(const nlohmann::json& config) {
    firstX = config.value("x", 0);
    row = config.value("y", 0);
    tiles = config.value("tiles", 1);
    bus.subscribe("map:reply");
    bus.subscribe("market:reply");
}

nlohmann::json TradeScout::onProcess(const nlohmann::json& request) {
    if (request.value("type", "") != "step") {
        return {{"error", "TradeScout only takes steps"}};
    }
    if (waitingFor.empty()) {
        return askForTiles();
    }
    return waitingFor == "tiles" ? readTiles() : readPrices();
}

nlohmann::json TradeScout::askForTiles() {
    // Starting at 0 with 16 tiles this asks for x 0 to 15; a count of zero or less publishes
    // nothing.
    for (int x = firstX; x < firstX + tiles; ++x) {
        bus.publish("map:request", {{"type", "get_tile"}, {"tile_x", x}, {"tile_y", row}});
    }
    waitingFor = "tiles";
    return {{"status", "waiting"}, {"for", waitingFor}};
}

nlohmann::json TradeScout::readTiles() {
    static const char* const traded[] = {"iron_ore", "copper_ore", "coal"};
    // The replies must be in before this step, because an empty queue ends the survey as "nothing
    // to trade". The loop keeps pulling after a match so that no tile reply is left for readPrices
    // to take as prices.
    while (bus.hasMessages() > 0) {
        const nlohmann::json tile = bus.pullMessage().data.at("tile");
        for (const char* item : traded) {
            if (chosenTile.is_null() && tile.at("feature") == item) {
                chosenTile = tile;
            }
        }
    }
    if (chosenTile.is_null()) {
        waitingFor.clear();
        return {{"status", "done"}, {"finding", "nothing to trade in this row"}};
    }
    bus.publish("market:request", {{"type", "get_prices"}});
    waitingFor = "prices";
    return {{"status", "waiting"}, {"for", waitingFor}};
}

nlohmann::json TradeScout::readPrices() {
    // Leaves waitingFor unchanged, so the next step looks again.
    if (bus.hasMessages() <= 0) {
        return {{"status", "waiting"}, {"for", waitingFor}};
    }
    const nlohmann::json prices = bus.pullMessage().data.at("market_data");
    const std::string item = chosenTile.at("feature");
    const double unitPrice = prices.at(item).at("price");
    const int amount = chosenTile.at("resource_amount");
    waitingFor.clear();
    return {{"status", "done"},
            {"finding",
             {{"x", chosenTile.at("x")},
              {"y", chosenTile.at("y")},
              {"item", item},
              {"amount", amount},
              {"unit_price", unitPrice},
              {"value", unitPrice * amount}}}};
}
