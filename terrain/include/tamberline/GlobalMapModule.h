// GlobalMapModule is the world map: it generates 64x64-tile chunks on demand,
// each a pure function of the world seed, the chunk coordinates and the
// generation settings, caches them and answers map requests. The cache keeps
// every chunk until shutdown unless the configuration sets "max_cached_chunks":
// then the least recently used chunks beyond that count are dropped and
// generated again when next asked for. It owns its cache; single-threaded use
// only, no locking.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <list>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include <nlohmann/json.hpp>

#include "tamberline/Export.h"
#include "tamberline/JsonAbi.h"
#include "tamberline/LogThrottle.h"
#include "tamberline/terrain/ModuleBase.h"

namespace tamberline {

// What a tile is: land, a city, or a resource deposit.
enum class FeatureType : int32_t {
    EMPTY = 0,
    IRON_ORE = 1,
    COPPER_ORE = 2,
    COAL = 3,
    OIL = 4,
    CITY = 5,
    FOREST = 6,
    MOUNTAIN = 7,
    RIVER = 8,
    PLAINS = 9,
    DESERT = 10,
};

// The name of `feature` in replies and in the settings of what a tile yields
// ("iron_ore", "plains", ...); "unknown" for a value outside the enumeration.
TAMBERLINE_API const std::string& featureName(FeatureType feature);

class TAMBERLINE_API GlobalMapModule : public state_revision::ModuleBase {
  public:
    // Tiles per chunk side.
    static constexpr int32_t CHUNK_SIZE = 64;

    // One tile of the world.
    struct Tile {
        FeatureType feature = FeatureType::EMPTY;  // what the tile is
        int32_t resourceAmount = 0;                // deposits only; 0 elsewhere
        double strategicValue = 0.0;               // worth of the tile to a player
    };

    // CHUNK_SIZE x CHUNK_SIZE tiles, generated from the world seed.
    struct Chunk {
        // Indexed [local x][local y].
        std::array<std::array<Tile, CHUNK_SIZE>, CHUNK_SIZE> tiles{};
        int32_t x = 0;           // chunk column
        int32_t y = 0;           // chunk row
        bool generated = false;  // whether tiles holds generated content
    };

    // (chunk x, chunk y), the key of the chunk cache.
    using ChunkKey = std::pair<int32_t, int32_t>;

    GlobalMapModule();

    // Reads "max_cached_chunks", "world_seed", "world_size" and the "generation"
    // settings. Throws the JSON library's type errors for members of the wrong
    // kind, std::out_of_range for a floating integer outside the signed 32-bit
    // range and std::invalid_argument when the amount bounds would end up
    // inverted (the bounds are then left as they were) or when
    // "max_cached_chunks" is below 1 (then nothing changes). Without
    // "max_cached_chunks" the cache is unbounded; a smaller bound evicts at once.
    void onInitialize(const nlohmann::json& config) override;
    // Empties the chunk cache.
    void onShutdown() override;
    // Answers "get_chunk", "get_tile", "get_world_info" and "regenerate_chunk"
    // (generating chunks on demand); any other type gets {"error": ...}. Coordinates
    // are read as readInteger reads them, and throw as it throws.
    nlohmann::json onProcess(const nlohmann::json& request) override;

    // (Re)generates one chunk into the cache, in place when it is cached already,
    // and makes it the most recently used one. Throws only std::bad_alloc.
    void generateChunk(int32_t chunkX, int32_t chunkY);

    // The cache itself, owned by the module: valid until the next request that
    // generates a chunk, shutdown or destruction.
    const std::map<ChunkKey, Chunk>& getLoadedChunks() const { return loadedChunks; }

    // Seed of a chunk's generator, mixed in unsigned 32-bit arithmetic.
    static uint32_t chunkSeed(uint32_t worldSeed, int32_t chunkX, int32_t chunkY);

    // The integer reading used for every integer member: numbers are truncated
    // toward zero, integers beyond 32 bits wrap modulo 2^32, booleans give 0 or 1.
    // A non-object throws type error 306, a member of another kind type error 302,
    // a floating value outside the signed 32-bit range std::out_of_range.
    static int32_t readInteger(const nlohmann::json& object, const std::string& key,
                               int32_t fallback);

    // The world the map scenario and the programs serving it share: seed 42,
    // 1000 x 1000 tiles, with more ore, coal, cities and forest than the
    // defaults. A fresh object on every call; throws only std::bad_alloc.
    static nlohmann::json scenarioConfig();

  private:
    using CachedChunk = std::map<ChunkKey, Chunk>::iterator;
    struct ChunkKeyHash {
        size_t operator()(const ChunkKey& key) const {
            return std::hash<uint64_t>{}(uint64_t{static_cast<uint32_t>(key.first)} << 32 |
                                         static_cast<uint32_t>(key.second));
        }
    };

    TAMBERLINE_LOCAL nlohmann::json handleGetChunk(const nlohmann::json& request);
    TAMBERLINE_LOCAL nlohmann::json handleGetTile(const nlohmann::json& request);
    TAMBERLINE_LOCAL nlohmann::json handleGetWorldInfo();
    TAMBERLINE_LOCAL nlohmann::json handleRegenerateChunk(const nlohmann::json& request);

    TAMBERLINE_LOCAL void readGeneration(const nlohmann::json& generation);
    TAMBERLINE_LOCAL const Chunk& chunkAt(int32_t chunkX, int32_t chunkY);
    TAMBERLINE_LOCAL void markUsed(CachedChunk chunk);
    TAMBERLINE_LOCAL void evictBeyondLimit();
    TAMBERLINE_LOCAL void logMessage(const std::string& text);
    // The generation lines: a flood of requests for new chunks writes the first ten
    // of each second, and the next one written counts those left out.
    details::LogThrottle chunkLines{10, std::chrono::seconds(1)};

    std::map<ChunkKey, Chunk> loadedChunks;
    // The cached chunks, most recently used first, and each one's place in that
    // list; both always name exactly the chunks of loadedChunks. A request for a
    // cached chunk finds it through recencyPlace alone: one hash look-up.
    std::list<CachedChunk> recency;
    std::unordered_map<ChunkKey, std::list<CachedChunk>::iterator, ChunkKeyHash> recencyPlace;
    std::optional<int32_t> maxCachedChunks;  // no bound when empty
    uint32_t worldSeed = 12345;
    int32_t worldSize = 1000;
    double ironOreProbability = 0.05;
    double copperOreProbability = 0.04;
    double coalProbability = 0.03;
    double oilProbability = 0.02;
    double cityProbability = 0.001;
    double forestProbability = 0.15;
    double mountainProbability = 0.08;
    double riverProbability = 0.02;
    double desertProbability = 0.05;
    int32_t minResourceAmount = 100;
    int32_t maxResourceAmount = 1000;
};

}  // namespace tamberline
