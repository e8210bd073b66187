// EconomyModule keeps one market per traded item (price, supply, demand, base
// price, trend), prices them by demand, runs the noisy inflating simulation step,
// and answers trade and market commands. Owns its market table. Every market number
// stays finite: a configuration holding a NaN or an infinity makes initialize throw
// std::invalid_argument before anything changes, and a command that would bring one
// in is answered with {"error": ...} and changes nothing. Not thread-safe.
//
// The simulation step draws from the module's own generator (AdditiveRandom), seeded
// by initialize from the configuration's "random_seed" (an integer from -2147483648 to
// 4294967295, default 1). Its sequence is the one the C library's rand() gives after
// srand with the same seed, so a module left at the default answers as one drawing
// from an unseeded rand() did; unlike rand(), nothing else in the process moves it, so
// the same requests get the same replies in every program that hosts the module.
//
// The module carries its state across a hot reload (IStatefulModule): the markets with
// their prices, supply, demand, base prices and trends, the inflation rate, the tick
// and the generator's position.
//
// With a host's clock it is part of the running game (ITickingModule): it hears
// trade orders on "economy:order" ({"settlement", "action", "item", "quantity",
// "max_price"/"min_price"}, traded as a "trade" request is) and answers each on
// "economy:fill" with the trade's reply plus "settlement", "action" and "item".
// Each of its ticks the world beyond the game trades too (every market's supply
// and demand move a twentieth of the way back to where the configuration set
// them), then one simulation step runs (as "simulate_tick" does) and the prices go
// out on "economy:prices" ({"tick", "prices": {item: price}}). The topics are
// configuration members "order_topic", "fill_topic" and "price_topic".
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tamberline/Export.h"
#include "tamberline/JsonAbi.h"
#include "tamberline/market/AdditiveRandom.h"
#include "tamberline/market/IModule.h"
#include "tamberline/IStatefulModule.h"
#include "tamberline/market/ITickingModule.h"
#include "tamberline/market/ModuleBase.h"

namespace tamberline {

class TAMBERLINE_API EconomyModule : public metadata_revision::ModuleBase,
                                     public IStatefulModule,
                                     public ITickingModule {
  public:
    // One item of the market.
    struct MarketData {
        double currentPrice = 1.0;     // what a trade pays now
        double supply = 0.0;           // units offered
        double demand = 0.0;           // units wanted
        double basePrice = 1.0;        // the price at equal supply and demand
        std::string trend = "stable";  // "rising", "falling" or "stable"
    };

    EconomyModule();

    // Answers "market_update", "trade", "get_prices", "simulate_tick" and "status".
    // Throws std::invalid_argument for a request nested deeper than kMaxJsonDepth
    // (checked first), then std::runtime_error before initialize. Requests of an
    // unknown type are answered with {"error": ...}, never thrown; a member of the
    // wrong kind throws the JSON library's type error 302.
    nlohmann::json process(const nlohmann::json& request) override;

    // Writes the six built-in markets, overwriting same-named ones.
    void loadDefaultMarkets();
    // Demand-driven repricing of one market; throws std::out_of_range for an item
    // that is not in the table. A price that would not be finite leaves the market
    // unchanged.
    void updatePrice(const std::string& item);
    // One simulation step over all markets: one draw of the module's generator per
    // market, in item order.
    // Returns the step's report; a step that would make a number non-finite is
    // answered with {"error": ...} and changes neither the markets nor the tick.
    // Throws only std::bad_alloc.
    nlohmann::json simulateTick();

    // {"markets": {item: {"price", "supply", "demand", "base_price", "trend"}},
    //  "inflation_rate", "simulation_tick", "random": AdditiveRandom::toJson()}.
    nlohmann::json saveState() const override;
    // Takes the whole of a saveState value, replacing the market table, or throws
    // std::invalid_argument naming the first member at fault and changes nothing.
    void restoreState(const nlohmann::json& state) override;

    // The order topic.
    std::vector<std::string> listenTopics() const override;
    // One order: traded, and its fill published.
    void onMessage(const std::string& topic, const nlohmann::json& message,
                   TickContext& context) override;
    // The outside world's trade, a simulation step, and the prices published.
    void onTick(TickContext& context) override;

  protected:
    void onInitialize(const nlohmann::json& config) override;

    // The replies of "trade", "market_update", "get_prices" and "status" (see
    // docs/protocol.md); each throws what process documents for its request.
    nlohmann::json handleTrade(const nlohmann::json& request);
    // See handleTrade.
    nlohmann::json handleMarketUpdate(const nlohmann::json& request);
    // See handleTrade.
    nlohmann::json getPrices() const;
    // See handleTrade.
    nlohmann::json getStatus() const;

    std::map<std::string, MarketData> markets;  // by item name
    double inflationRate = 0.02;                // growth of base prices per step, in percent
    int32_t simulationTick = 0;                 // steps simulated so far
    AdditiveRandom random;                      // the simulation's own generator
    // Configuration member "max_markets": "market_update" creates no market beyond
    // this many (updates of existing markets go on). Unbounded when absent.
    std::optional<size_t> maxMarkets;
    // Supply and demand of each market as the configuration set them, which the
    // clocked ticks move back towards; taken again by every initialize.
    std::map<std::string, std::pair<double, double>> restingLevels;
    std::string orderTopic = "economy:order";   // "order_topic": the orders it hears
    std::string fillTopic = "economy:fill";     // "fill_topic": where each order's fill goes
    std::string priceTopic = "economy:prices";  // "price_topic": the prices of each tick

  private:
    TAMBERLINE_LOCAL nlohmann::json executeBuy(const std::string& item, MarketData& market,
                                               double quantity, const nlohmann::json& request);
    TAMBERLINE_LOCAL nlohmann::json executeSell(const std::string& item, MarketData& market,
                                                double quantity, const nlohmann::json& request);
};

}  // namespace tamberline
