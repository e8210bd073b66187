// The settlements of the sample game (settlements.so): one on each city of the
// map's first chunks, as many as "max_settlements" says. Each tick a settlement
// produces what the tiles around its city yield (more hands, more goods), eats
// and burns what its people need, sells what it holds beyond a reserve and buys
// what it lacks, through orders on the market's order topic; the market's fills
// and prices come back as messages. A settlement that is fed and whose trade paid
// in a tick grows; a hungry one shrinks.
//
// The map is generated here from the same settings the map module is given
// ("world_seed", "world_size", "generation"), so the settlements sit on the cities
// of the map that module serves, and no tick waits for another module's reply.
//
// Requests: {"type": "get_settlements"} and {"type": "status"}. State carried
// across a reload: every settlement's people, money, stock and known prices.
#include <algorithm>
#include <cmath>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "tamberline/GlobalMapModule.h"
#include "tamberline/IStatefulModule.h"
#include "tamberline/JsonDepth.h"
#include "tamberline/ModulePluginEntry.h"
#include "tamberline/market/ITickingModule.h"
#include "tamberline/market/ModuleBase.h"

namespace {

using nlohmann::json;
using tamberline::featureName;
using tamberline::FeatureType;
using tamberline::GlobalMapModule;

// What one tile of each kind yields per tick to the settlement it belongs to.
json defaultYields() {
    return {{"plains", {{"food", 0.03}}},       {"river", {{"food", 0.05}}},
            {"empty", {{"food", 0.012}}},       {"forest", {{"wood", 0.02}}},
            {"iron_ore", {{"iron_ore", 0.03}}}, {"copper_ore", {{"copper_ore", 0.03}}},
            {"coal", {{"coal", 0.03}}},         {"mountain", {{"coal", 0.005}}}};
}

// A name from the settlement's number, the same in every run.
std::string nameOf(int id) {
    static const char* const heads[] = {"Ash", "Bel", "Cor", "Dun", "Elm", "Fen", "Gil", "Har",
                                        "Ivy", "Kel", "Lor", "Mar", "Nor", "Oak", "Pen", "Rav"};
    static const char* const tails[] = {"ford", "wick", "ton",   "mere",
                                        "holt", "by",   "stead", "gate"};
    const unsigned n = static_cast<unsigned>(id);
    return std::string(heads[n % 16]) + tails[(n / 16 + n * 7) % 8];
}

// What people need per head and tick, and how many ticks of it a settlement keeps.
constexpr double kFoodPerHead = 0.002;
constexpr double kWoodPerHead = 0.0005;
constexpr double kReserveTicks = 10;

struct Settlement {
    int id = 0;
    std::string name;
    int x = 0;
    int y = 0;
    double population = 100;
    double money = 100;
    std::map<std::string, double> stock;
    std::map<std::string, double> yields;  // per tick at 100 people; from the map
    double income = 0;                     // money taken in by this tick's fills
    bool fed = true;
};

class SettlementsModule : public tamberline::metadata_revision::ModuleBase,
                          public tamberline::IStatefulModule,
                          public tamberline::ITickingModule {
  public:
    SettlementsModule() : ModuleBase("settlements") {}

    json process(const json& request) override {
        tamberline::requireJsonDepthWithinLimit(request, "Request");
        if (!initialized) {
            throw std::runtime_error("Module settlements not initialized");
        }
        const std::string type = getField<std::string>(request, "type", "");
        if (type == "get_settlements") {
            json list = json::array();
            for (const Settlement& s : settlements) {
                list.push_back(describe(s));
            }
            return {{"status", "success"}, {"settlements", std::move(list)}};
        }
        if (type == "status") {
            double people = 0;
            for (const Settlement& s : settlements) {
                people += s.population;
            }
            return {{"status", "success"},
                    {"settlements", settlements.size()},
                    {"population", std::llround(people)},
                    {"ticks", ticks}};
        }
        return {{"status", "error"}, {"error", "Unknown command type: " + type.substr(0, 64)}};
    }

    json saveState() const override {
        json list = json::array();
        for (const Settlement& s : settlements) {
            list.push_back({{"id", s.id},
                            {"population", s.population},
                            {"money", s.money},
                            {"stock", s.stock},
                            {"income", s.income},
                            {"fed", s.fed}});
        }
        json pending = json::array();
        for (const auto& [key, quantity] : pendingSales) {
            pending.push_back({key.first, key.second, quantity});
        }
        return {{"settlements", std::move(list)},
                {"prices", prices},
                {"pending_sales", std::move(pending)},
                {"ticks", ticks}};
    }

    // Settlements are matched by id; the map (and so the yields) comes from the
    // configuration. Everything is read before anything changes.
    void restoreState(const json& state) override {
        tamberline::requireJsonDepthWithinLimit(state, "State");
        const auto bad = [](const std::string& why) {
            return std::invalid_argument("Settlements state: " + why);
        };
        if (!state.is_object() || !state.contains("settlements") ||
            !state["settlements"].is_array() || !state.contains("prices") ||
            !state["prices"].is_object() || !state.contains("ticks") ||
            !state["ticks"].is_number_unsigned()) {
            throw bad("an object with \"settlements\", \"prices\" and \"ticks\" is required");
        }
        std::vector<Settlement> next = settlements;
        for (const json& saved : state["settlements"]) {
            const auto found = std::find_if(next.begin(), next.end(), [&](const Settlement& s) {
                return saved.is_object() && saved.value("id", -1) == s.id;
            });
            if (found == next.end()) {
                continue;  // a settlement this map does not have
            }
            try {
                found->population = saved.at("population").get<double>();
                found->money = saved.at("money").get<double>();
                found->stock = saved.at("stock").get<std::map<std::string, double>>();
                found->income = saved.at("income").get<double>();
                found->fed = saved.at("fed").get<bool>();
            } catch (const json::exception& error) {
                throw bad("settlement " + std::to_string(found->id) + ": " + error.what());
            }
        }
        std::map<std::string, double> known;
        for (const auto& item : state["prices"].items()) {
            if (!item.value().is_number()) {
                throw bad("prices." + item.key() + " must be a number");
            }
            known[item.key()] = item.value().get<double>();
        }
        std::map<std::pair<int, std::string>, double> pending;
        try {
            for (const json& sale : state.value("pending_sales", json::array())) {
                pending[{sale.at(0).get<int>(), sale.at(1).get<std::string>()}] =
                    sale.at(2).get<double>();
            }
        } catch (const json::exception& error) {
            throw bad(std::string("pending_sales: ") + error.what());
        }
        settlements = std::move(next);
        prices = std::move(known);
        pendingSales = std::move(pending);
        ticks = state["ticks"].get<uint64_t>();
    }

    std::vector<std::string> listenTopics() const override { return {fillTopic, priceTopic}; }

    void onMessage(const std::string& topic, const json& message,
                   tamberline::TickContext& /*context*/) override {
        if (!message.is_object()) {
            return;
        }
        if (topic == priceTopic) {
            const json& given = message.value("prices", json::object());
            for (const auto& item : given.items()) {
                if (item.value().is_number()) {
                    prices[item.key()] = item.value().get<double>();
                }
            }
            return;
        }
        const auto mine = std::find_if(settlements.begin(), settlements.end(), [&](auto& s) {
            return message.value("settlement", -1) == s.id;
        });
        if (mine == settlements.end()) {
            return;
        }
        const std::string item = message.value("item", "");
        const std::string action = message.value("action", "");
        const double quantity = message.value("quantity", 0.0);
        if (message.value("status", "") == "trade_executed") {
            if (action == "sell") {
                mine->money += message.value("total_revenue", 0.0);
                mine->income += message.value("total_revenue", 0.0);
            } else if (action == "buy") {
                mine->money -= message.value("total_cost", 0.0);
                mine->income -= message.value("total_cost", 0.0);
                mine->stock[item] += quantity;
            }
        } else if (action == "sell") {
            // Refused: the goods set aside for the sale come back.
            const auto offered = pendingSales.find({mine->id, item});
            if (offered != pendingSales.end()) {
                mine->stock[item] += offered->second;
            }
        }
        if (action == "sell") {
            pendingSales.erase({mine->id, item});
        }
    }

    void onTick(tamberline::TickContext& context) override {
        ++ticks;
        for (Settlement& s : settlements) {
            grow(s);
            produceAndConsume(s);
            trade(s, context);
        }
    }

  protected:
    void onInitialize(const json& given) override {
        fillTopic = getField<std::string>(given, "fill_topic", "economy:fill");
        priceTopic = getField<std::string>(given, "price_topic", "economy:prices");
        orderTopic = getField<std::string>(given, "order_topic", "economy:order");
        const int maxSettlements = given.value("max_settlements", 8);
        const int chunks = given.value("chunks", 2);
        const int radius = given.value("radius", 2);
        if (maxSettlements < 1 || chunks < 1 || chunks > 16 || radius < 0 || radius > 8) {
            throw std::invalid_argument(
                "settlements: max_settlements >= 1, chunks 1..16 and radius 0..8 are needed");
        }
        json yields = defaultYields();
        if (given.contains("yields")) {
            yields.merge_patch(given["yields"]);
        }
        json map = json::object();
        for (const char* key : {"world_seed", "world_size", "generation"}) {
            if (given.contains(key)) {
                map[key] = given[key];
            }
        }
        GlobalMapModule world;
        world.initialize(map);
        for (int cy = 0; cy < chunks; ++cy) {
            for (int cx = 0; cx < chunks; ++cx) {
                world.generateChunk(cx, cy);
            }
        }
        const auto& loaded = world.getLoadedChunks();
        const int side = chunks * GlobalMapModule::CHUNK_SIZE;
        const auto tileAt = [&](int x, int y) -> const GlobalMapModule::Tile* {
            if (x < 0 || y < 0 || x >= side || y >= side) {
                return nullptr;
            }
            const auto chunk =
                loaded.find({x / GlobalMapModule::CHUNK_SIZE, y / GlobalMapModule::CHUNK_SIZE});
            return chunk == loaded.end() ? nullptr
                                         : &chunk->second.tiles[x % GlobalMapModule::CHUNK_SIZE]
                                                               [y % GlobalMapModule::CHUNK_SIZE];
        };
        settlements.clear();
        for (int y = 0; y < side && static_cast<int>(settlements.size()) < maxSettlements; ++y) {
            for (int x = 0; x < side && static_cast<int>(settlements.size()) < maxSettlements;
                 ++x) {
                const GlobalMapModule::Tile* tile = tileAt(x, y);
                if (tile == nullptr || tile->feature != FeatureType::CITY) {
                    continue;
                }
                Settlement s;
                s.id = static_cast<int>(settlements.size()) + 1;
                s.name = nameOf(s.id);
                s.x = x;
                s.y = y;
                s.stock = {{"food", 5.0}, {"wood", 2.0}};
                for (int dy = -radius; dy <= radius; ++dy) {
                    for (int dx = -radius; dx <= radius; ++dx) {
                        const GlobalMapModule::Tile* near = tileAt(x + dx, y + dy);
                        if (near == nullptr || (dx == 0 && dy == 0)) {
                            continue;
                        }
                        const json& yield = yields.value(featureName(near->feature), json());
                        if (!yield.is_object()) {
                            continue;
                        }
                        for (const auto& good : yield.items()) {
                            s.yields[good.key()] += good.value().get<double>();
                        }
                    }
                }
                settlements.push_back(std::move(s));
            }
        }
        prices.clear();
        pendingSales.clear();
        ticks = 0;
    }

  private:
    static double need(const Settlement& s, const std::string& good) {
        if (good == "food") {
            return s.population * kFoodPerHead;
        }
        if (good == "wood") {
            return s.population * kWoodPerHead;
        }
        return 0;
    }

    double priceOf(const std::string& good) const {
        const auto found = prices.find(good);
        return found == prices.end() ? 1.0 : found->second;
    }

    // Last tick's fills have come in: a fed settlement whose trade paid grows.
    static void grow(Settlement& s) {
        if (s.fed && s.income > 0) {
            s.population *= 1.002;
        } else if (!s.fed) {
            s.population = std::max(10.0, s.population * 0.995);
        }
        s.income = 0;
    }

    static void produceAndConsume(Settlement& s) {
        const double hands = std::sqrt(s.population / 100.0);
        for (const auto& [good, amount] : s.yields) {
            s.stock[good] += amount * hands;
        }
        s.fed = true;
        for (const char* good : {"food", "wood"}) {
            double& held = s.stock[good];
            const double wanted = need(s, good);
            if (held < wanted) {
                s.fed = s.fed && std::string(good) != "food";
                held = 0;
            } else {
                held -= wanted;
            }
        }
    }

    void trade(Settlement& s, tamberline::TickContext& context) {
        for (auto& [good, held] : s.stock) {
            const double reserve = need(s, good) * kReserveTicks;
            if (held > reserve + 1.0 && pendingSales.count({s.id, good}) == 0) {
                const double quantity = std::floor((held - reserve) * 0.5 * 100) / 100;
                if (quantity <= 0) {
                    continue;
                }
                held -= quantity;
                pendingSales[{s.id, good}] = quantity;
                context.publish(orderTopic, {{"settlement", s.id},
                                             {"action", "sell"},
                                             {"item", good},
                                             {"quantity", quantity},
                                             {"min_price", 0.0}});
            } else if (held < reserve && (good == "food" || good == "wood")) {
                const double price = priceOf(good);
                const double quantity =
                    std::floor(std::min(reserve - held, s.money / (price * 1.5)) * 100) / 100;
                if (quantity <= 0) {
                    continue;
                }
                context.publish(orderTopic, {{"settlement", s.id},
                                             {"action", "buy"},
                                             {"item", good},
                                             {"quantity", quantity},
                                             {"max_price", price * 1.5}});
            }
        }
    }

    static json describe(const Settlement& s) {
        return {{"id", s.id},
                {"name", s.name},
                {"x", s.x},
                {"y", s.y},
                {"population", std::llround(s.population)},
                {"money", s.money},
                {"stock", s.stock},
                {"yields", s.yields},
                {"fed", s.fed}};
    }

    std::vector<Settlement> settlements;
    std::map<std::string, double> prices;                        // last heard from the market
    std::map<std::pair<int, std::string>, double> pendingSales;  // set aside, not yet filled
    uint64_t ticks = 0;
    std::string fillTopic;
    std::string priceTopic;
    std::string orderTopic;
};

}  // namespace

TAMBERLINE_MODULE(SettlementsModule, "settlements")
