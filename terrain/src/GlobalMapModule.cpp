#include "tamberline/GlobalMapModule.h"

#include <array>
#include <cstddef>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>

#include "tamberline/ConsoleOutput.h"

namespace tamberline {

const std::string& featureName(FeatureType feature) {
    static const std::array<std::string, 11> names = {"empty", "iron_ore", "copper_ore", "coal",
                                                      "oil",   "city",     "forest",     "mountain",
                                                      "river", "plains",   "desert"};
    static const std::string unknown = "unknown";
    const auto index = static_cast<int32_t>(feature);
    return index >= 0 && index < static_cast<int32_t>(names.size()) ? names[index] : unknown;
}

namespace {

using json = nlohmann::json;

// The two draws are written out here rather than taken from the standard
// distributions, whose algorithms differ between library implementations:
// a chunk must come out bit for bit the same everywhere.

// Two outputs a then b give (b * 2^32 + a) * 2^-64, kept below 1. The outputs
// are narrowed to 32 bits first: converting the engine's 64-bit result type to
// double costs a data-dependent branch that 32-bit values do not need.
double unitDraw(std::mt19937& generator) {
    const double low = static_cast<double>(static_cast<uint32_t>(generator()));
    const double high = static_cast<double>(static_cast<uint32_t>(generator()));
    const double value = (high * 4294967296.0 + low) * 0x1p-64;
    constexpr double kBelowOne = 1.0 - 0x1p-53;
    return value < 1.0 ? value : kBelowOne;
}

int32_t fromBits(uint32_t bits) {
    return bits <= 0x7FFFFFFFu ? static_cast<int32_t>(bits)
                               : static_cast<int32_t>(static_cast<int64_t>(bits) - 0x100000000LL);
}

// Uniform integer in [lo, hi] by multiply-and-reject; needs lo <= hi.
int32_t amountDraw(std::mt19937& generator, int32_t lo, int32_t hi) {
    const uint64_t span = static_cast<uint64_t>(static_cast<int64_t>(hi) - lo);
    if (span == 0xFFFFFFFFu) {
        return fromBits(static_cast<uint32_t>(lo) + static_cast<uint32_t>(generator()));
    }
    const uint64_t n = span + 1;
    uint64_t product = static_cast<uint64_t>(generator()) * n;
    uint32_t low = static_cast<uint32_t>(product);
    if (low < n) {
        const uint32_t threshold = static_cast<uint32_t>((0x100000000ULL - n) % n);
        while (low < threshold) {
            product = static_cast<uint64_t>(generator()) * n;
            low = static_cast<uint32_t>(product);
        }
    }
    return static_cast<int32_t>(lo + static_cast<int64_t>(product >> 32));
}

struct FeatureRow {
    FeatureType feature;
    double upperBound;  // running sum of the probabilities up to this row
    bool drawsAmount;
    double scale;
};

// Nine rows in the order that decides which feature wins a roll, then plains
// for a roll that no row takes.
constexpr size_t kRowCount = 10;
constexpr size_t kPlainsRow = 9;

std::array<FeatureRow, kRowCount> featureRows(const std::array<double, 9>& probabilities) {
    std::array<FeatureRow, kRowCount> rows = {{
        {FeatureType::CITY, 0.0, false, 100.0},
        {FeatureType::OIL, 0.0, true, 80.0},
        {FeatureType::COAL, 0.0, true, 40.0},
        {FeatureType::COPPER_ORE, 0.0, true, 50.0},
        {FeatureType::IRON_ORE, 0.0, true, 60.0},
        {FeatureType::MOUNTAIN, 0.0, false, 30.0},
        {FeatureType::FOREST, 0.0, false, 20.0},
        {FeatureType::DESERT, 0.0, false, 10.0},
        {FeatureType::RIVER, 0.0, false, 25.0},
        {FeatureType::PLAINS, 0.0, false, 15.0},
    }};
    // The sums are accumulated exactly as a walk over the rows would form them.
    double sum = 0.0;
    for (size_t i = 0; i < probabilities.size(); ++i) {
        sum += probabilities[i];
        rows[i].upperBound = sum;
    }
    return rows;
}

// The first row whose running sum exceeds the roll. Scanned backwards without
// early exit so the choice compiles to conditional moves: the roll is random, and
// a branch on it would be mispredicted on most tiles.
size_t pickRow(const std::array<FeatureRow, kRowCount>& rows, double roll) {
    size_t chosen = kPlainsRow;
    for (size_t i = kPlainsRow; i-- > 0;) {
        chosen = roll < rows[i].upperBound ? i : chosen;
    }
    return chosen;
}

json tileObject(const GlobalMapModule::Tile& tile) {
    json object(json::value_t::object);
    auto& members = object.get_ref<json::object_t&>();
    // Keys in their sorted order, so each insertion lands at the end.
    members.emplace_hint(members.end(), "feature", featureName(tile.feature));
    members.emplace_hint(members.end(), "resource_amount", tile.resourceAmount);
    members.emplace_hint(members.end(), "strategic_value", tile.strategicValue);
    return object;
}

const json* findMember(const json& object, const std::string& key) {
    if (!object.is_object()) {
        throw json::type_error::create(
            306, "cannot use value() with " + std::string(object.type_name()), &object);
    }
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

int32_t toInt32(const json& value, const std::string& key) {
    switch (value.type()) {
        case json::value_t::number_integer:
            return fromBits(static_cast<uint32_t>(value.get<int64_t>()));
        case json::value_t::number_unsigned:
            return fromBits(static_cast<uint32_t>(value.get<uint64_t>()));
        case json::value_t::boolean:
            return value.get<bool>() ? 1 : 0;
        case json::value_t::number_float: {
            const double number = value.get<double>();
            // Truncation toward zero fits exactly when the value lies strictly
            // between these two bounds (NaN fails both comparisons).
            if (!(number > -2147483649.0 && number < 2147483648.0)) {
                throw std::out_of_range("\"" + key + "\" = " + value.dump() +
                                        " is outside the signed 32-bit integer range");
            }
            return static_cast<int32_t>(number);
        }
        default:
            throw json::type_error::create(
                302, "type must be number, but is " + std::string(value.type_name()), &value);
    }
}

double readProbability(const json& generation, const std::string& key, double fallback) {
    const json* member = findMember(generation, key);
    return member ? member->get<double>() : fallback;
}

int32_t readTopLevel(const json& config, const std::string& key, int32_t fallback) {
    if (!config.is_object()) {
        return fallback;
    }
    return GlobalMapModule::readInteger(config, key, fallback);
}

}  // namespace

GlobalMapModule::GlobalMapModule() : ModuleBase("GlobalMapModule") {}

int32_t GlobalMapModule::readInteger(const json& object, const std::string& key, int32_t fallback) {
    const json* member = findMember(object, key);
    return member ? toInt32(*member, key) : fallback;
}

uint32_t GlobalMapModule::chunkSeed(uint32_t seed, int32_t chunkX, int32_t chunkY) {
    constexpr uint32_t kGolden = 0x9E3779B9u;
    uint32_t h = seed;
    h ^= static_cast<uint32_t>(chunkX) + kGolden + (h << 6) + (h >> 2);
    h ^= static_cast<uint32_t>(chunkY) + kGolden + (h << 6) + (h >> 2);
    return h;
}

namespace {

// The cache bound exactly as configured: an integer from 1 to 2^31 - 1. Anything
// else is refused with the value as written, since a wrapped or truncated number
// would silently become a different bound. Members that are not numbers or booleans
// raise the JSON library's type error, like every other member.
std::optional<int32_t> readCacheBound(const json& config) {
    if (!config.is_object() || !config.contains("max_cached_chunks")) {
        return std::nullopt;
    }
    const json& member = config["max_cached_chunks"];
    if (!member.is_number() && !member.is_boolean()) {
        return member.get<int32_t>();
    }
    const auto refuse = [&](const char* why) {
        return std::invalid_argument("GlobalMapModule: max_cached_chunks (" + member.dump() +
                                     ") must be " + why);
    };
    if (!member.is_number_integer()) {
        throw refuse("an integer");
    }
    constexpr int64_t kMost = std::numeric_limits<int32_t>::max();
    if (member.is_number_unsigned() ? member.get<uint64_t>() > uint64_t{kMost}
                                    : member.get<int64_t>() > kMost) {
        throw refuse("at most 2147483647");
    }
    if (member.get<int64_t>() < 1) {
        throw refuse("at least 1");
    }
    return static_cast<int32_t>(member.get<int64_t>());
}

}  // namespace

void GlobalMapModule::onInitialize(const json& newConfig) {
    // Checked before anything else changes: a refused bound leaves the module as it was.
    const std::optional<int32_t> limit = readCacheBound(newConfig);
    maxCachedChunks = limit;
    evictBeyondLimit();
    // A negative seed keeps its 32-bit pattern.
    worldSeed = static_cast<uint32_t>(readTopLevel(config, "world_seed", 12345));
    worldSize = readTopLevel(config, "world_size", 1000);
    if (newConfig.is_object() && newConfig.contains("generation")) {
        readGeneration(newConfig["generation"]);
    }
    logMessage("🗺️ GlobalMap initialized - World seed: " + std::to_string(worldSeed) +
               ", Size: " + std::to_string(worldSize) + "x" + std::to_string(worldSize));
}

void GlobalMapModule::readGeneration(const json& generation) {
    ironOreProbability = readProbability(generation, "iron_ore_probability", ironOreProbability);
    copperOreProbability =
        readProbability(generation, "copper_ore_probability", copperOreProbability);
    coalProbability = readProbability(generation, "coal_probability", coalProbability);
    oilProbability = readProbability(generation, "oil_probability", oilProbability);
    cityProbability = readProbability(generation, "city_probability", cityProbability);
    forestProbability = readProbability(generation, "forest_probability", forestProbability);
    mountainProbability = readProbability(generation, "mountain_probability", mountainProbability);
    riverProbability = readProbability(generation, "river_probability", riverProbability);
    desertProbability = readProbability(generation, "desert_probability", desertProbability);

    // The bounds change together and only as a valid pair, so the amount draw
    // never sees an inverted range.
    const int32_t lo = readInteger(generation, "min_resource_amount", minResourceAmount);
    const int32_t hi = readInteger(generation, "max_resource_amount", maxResourceAmount);
    if (lo > hi) {
        throw std::invalid_argument("GlobalMapModule: min_resource_amount (" + std::to_string(lo) +
                                    ") exceeds max_resource_amount (" + std::to_string(hi) + ")");
    }
    minResourceAmount = lo;
    maxResourceAmount = hi;
}

void GlobalMapModule::generateChunk(int32_t chunkX, int32_t chunkY) {
    const CachedChunk cached = loadedChunks.try_emplace({chunkX, chunkY}).first;
    markUsed(cached);
    Chunk& chunk = cached->second;
    chunk.x = chunkX;
    chunk.y = chunkY;
    chunk.generated = true;

    const std::array<FeatureRow, kRowCount> rows = featureRows(
        {cityProbability, oilProbability, coalProbability, copperOreProbability, ironOreProbability,
         mountainProbability, forestProbability, desertProbability, riverProbability});

    const int32_t lo = minResourceAmount;
    const int32_t hi = maxResourceAmount;
    std::mt19937 generator(chunkSeed(worldSeed, chunkX, chunkY));
    for (int32_t localY = 0; localY < CHUNK_SIZE; ++localY) {
        for (int32_t localX = 0; localX < CHUNK_SIZE; ++localX) {
            Tile& tile = chunk.tiles[localX][localY];
            const FeatureRow& row = rows[pickRow(rows, unitDraw(generator))];
            tile.feature = row.feature;
            if (row.drawsAmount) {
                tile.resourceAmount = amountDraw(generator, lo, hi);
            }
            tile.strategicValue = unitDraw(generator) * row.scale;
        }
    }

    uint64_t heldBack = 0;
    if (chunkLines.admit(details::LogThrottle::Clock::now(), heldBack)) {
        std::string line = "🗺️ Generated chunk (" + std::to_string(chunkX) + ", " +
                           std::to_string(chunkY) + ")";
        if (heldBack > 0) {
            line += " (" + std::to_string(heldBack) + " more since the last report)";
        }
        logMessage(line);
    }
    // The new chunk is the most recently used, so it is never the one dropped.
    evictBeyondLimit();
}

// A generated or used chunk is at the front of recency.
const GlobalMapModule::Chunk& GlobalMapModule::chunkAt(int32_t chunkX, int32_t chunkY) {
    const auto place = recencyPlace.find({chunkX, chunkY});
    if (place == recencyPlace.end()) {
        generateChunk(chunkX, chunkY);
    } else {
        recency.splice(recency.begin(), recency, place->second);
    }
    return recency.front()->second;
}

void GlobalMapModule::markUsed(CachedChunk chunk) {
    const auto place = recencyPlace.find(chunk->first);
    if (place == recencyPlace.end()) {
        recency.push_front(chunk);
        recencyPlace.emplace(chunk->first, recency.begin());
    } else {
        recency.splice(recency.begin(), recency, place->second);
    }
}

void GlobalMapModule::evictBeyondLimit() {
    if (!maxCachedChunks) {
        return;
    }
    while (loadedChunks.size() > static_cast<size_t>(*maxCachedChunks)) {
        const CachedChunk oldest = recency.back();
        recency.pop_back();
        recencyPlace.erase(oldest->first);
        loadedChunks.erase(oldest);
    }
}

json GlobalMapModule::onProcess(const json& request) {
    const std::string type = request.value("type", std::string("unknown"));
    if (type == "get_chunk") {
        return handleGetChunk(request);
    }
    if (type == "get_tile") {
        return handleGetTile(request);
    }
    if (type == "get_world_info") {
        return handleGetWorldInfo();
    }
    if (type == "regenerate_chunk") {
        return handleRegenerateChunk(request);
    }
    return json{{"error", "Unknown action: " + type}};
}

json GlobalMapModule::handleGetChunk(const json& request) {
    const int32_t chunkX = readInteger(request, "chunk_x", 0);
    const int32_t chunkY = readInteger(request, "chunk_y", 0);
    const Chunk& chunk = chunkAt(chunkX, chunkY);

    // Rows of constant local y: the transpose of the record's [x][y] layout.
    json tiles = json::array();
    auto& rows = tiles.get_ref<json::array_t&>();
    rows.reserve(CHUNK_SIZE);
    for (int32_t localY = 0; localY < CHUNK_SIZE; ++localY) {
        json row = json::array();
        auto& cells = row.get_ref<json::array_t&>();
        cells.reserve(CHUNK_SIZE);
        for (int32_t localX = 0; localX < CHUNK_SIZE; ++localX) {
            cells.push_back(tileObject(chunk.tiles[localX][localY]));
        }
        rows.push_back(std::move(row));
    }
    // Assembled member by member so the 4096 tile objects are moved, never copied.
    json chunkObject(json::value_t::object);
    chunkObject["chunk_x"] = chunkX;
    chunkObject["chunk_y"] = chunkY;
    chunkObject["tiles"] = std::move(tiles);
    json reply(json::value_t::object);
    reply["status"] = "success";
    reply["chunk"] = std::move(chunkObject);
    return reply;
}

json GlobalMapModule::handleGetTile(const json& request) {
    const int32_t tileX = readInteger(request, "tile_x", 0);
    const int32_t tileY = readInteger(request, "tile_y", 0);
    // Floor division with a non-negative remainder puts every tile, negative
    // coordinates included, in exactly one chunk.
    const auto split = [](int32_t tile) {
        int32_t chunk = tile / CHUNK_SIZE;
        int32_t local = tile % CHUNK_SIZE;
        if (local < 0) {
            local += CHUNK_SIZE;
            --chunk;
        }
        return std::pair<int32_t, int32_t>{chunk, local};
    };
    const auto [chunkX, localX] = split(tileX);
    const auto [chunkY, localY] = split(tileY);
    const Tile& tile = chunkAt(chunkX, chunkY).tiles[localX][localY];
    return json{{"status", "success"},
                {"tile",
                 {{"x", tileX},
                  {"y", tileY},
                  {"chunk_x", chunkX},
                  {"chunk_y", chunkY},
                  {"feature", featureName(tile.feature)},
                  {"resource_amount", tile.resourceAmount},
                  {"strategic_value", tile.strategicValue}}}};
}

json GlobalMapModule::handleGetWorldInfo() {
    const json params = {{"iron_ore_probability", ironOreProbability},
                         {"copper_ore_probability", copperOreProbability},
                         {"coal_probability", coalProbability},
                         {"oil_probability", oilProbability},
                         {"city_probability", cityProbability},
                         {"forest_probability", forestProbability},
                         {"mountain_probability", mountainProbability},
                         {"river_probability", riverProbability},
                         {"desert_probability", desertProbability}};
    return json{{"status", "success"},
                {"world_info",
                 {{"world_seed", worldSeed},
                  {"world_size", worldSize},
                  {"chunks_loaded", loadedChunks.size()},
                  {"chunk_size", CHUNK_SIZE},
                  {"generation_params", params}}}};
}

json GlobalMapModule::handleRegenerateChunk(const json& request) {
    const int32_t chunkX = readInteger(request, "chunk_x", 0);
    const int32_t chunkY = readInteger(request, "chunk_y", 0);
    generateChunk(chunkX, chunkY);
    return json{{"status", "success"}, {"message", "Chunk regenerated"}};
}

void GlobalMapModule::onShutdown() {
    const size_t cleared = loadedChunks.size();
    loadedChunks.clear();
    recency.clear();
    recencyPlace.clear();
    logMessage("🗺️ GlobalMap shutdown - " + std::to_string(cleared) + " chunks cleared");
}

json GlobalMapModule::scenarioConfig() {
    return {{"world_seed", 42},
            {"world_size", 1000},
            {"generation",
             {{"iron_ore_probability", 0.08},
              {"copper_ore_probability", 0.06},
              {"coal_probability", 0.04},
              {"city_probability", 0.002},
              {"forest_probability", 0.2}}}};
}

void GlobalMapModule::logMessage(const std::string& text) {
    writeConsoleLine(ConsoleStream::Output, "[" + name + "] " + text);
}

}  // namespace tamberline
