// TradeScout is the game's own module: it surveys a row of tiles of the world map,
// picks the first one holding something the market trades, and asks the market
// what that is worth. Like every module it talks to the others only over the bus,
// through the endpoint it is given (and does not own). Single-threaded.
#pragma once

#include <string>

#include <tamberline/IIO.h>
#include <tamberline/terrain/ModuleBase.h>
#include <nlohmann/json.hpp>

// Built on the world map's module base. The revision is named because the game's
// main file also sees the market's base; alone, tamberline::ModuleBase would do.
class TradeScout : public tamberline::state_revision::ModuleBase {
  public:
    explicit TradeScout(tamberline::IIO& bus);

    // Reads "x", "y" (the first tile) and "tiles" (how many to survey eastwards).
    void onInitialize(const nlohmann::json& config) override;
    // {"type": "step"} advances the survey by what has arrived on the bus; the
    // reply says what the scout waits for, or carries its finding when done.
    nlohmann::json onProcess(const nlohmann::json& request) override;

  private:
    nlohmann::json askForTiles();
    nlohmann::json readTiles();
    nlohmann::json readPrices();

    tamberline::IIO& bus;
    int firstX = 0;
    int row = 0;
    int tiles = 1;
    std::string waitingFor;
    nlohmann::json chosenTile;
};
