#include "tamberline/EconomyModule.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>

#include "tamberline/ConsoleOutput.h"
#include "tamberline/JsonDepth.h"

namespace tamberline {

namespace {

// The generator's largest value; dividing by it maps a draw onto [0, 1].
constexpr double kRandMax = 2147483647.0;

// Both bounds are strict, so a ratio of exactly 1.2 or 0.8 stays "stable". A supply
// below one unit counts as one, which keeps the ratio finite.
void applyTrend(EconomyModule::MarketData& market) {
    const double ratio = market.demand / std::max(market.supply, 1.0);
    if (ratio > 1.2) {
        market.trend = "rising";
    } else if (ratio < 0.8) {
        market.trend = "falling";
    } else {
        market.trend = "stable";
    }
}

nlohmann::json errorReply(const std::string& message) {
    return nlohmann::json{{"error", message}};
}

// A NaN passes every price limit and an infinity never leaves the market again, so no
// market number may become either; a command that would make one is refused whole.
nlohmann::json notFiniteReply(const std::string& member) {
    return errorReply("Number not finite: " + member);
}

nlohmann::json resultNotFiniteReply(const std::string& item) {
    return errorReply("Result not finite for item: " + item);
}

bool isFinite(const EconomyModule::MarketData& market) {
    return std::isfinite(market.currentPrice) && std::isfinite(market.supply) &&
           std::isfinite(market.demand) && std::isfinite(market.basePrice);
}

// An empty supply doubles the base price; otherwise the price follows
// demand/supply but never drops below a tenth of the base price.
void reprice(EconomyModule::MarketData& market) {
    if (market.supply <= 0.0) {
        market.currentPrice = 2 * market.basePrice;
    } else {
        market.currentPrice = market.basePrice * std::max(market.demand / market.supply, 0.1);
    }
    applyTrend(market);
}

// Sets supply and demand and reprices, unless that or the command's total would leave a
// number that is not finite. Returns whether the market changed.
bool changeIfFinite(EconomyModule::MarketData& market, double supply, double demand, double total) {
    EconomyModule::MarketData next = market;
    next.supply = supply;
    next.demand = demand;
    reprice(next);
    if (!isFinite(next) || !std::isfinite(total)) {
        return false;
    }
    market = std::move(next);
    return true;
}

// Only floating-point JSON values can be NaN or infinite; members of other kinds are left
// to getField, which raises its type error where it always did.
bool holdsNonFinite(const nlohmann::json& source, const char* key) {
    if (!source.is_object()) {
        return false;
    }
    const auto found = source.find(key);
    return found != source.end() && found->is_number_float() &&
           !std::isfinite(found->get<double>());
}

// The first number of a configuration that is not finite, named by its path
// ("inflation_rate", "markets.coal.base_price"), or an empty text when there is none.
std::string firstNonFiniteSetting(const nlohmann::json& config) {
    if (holdsNonFinite(config, "inflation_rate")) {
        return "inflation_rate";
    }
    if (!config.is_object() || !config.contains("markets")) {
        return "";
    }
    for (const auto& entry : config["markets"].items()) {
        for (const char* key : {"base_price", "initial_supply", "initial_demand"}) {
            if (holdsNonFinite(entry.value(), key)) {
                return "markets." + entry.key() + "." + key;
            }
        }
    }
    return "";
}

// "random_seed" as srand would take it: a negative seed keeps its 32-bit pattern.
uint32_t randomSeed(const nlohmann::json& config) {
    if (!config.is_object() || !config.contains("random_seed")) {
        return 1;
    }
    const nlohmann::json& seed = config["random_seed"];
    if (seed.is_number_unsigned() && seed.get<uint64_t>() <= UINT32_MAX) {
        return seed.get<uint32_t>();
    }
    if (seed.is_number_integer() && seed.get<int64_t>() >= INT32_MIN &&
        seed.get<int64_t>() <= INT32_MAX) {
        return static_cast<uint32_t>(seed.get<int32_t>());
    }
    throw std::invalid_argument(
        "random_seed must be an integer from -2147483648 to 4294967295, not " + seed.dump());
}

std::invalid_argument badState(const std::string& why) {
    return std::invalid_argument("Economy state: " + why);
}

double finiteMember(const nlohmann::json& object, const char* key, const std::string& where) {
    const auto found = object.find(key);
    if (found == object.end() || !found->is_number() || !std::isfinite(found->get<double>())) {
        throw badState(where + key + " must be a finite number");
    }
    return found->get<double>();
}

EconomyModule::MarketData marketFromState(const nlohmann::json& entry, const std::string& item) {
    const std::string where = "markets." + item + ".";
    if (!entry.is_object()) {
        throw badState("markets." + item + " must be an object");
    }
    EconomyModule::MarketData market;
    market.currentPrice = finiteMember(entry, "price", where);
    market.supply = finiteMember(entry, "supply", where);
    market.demand = finiteMember(entry, "demand", where);
    market.basePrice = finiteMember(entry, "base_price", where);
    const auto trend = entry.find("trend");
    if (trend == entry.end() || !trend->is_string()) {
        throw badState(where + "trend must be a string");
    }
    market.trend = trend->get<std::string>();
    return market;
}

int32_t tickFromState(const nlohmann::json& state) {
    const auto tick = state.find("simulation_tick");
    const bool inRange = tick != state.end() && tick->is_number_integer() &&
                         tick->get<int64_t>() >= INT32_MIN && tick->get<int64_t>() <= INT32_MAX &&
                         !(tick->is_number_unsigned() && tick->get<uint64_t>() > INT32_MAX);
    if (!inRange) {
        throw badState("simulation_tick must be a signed 32-bit integer");
    }
    return tick->get<int32_t>();
}

}  // namespace

EconomyModule::EconomyModule() : ModuleBase("Economy") {}

void EconomyModule::loadDefaultMarkets() {
    markets["iron_ore"] = MarketData{1.0, 100.0, 100.0, 1.0, "stable"};
    markets["copper_ore"] = MarketData{1.2, 80.0, 90.0, 1.2, "stable"};
    markets["coal"] = MarketData{0.8, 120.0, 100.0, 0.8, "stable"};
    markets["steel_plate"] = MarketData{5.0, 50.0, 60.0, 5.0, "stable"};
    markets["copper_wire"] = MarketData{2.0, 70.0, 75.0, 2.0, "stable"};
    markets["circuit"] = MarketData{15.0, 20.0, 25.0, 15.0, "stable"};
}

// A price that would overflow keeps the market as it was.
void EconomyModule::updatePrice(const std::string& item) {
    MarketData& market = markets.at(item);
    changeIfFinite(market, market.supply, market.demand, 0.0);
}

// The step is worked out on a copy of the table and kept only if every number stays
// finite; a refused step has still drawn from the generator up to the offending market.
nlohmann::json EconomyModule::simulateTick() {
    std::map<std::string, MarketData> next = markets;
    for (auto& [item, market] : next) {
        const int draw = random.next();
        const double noise = ((draw / kRandMax) - 0.5) * 0.05 + 1.0;
        const double ratio = market.demand / std::max(market.supply, 1.0);
        market.currentPrice = (ratio * market.basePrice) * noise;
        market.basePrice = (inflationRate / 100 + 1.0) * market.basePrice;
        applyTrend(market);
        if (!isFinite(market)) {
            return resultNotFiniteReply(item);
        }
    }
    markets = std::move(next);
    // Counted in unsigned arithmetic so that the 2^31st tick wraps instead of overflowing.
    simulationTick = static_cast<int32_t>(static_cast<uint32_t>(simulationTick) + 1u);
    return nlohmann::json{{"status", "tick_processed"},
                          {"simulation_tick", simulationTick},
                          {"markets_updated", markets.size()}};
}

// Entries of "markets" may come as an object (named by key), an array (named by
// index) or a single value (named by the empty string); each overwrites its market.
// A number that is not finite refuses the whole configuration before anything changes.
void EconomyModule::onInitialize(const nlohmann::json& newConfig) {
    const std::string nonFinite = firstNonFiniteSetting(newConfig);
    if (!nonFinite.empty()) {
        throw std::invalid_argument("Number not finite in configuration: " + nonFinite);
    }
    const uint32_t seed = randomSeed(newConfig);
    std::optional<size_t> marketLimit;
    if (newConfig.is_object() && newConfig.contains("max_markets")) {
        const nlohmann::json& limit = newConfig["max_markets"];
        const bool positive = limit.is_number_unsigned()
                                  ? limit.get<uint64_t>() >= 1
                                  : limit.is_number_integer() && limit.get<int64_t>() >= 1;
        if (!positive) {
            throw std::invalid_argument("max_markets must be an integer of at least 1, not " +
                                        limit.dump().substr(0, 64));
        }
        marketLimit = static_cast<size_t>(std::min<uint64_t>(limit.get<uint64_t>(), SIZE_MAX));
    }
    maxMarkets = marketLimit;
    if (newConfig.is_object() && newConfig.contains("markets")) {
        const nlohmann::json entries = newConfig["markets"];
        for (const auto& entry : entries.items()) {
            const double basePrice = getField<double>(entry.value(), "base_price", 1.0);
            const double supply = getField<double>(entry.value(), "initial_supply", 100.0);
            const double demand = getField<double>(entry.value(), "initial_demand", 100.0);
            markets[entry.key()] = MarketData{basePrice, supply, demand, basePrice, "stable"};
        }
    }
    if (markets.empty()) {
        loadDefaultMarkets();
    }
    inflationRate = getField<double>(config, "inflation_rate", 0.02);
    random.seed(seed);
    restingLevels.clear();
    for (const auto& [item, market] : markets) {
        restingLevels[item] = {market.supply, market.demand};
    }
    orderTopic = getField<std::string>(config, "order_topic", "economy:order");
    fillTopic = getField<std::string>(config, "fill_topic", "economy:fill");
    priceTopic = getField<std::string>(config, "price_topic", "economy:prices");
    writeConsoleLine(ConsoleStream::Output, "💰 Economy Module initialized with " +
                                                std::to_string(markets.size()) + " markets");
}

nlohmann::json EconomyModule::process(const nlohmann::json& request) {
    requireJsonDepthWithinLimit(request, "Request");
    if (!initialized) {
        throw std::runtime_error("Module " + name + " not initialized");
    }
    const std::string type = getField<std::string>(request, "type", "");
    if (type == "market_update") {
        return handleMarketUpdate(request);
    }
    if (type == "trade") {
        return handleTrade(request);
    }
    if (type == "get_prices") {
        return getPrices();
    }
    if (type == "simulate_tick") {
        return simulateTick();
    }
    if (type == "status") {
        return getStatus();
    }
    return errorReply("Unknown command type: " + type);
}

// Every member is read before the market is touched, so a member of the wrong
// kind abandons the trade without a partial change.
nlohmann::json EconomyModule::handleTrade(const nlohmann::json& request) {
    const std::string action = getField<std::string>(request, "action", "");
    const std::string item = getField<std::string>(request, "item", "");
    const double quantity = getField<double>(request, "quantity", 0.0);
    if (!std::isfinite(quantity)) {
        return notFiniteReply("quantity");
    }
    const auto found = markets.find(item);
    if (found == markets.end()) {
        return errorReply("Market not found for item: " + item);
    }
    if (action == "buy") {
        return executeBuy(item, found->second, quantity, request);
    }
    if (action == "sell") {
        return executeSell(item, found->second, quantity, request);
    }
    return errorReply("Invalid trade action: " + action);
}

// A trade runs at the price from before it; the repricing it causes applies to the
// next trade. The side the trade takes from is clamped at zero.
nlohmann::json EconomyModule::executeBuy(const std::string& item, MarketData& market,
                                         double quantity, const nlohmann::json& request) {
    const double price = market.currentPrice;
    const double maxPrice = getField<double>(request, "max_price", 999999.0);
    if (!std::isfinite(maxPrice)) {
        return notFiniteReply("max_price");
    }
    if (price > maxPrice) {
        return nlohmann::json{{"status", "trade_rejected"},
                              {"reason", "price_too_high"},
                              {"current_price", price},
                              {"max_price", maxPrice}};
    }
    const double supply = market.supply - quantity > 0.0 ? market.supply - quantity : 0.0;
    if (!changeIfFinite(market, supply, market.demand + quantity, price * quantity)) {
        return resultNotFiniteReply(item);
    }
    return nlohmann::json{
        {"status", "trade_executed"}, {"action", "buy"}, {"item", item},
        {"quantity", quantity},       {"price", price},  {"total_cost", price * quantity}};
}

nlohmann::json EconomyModule::executeSell(const std::string& item, MarketData& market,
                                          double quantity, const nlohmann::json& request) {
    const double price = market.currentPrice;
    const double minPrice = getField<double>(request, "min_price", 0.0);
    if (!std::isfinite(minPrice)) {
        return notFiniteReply("min_price");
    }
    if (minPrice > price) {
        return nlohmann::json{{"status", "trade_rejected"},
                              {"reason", "price_too_low"},
                              {"current_price", price},
                              {"min_price", minPrice}};
    }
    const double demand = market.demand - quantity > 0.0 ? market.demand - quantity : 0.0;
    if (!changeIfFinite(market, market.supply + quantity, demand, price * quantity)) {
        return resultNotFiniteReply(item);
    }
    return nlohmann::json{
        {"status", "trade_executed"}, {"action", "sell"}, {"item", item},
        {"quantity", quantity},       {"price", price},   {"total_revenue", price * quantity}};
}

// Supply and demand change only when the request names them; a null value sets 0.
// As for trades, every member is read before the table changes: a member of the
// wrong kind, or a number that is not finite, leaves no half-applied update (and no new
// market) behind.
nlohmann::json EconomyModule::handleMarketUpdate(const nlohmann::json& request) {
    const std::string item = getField<std::string>(request, "item", "");
    const bool hasSupply = request.contains("supply");
    const bool hasDemand = request.contains("demand");
    const double supply = hasSupply ? getField<double>(request, "supply", 0.0) : 0.0;
    const double demand = hasDemand ? getField<double>(request, "demand", 0.0) : 0.0;
    if (!std::isfinite(supply) || !std::isfinite(demand)) {
        return notFiniteReply(std::isfinite(supply) ? "demand" : "supply");
    }
    const auto found = markets.find(item);
    if (found == markets.end() && maxMarkets && markets.size() >= *maxMarkets) {
        // Each market lengthens every later price reply; the item is not echoed.
        return errorReply("Market limit reached: " + std::to_string(*maxMarkets) + " markets");
    }
    MarketData market = found != markets.end() ? found->second : MarketData{};
    if (!changeIfFinite(market, hasSupply ? supply : market.supply,
                        hasDemand ? demand : market.demand, 0.0)) {
        return resultNotFiniteReply(item);
    }
    markets[item] = market;
    return nlohmann::json{{"status", "updated"},
                          {"item", item},
                          {"new_price", market.currentPrice},
                          {"supply", market.supply},
                          {"demand", market.demand},
                          {"trend", market.trend}};
}

nlohmann::json EconomyModule::getPrices() const {
    nlohmann::json marketData = nlohmann::json::object();
    for (const auto& [item, market] : markets) {
        marketData[item] = nlohmann::json{{"price", market.currentPrice},
                                          {"trend", market.trend},
                                          {"supply", market.supply},
                                          {"demand", market.demand}};
    }
    return nlohmann::json{{"market_data", std::move(marketData)},
                          {"inflation_rate", inflationRate},
                          {"simulation_tick", simulationTick}};
}

nlohmann::json EconomyModule::getStatus() const {
    return nlohmann::json{{"module", "Economy"},
                          {"markets_count", markets.size()},
                          {"simulation_tick", simulationTick},
                          {"inflation_rate", inflationRate}};
}

std::vector<std::string> EconomyModule::listenTopics() const {
    return {orderTopic};
}

void EconomyModule::onMessage(const std::string& /*topic*/, const nlohmann::json& message,
                              TickContext& context) {
    if (!message.is_object()) {
        return;
    }
    nlohmann::json fill = handleTrade(message);
    fill["settlement"] = message.value("settlement", nlohmann::json());
    fill["action"] = message.value("action", "");
    fill["item"] = message.value("item", "");
    context.publish(fillTopic, fill);
}

void EconomyModule::onTick(TickContext& context) {
    constexpr double kReturn = 0.05;
    for (auto& [item, market] : markets) {
        const auto resting = restingLevels.find(item);
        if (resting != restingLevels.end()) {
            MarketData next = market;
            next.supply += (resting->second.first - market.supply) * kReturn;
            next.demand += (resting->second.second - market.demand) * kReturn;
            if (isFinite(next)) {
                market = next;
            }
        }
    }
    simulateTick();
    nlohmann::json prices = nlohmann::json::object();
    for (const auto& [item, market] : markets) {
        prices[item] = market.currentPrice;
    }
    context.publish(priceTopic, nlohmann::json{{"tick", context.tick()}, {"prices", prices}});
}

nlohmann::json EconomyModule::saveState() const {
    nlohmann::json table = nlohmann::json::object();
    for (const auto& [item, market] : markets) {
        table[item] = nlohmann::json{{"price", market.currentPrice},
                                     {"supply", market.supply},
                                     {"demand", market.demand},
                                     {"base_price", market.basePrice},
                                     {"trend", market.trend}};
    }
    return nlohmann::json{{"markets", std::move(table)},
                          {"inflation_rate", inflationRate},
                          {"simulation_tick", simulationTick},
                          {"random", random.toJson()}};
}

// Everything is read and checked into locals first; only a state that passes whole
// replaces what the module has.
void EconomyModule::restoreState(const nlohmann::json& state) {
    requireJsonDepthWithinLimit(state, "State");
    if (!state.is_object() || !state.contains("markets") || !state["markets"].is_object()) {
        throw badState("an object with a \"markets\" object is required");
    }
    std::map<std::string, MarketData> table;
    for (const auto& entry : state["markets"].items()) {
        table[entry.key()] = marketFromState(entry.value(), entry.key());
    }
    const double inflation = finiteMember(state, "inflation_rate", "");
    const int32_t tick = tickFromState(state);
    if (!state.contains("random")) {
        throw badState("random is required");
    }
    AdditiveRandom generator = AdditiveRandom::fromJson(state["random"]);
    markets = std::move(table);
    inflationRate = inflation;
    simulationTick = tick;
    random = generator;
}

}  // namespace tamberline
