#include "tamberline/GlobalMapModule.h"

#include <cmath>
#include <cstdint>
#include <functional>
#include <iostream>
#include <limits>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tamberline/JsonDepth.h"

#include "TestSupport.h"

namespace tamberline {

// Readable failure messages for features.
std::ostream& operator<<(std::ostream& out, FeatureType feature) {
    // The operator sits in tamberline itself, where GoogleTest finds it by argument-dependent
    // lookup; inside the unnamed namespace below it would not be found.
    return out << "FeatureType(" << static_cast<int32_t>(feature) << ")";
}

namespace {

using json = nlohmann::json;
using Tile = GlobalMapModule::Tile;

// Shared by many tests and const, so a test that needs a variation works on a copy, as
// withCacheBound does.
const json kScenarioConfig = GlobalMapModule::scenarioConfig();

// Each test gets a module and a record of the module's console lines.
class GlobalMapTest : public ::testing::Test {
  protected:
    // Tests also call this just to discard earlier lines, so that the next call returns only what
    // was printed in between.
    std::string takeOutput() { return captured.takeOut(); }
    json request(const json& body) { return module.process(body); }
    // Asks through a request, so the module must have been initialized first.
    uint64_t chunksLoaded() {
        return request({{"type", "get_world_info"}})["world_info"]["chunks_loaded"];
    }
    // at() throws for a chunk that is not loaded instead of creating one, so generate or request
    // the chunk beforehand.
    const GlobalMapModule::Chunk& chunk(int32_t x, int32_t y) {
        return module.getLoadedChunks().at({x, y});
    }

    // Declared before the module, so it is constructed first and destroyed last and covers the
    // module's whole lifetime.
    testing::OutputCapture captured;
    GlobalMapModule module;
};

// The search resumes one character after each match, so overlapping matches count: "aa" occurs
// twice in "aaa".
size_t countOccurrences(const std::string& text, const std::string& needle) {
    size_t count = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
        ++count;
    }
    return count;
}

// Passes only when the action throws Error, or a type derived from it, with exactly this message.
// An exception of another type is not caught here and fails the calling test.
template <typename Error>
void expectError(const std::function<void()>& action, const std::string& message,
                 const std::string& label) {
    try {
        action();
        ADD_FAILURE() << label << ": no error";
    } catch (const Error& error) {
        EXPECT_EQ(error.what(), message) << label;
    }
}

// The four features whose tiles carry a drawn amount; tiles of the other features are expected to
// have an amount of 0.
bool drawsAmount(FeatureType feature) {
    return feature == FeatureType::IRON_ORE || feature == FeatureType::COPPER_ORE ||
           feature == FeatureType::COAL || feature == FeatureType::OIL;
}

// Upper limit, itself excluded, of the strategic value for each feature. EMPTY has no entry, so
// at() throws for it.
double scaleOf(FeatureType feature) {
    static const std::map<FeatureType, double> scales = {
        {FeatureType::CITY, 100},      {FeatureType::OIL, 80},      {FeatureType::COAL, 40},
        {FeatureType::COPPER_ORE, 50}, {FeatureType::IRON_ORE, 60}, {FeatureType::MOUNTAIN, 30},
        {FeatureType::FOREST, 20},     {FeatureType::DESERT, 10},   {FeatureType::RIVER, 25},
        {FeatureType::PLAINS, 15}};
    return scales.at(feature);
}

// ---- Configuration ----

TEST_F(GlobalMapTest, ScenarioConfigurationIsReportedAndLogged) {
    module.initialize(kScenarioConfig);
    EXPECT_EQ(
        takeOutput(),
        "[GlobalMapModule] 🗺️ GlobalMap initialized - World seed: 42, Size: 1000x1000\n");
    const json info = request({{"type", "get_world_info"}});
    EXPECT_EQ(info["status"], "success");
    const json& world = info["world_info"];
    EXPECT_EQ(world["world_seed"], 42);
    EXPECT_EQ(world["world_size"], 1000);
    // Initializing generates nothing; chunks appear only on demand.
    EXPECT_EQ(world["chunks_loaded"], 0);
    EXPECT_EQ(world["chunk_size"], 64);
    // The whole object is compared, so an extra or a missing parameter fails as well as a wrong
    // value.
    EXPECT_EQ(world["generation_params"], (json{{"iron_ore_probability", 0.08},
                                                {"copper_ore_probability", 0.06},
                                                {"coal_probability", 0.04},
                                                {"oil_probability", 0.02},
                                                {"city_probability", 0.002},
                                                {"forest_probability", 0.2},
                                                {"mountain_probability", 0.08},
                                                {"river_probability", 0.02},
                                                {"desert_probability", 0.05}}));
}

TEST_F(GlobalMapTest, IntegerConversionOfSeedAndSize) {
    struct Case {
        json seed;
        uint64_t expectedSeed;
        json size;
        int32_t expectedSize;
    };
    // The seed is reported unsigned, modulo 2^32: -1 becomes 4294967295, and 4294967338 -
    // 4294967296 = 42. Fractions are cut towards zero before that, so -2147483648.9 becomes
    // -2147483648 and is then reported as 2147483648. Booleans count as 1 and 0.
    const Case cases[] = {
        {-1, 4294967295u, 1.9, 1},
        {4294967295u, 4294967295u, -1.9, -1},
        {true, 1, false, 0},
        {4294967338LL, 42, 2147483647.9, 2147483647},
        {-2147483648.9, 2147483648u, -3, -3},
    };
    for (const Case& c : cases) {
        const std::string label = c.seed.dump() + " / " + c.size.dump();
        module.initialize({{"world_seed", c.seed}, {"world_size", c.size}});
        const json world = request({{"type", "get_world_info"}})["world_info"];
        EXPECT_EQ(world["world_seed"], c.expectedSeed) << label;
        EXPECT_EQ(world["world_size"], c.expectedSize) << label;
    }
    // The last case left a size of -3, so the 1000x1000 in the log shows that an absent size
    // returns to its default and is not carried over.
    module.initialize({{"world_seed", -1}});
    EXPECT_NE(takeOutput().find("World seed: 4294967295, Size: 1000x1000"), std::string::npos);
}

TEST_F(GlobalMapTest, WrongKindsRaiseLibraryTypeErrors) {
    struct Case {
        const char* label;
        json config;
        int id;
        const char* message;
    };
    // Id 302 reports a member of the wrong kind, and id 306 reports value() called on something
    // that is not an object. A null counts as a wrong kind, not as an absent member.
    const Case cases[] = {
        {"seed string", {{"world_seed", "42"}}, 302, "type must be number, but is string"},
        {"size null", {{"world_size", nullptr}}, 302, "type must be number, but is null"},
        {"generation number", {{"generation", 3}}, 306, "cannot use value() with number"},
        {"probability boolean",
         {{"generation", {{"coal_probability", true}}}},
         302,
         "type must be number, but is boolean"},
        {"bound array",
         {{"generation", {{"max_resource_amount", json::array()}}}},
         302,
         "type must be number, but is array"},
    };
    for (const Case& c : cases) {
        // A new module for each case, because a failed read can leave earlier fields changed.
        GlobalMapModule fresh;
        try {
            fresh.initialize(c.config);
            ADD_FAILURE() << c.label << ": no error";
        } catch (const json::type_error& error) {
            EXPECT_EQ(error.id, c.id) << c.label;
            // Only part of the text is compared, since the library puts its own prefix with the
            // error id in front.
            EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos)
                << c.label << ": " << error.what();
        }
    }
}

TEST_F(GlobalMapTest, FailedReadKeepsFieldsReadBeforeIt) {
    // The three members are chosen for the order in which the module reads them: iron ore before
    // coal, desert after it. The requests below are answered although initialize threw, because
    // the initialized flag is set before the module reads its configuration.
    EXPECT_THROW(module.initialize({{"generation",
                                     {{"iron_ore_probability", 0.5},
                                      {"coal_probability", "high"},
                                      {"desert_probability", 0.9}}}}),
                 json::type_error);
    const json params = request({{"type", "get_world_info"}})["world_info"]["generation_params"];
    EXPECT_EQ(params["iron_ore_probability"], 0.5) << "read before the failure";
    // 0.03 is the value an unconfigured module starts with; the scenario configuration uses 0.04.
    EXPECT_EQ(params["coal_probability"], 0.03) << "failing field keeps its value";
    EXPECT_EQ(params["desert_probability"], 0.05) << "read after the failure";

    EXPECT_THROW(module.initialize({{"generation", 1}}), json::type_error);
    EXPECT_EQ(request({{"type", "get_world_info"}})["world_info"]["generation_params"], params)
        << "a non-object generation changes nothing";
}

TEST_F(GlobalMapTest, ReinitialisationResetsSeedButKeepsGenerationAndCache) {
    module.initialize({{"world_seed", 7}, {"generation", {{"city_probability", 0.5}}}});
    // Coordinates left out mean 0, so this loads chunk (0, 0) using seed 7.
    request({{"type", "get_chunk"}});
    const json before = request({{"type", "get_chunk"}});
    // Gives no seed and only one generation field, which separates what is reset from what is
    // kept.
    module.initialize({{"generation", {{"forest_probability", 0.3}}}});
    const json world = request({{"type", "get_world_info"}})["world_info"];
    EXPECT_EQ(world["world_seed"], 12345) << "absent seed returns to the default";
    EXPECT_EQ(world["generation_params"]["city_probability"], 0.5) << "kept from before";
    EXPECT_EQ(world["generation_params"]["forest_probability"], 0.3);
    EXPECT_EQ(world["chunks_loaded"], 1);
    // The seed is now 12345, so a regenerated chunk would differ; equality shows that the tiles
    // made with seed 7 are still served.
    EXPECT_EQ(request({{"type", "get_chunk"}}), before) << "cached chunk untouched";
}

TEST_F(GlobalMapTest, FloatingIntegersOutsideInt32AreRefusedBeforeGenerating) {
    module.initialize(json::object());
    // The first two values lie one step outside the range at either end; the others are far
    // outside it, not a number, or infinite. Integers in JSON are treated differently: they wrap,
    // as in the seed test above.
    const json cases[] = {
        {{"type", "get_chunk"}, {"chunk_x", 2147483648.0}},
        {{"type", "get_chunk"}, {"chunk_y", -2147483649.0}},
        {{"type", "get_tile"}, {"tile_x", 1e300}},
        {{"type", "regenerate_chunk"}, {"chunk_x", std::numeric_limits<double>::quiet_NaN()}},
        {{"type", "regenerate_chunk"}, {"chunk_y", -std::numeric_limits<double>::infinity()}},
    };
    for (const json& body : cases) {
        EXPECT_THROW(request(body), std::out_of_range) << body.dump();
    }
    // The coordinates are converted before any chunk is looked up or made, so a refused request
    // leaves no trace in the cache or the log.
    EXPECT_EQ(chunksLoaded(), 0u);
    EXPECT_EQ(takeOutput().find("Generated"), std::string::npos);

    expectError<std::out_of_range>(
        [&] {
            module.initialize({{"world_seed", 1e10}});
        },
        "\"world_seed\" = 10000000000.0 is outside the signed 32-bit integer range", "seed");
    // -3e9 is below the lowest 32-bit integer, -2147483648, so the amount bounds go through the
    // same range check.
    EXPECT_THROW(module.initialize({{"generation", {{"min_resource_amount", -3e9}}}}),
                 std::out_of_range);
}

TEST_F(GlobalMapTest, InvertedAmountBoundsAreRefusedAndLeftUnchanged) {
    // Equal bounds are valid and leave a single possible amount, which makes any later change to
    // them visible in the tiles.
    module.initialize(
        {{"generation", {{"min_resource_amount", 500}, {"max_resource_amount", 500}}}});
    // Only the lower bound is given, so it is compared with the upper bound kept from before: 501
    // > 500.
    expectError<std::invalid_argument>(
        [&] {
            module.initialize({{"generation", {{"min_resource_amount", 501}}}});
        },
        "GlobalMapModule: min_resource_amount (501) exceeds max_resource_amount (500)",
        "min above the kept max");
    EXPECT_THROW(module.initialize(
                     {{"generation", {{"min_resource_amount", 10}, {"max_resource_amount", 9}}}}),
                 std::invalid_argument);
    // Both refused configurations must have left the bounds at 500 and 500, so every amount drawn
    // now has to be 500.
    module.generateChunk(0, 0);
    int resources = 0;
    for (const auto& column : chunk(0, 0).tiles) {
        for (const Tile& tile : column) {
            if (drawsAmount(tile.feature)) {
                ++resources;
                EXPECT_EQ(tile.resourceAmount, 500);
            }
        }
    }
    // Without this the loop could pass by finding no resource tile at all.
    EXPECT_GT(resources, 0);
}

// ---- Generation ----

TEST(GlobalMapChunkSeed, MixesCoordinatesInUnsigned32BitArithmetic) {
    // Coordinates enter as unsigned 32-bit values, so -1 adds 0xFFFFFFFF and sums wrap. The
    // results for (1, -1) and (-1, 1) differ, because x is mixed in before y.
    struct Case {
        uint32_t worldSeed;
        int32_t x;
        int32_t y;
        uint32_t expected;
    };
    // Worked by hand from h ^= coord + 0x9E3779B9 + (h << 6) + (h >> 2), x then y.
    const Case cases[] = {
        {42, 0, 0, 0xCD91F17Au},
        {42, 1, -1, 0xCD91F23Du},
        {42, -1, 1, 0xCD91F0BCu},
        {0, 0, 0, 0xCD94BFDEu},
        {4294967295u, INT32_MIN, INT32_MAX, 0x1903BB9Eu},
    };
    // For seed 0 at (0, 0), the x step gives h = 0x9E3779B9. In the y step the sum is 0x9E3779B9 +
    // 0x8DDE6E40 + 0x278DDE6E = 0x53A3C667 after wrapping, and XOR with h gives 0xCD94BFDE.
    for (const Case& c : cases) {
        EXPECT_EQ(GlobalMapModule::chunkSeed(c.worldSeed, c.x, c.y), c.expected)
            << c.worldSeed << " (" << c.x << ", " << c.y << ")";
    }
}

// Reference tiles produced by an independent implementation of the algorithm.
TEST_F(GlobalMapTest, ChunksMatchReferenceImplementation) {
    struct Expected {
        int32_t x;
        int32_t y;
        FeatureType feature;
        int32_t amount;
        double value;
    };
    // Generates the chunk and compares chosen tiles. The stored array is indexed by local x first
    // and local y second, the reverse of the JSON reply.
    const auto check = [&](int32_t cx, int32_t cy, std::initializer_list<Expected> tiles,
                           const std::string& label) {
        module.generateChunk(cx, cy);
        for (const Expected& e : tiles) {
            const Tile& tile = chunk(cx, cy).tiles[e.x][e.y];
            const std::string where =
                label + " [" + std::to_string(e.x) + "][" + std::to_string(e.y) + "]";
            EXPECT_EQ(tile.feature, e.feature) << where;
            EXPECT_EQ(tile.resourceAmount, e.amount) << where;
            // Doubles are compared exactly, not within a tolerance, so the arithmetic has to give
            // the same bits as the reference.
            EXPECT_EQ(tile.strategicValue, e.value) << where;
        }
    };

    module.initialize(kScenarioConfig);
    check(0, 0,
          {{0, 0, FeatureType::PLAINS, 0, 2.192300175495804},
           {7, 0, FeatureType::COAL, 440, 23.63647348642534},
           {10, 0, FeatureType::IRON_ORE, 879, 25.208060986152017},
           {20, 0, FeatureType::COPPER_ORE, 485, 10.434469501989332},
           {41, 0, FeatureType::OIL, 221, 66.16171414257968},
           {39, 1, FeatureType::CITY, 0, 20.222854806949584},
           {10, 20, FeatureType::COAL, 867, 13.134624452886206},
           {32, 32, FeatureType::PLAINS, 0, 13.800186725776209}},
          "seed 42 (0,0)");

    std::map<FeatureType, int> counts;
    for (const auto& column : chunk(0, 0).tiles) {
        for (const Tile& tile : column) {
            ++counts[tile.feature];
        }
    }
    // The counts add up to 4096, the full 64 x 64 tiles, so this covers the tiles that the list
    // above does not name.
    const std::map<FeatureType, int> expectedCounts = {
        {FeatureType::CITY, 7},       {FeatureType::COAL, 169},   {FeatureType::COPPER_ORE, 262},
        {FeatureType::DESERT, 209},   {FeatureType::FOREST, 842}, {FeatureType::IRON_ORE, 323},
        {FeatureType::MOUNTAIN, 334}, {FeatureType::OIL, 90},     {FeatureType::PLAINS, 1786},
        {FeatureType::RIVER, 74}};
    EXPECT_EQ(counts, expectedCounts);

    module = GlobalMapModule();  // re-initialising would keep the generation fields
    module.initialize(json::object());
    // Adds negative chunk coordinates and the default seed and probabilities, and includes the
    // last tile, [63][63].
    check(-1, -2,
          {{0, 0, FeatureType::MOUNTAIN, 0, 21.328224990147046},
           {3, 0, FeatureType::IRON_ORE, 614, 19.20773741800438},
           {24, 0, FeatureType::OIL, 298, 73.76506294575472},
           {63, 63, FeatureType::FOREST, 0, 1.4677686903088885}},
          "seed 12345 (-1,-2)");

    // The widest range takes the shortcut of one output added to the lower bound.
    GlobalMapModule wide;
    // These bounds span 2^32 values, a count that does not fit in 32 bits, so scaling an output by
    // the number of values cannot be done in that width.
    wide.initialize({{"world_seed", 42},
                     {"generation",
                      {{"iron_ore_probability", 0.08},
                       {"copper_ore_probability", 0.06},
                       {"coal_probability", 0.04},
                       {"city_probability", 0.002},
                       {"forest_probability", 0.2},
                       {"min_resource_amount", INT32_MIN},
                       {"max_resource_amount", INT32_MAX}}}});
    wide.generateChunk(0, 0);
    // The same tile as [10][20] above: feature and strategic value are unchanged, and only the
    // amount depends on the bounds. An output of 3658168019 gives -2147483648 + 3658168019 =
    // 1510684371.
    const Tile& tile = wide.getLoadedChunks().at({0, 0}).tiles[10][20];
    EXPECT_EQ(tile.feature, FeatureType::COAL);
    EXPECT_EQ(tile.resourceAmount, 1510684371);
    EXPECT_EQ(tile.strategicValue, 13.134624452886206);
}

TEST_F(GlobalMapTest, EveryTileRespectsRangesAndScales) {
    // The bounds lie on both sides of zero, so negative amounts are checked too.
    module.initialize({{"world_seed", 99},
                       {"generation", {{"min_resource_amount", -5}, {"max_resource_amount", 7}}}});
    for (const auto& [cx, cy] : {std::pair{0, 0}, std::pair{-3, 11}}) {
        module.generateChunk(cx, cy);
        const auto& record = chunk(cx, cy);
        EXPECT_TRUE(record.generated);
        EXPECT_EQ(record.x, cx);
        EXPECT_EQ(record.y, cy);
        for (const auto& column : record.tiles) {
            for (const Tile& tile : column) {
                // An assertion that stops the test, because scaleOf below would throw for EMPTY.
                ASSERT_NE(tile.feature, FeatureType::EMPTY);
                if (drawsAmount(tile.feature)) {
                    EXPECT_GE(tile.resourceAmount, -5);
                    EXPECT_LE(tile.resourceAmount, 7);
                } else {
                    EXPECT_EQ(tile.resourceAmount, 0);
                }
                EXPECT_GE(tile.strategicValue, 0.0);
                EXPECT_LT(tile.strategicValue, scaleOf(tile.feature));
            }
        }
    }
}

TEST_F(GlobalMapTest, ExtremeProbabilitiesGiveUniformChunks) {
    const json allZero = {
        {"iron_ore_probability", 0}, {"copper_ore_probability", 0}, {"coal_probability", 0},
        {"oil_probability", 0},      {"city_probability", 0},       {"forest_probability", 0},
        {"mountain_probability", 0}, {"river_probability", 0},      {"desert_probability", 0}};
    struct Case {
        const char* label;
        json generation;
        FeatureType only;
    };
    // In the first case coal and desert keep their default chances of 0.03 and 0.05, yet every
    // tile is a city, so the city chance takes precedence over them. In the second nothing is
    // chosen, which leaves plains as the fallback. Neither feature draws an amount, hence the
    // zeros.
    const Case cases[] = {{"all cities", {{"city_probability", 1.0}}, FeatureType::CITY},
                          {"all zero", allZero, FeatureType::PLAINS}};
    for (const Case& c : cases) {
        GlobalMapModule fresh;
        fresh.initialize({{"generation", c.generation}});
        fresh.generateChunk(2, -2);
        for (const auto& column : fresh.getLoadedChunks().at({2, -2}).tiles) {
            for (const Tile& tile : column) {
                ASSERT_EQ(tile.feature, c.only) << c.label;
                ASSERT_EQ(tile.resourceAmount, 0) << c.label;
            }
        }
    }
}

TEST_F(GlobalMapTest, GenerationDoesNotDependOnOrderOrRepetition) {
    module.initialize(kScenarioConfig);
    GlobalMapModule other;
    other.initialize(kScenarioConfig);
    // The two modules make the same chunks in opposite orders, and one of them makes (0, 0) twice.
    // Equal tiles mean that no random state is carried from one chunk to the next.
    module.generateChunk(0, 0);
    module.generateChunk(5, 7);
    other.generateChunk(5, 7);
    takeOutput();
    other.generateChunk(0, 0);
    other.generateChunk(0, 0);
    // Calling generateChunk directly makes the chunk again even when it is loaded; only requests
    // are served from the cache.
    EXPECT_EQ(countOccurrences(takeOutput(), "Generated chunk (0, 0)"), 2u) << "logged each time";
    for (const auto& key : {GlobalMapModule::ChunkKey{0, 0}, GlobalMapModule::ChunkKey{5, 7}}) {
        const auto& a = module.getLoadedChunks().at(key).tiles;
        const auto& b = other.getLoadedChunks().at(key).tiles;
        for (int x = 0; x < 64; ++x) {
            for (int y = 0; y < 64; ++y) {
                ASSERT_EQ(a[x][y].feature, b[x][y].feature) << x << "," << y;
                ASSERT_EQ(a[x][y].resourceAmount, b[x][y].resourceAmount) << x << "," << y;
                ASSERT_EQ(a[x][y].strategicValue, b[x][y].strategicValue) << x << "," << y;
            }
        }
    }
}

// A flood of new chunks writes the first lines of it, not one line per chunk.
TEST_F(GlobalMapTest, GenerationLinesOfAFloodAreThrottled) {
    module.initialize(kScenarioConfig);
    takeOutput();
    constexpr int kChunks = 200;
    for (int x = 0; x < kChunks; ++x) {
        module.generateChunk(x, 1);
    }
    const std::string output = takeOutput();
    EXPECT_EQ(output.rfind("[GlobalMapModule] 🗺️ Generated chunk (0, 1)\n"
                           "[GlobalMapModule] 🗺️ Generated chunk (1, 1)\n",
                           0),
              0u)
        << output;
    EXPECT_GE(countOccurrences(output, "Generated chunk"), 10u);
    EXPECT_LT(countOccurrences(output, "Generated chunk"), static_cast<size_t>(kChunks) / 2)
        << output;
}

// ---- Requests ----

TEST_F(GlobalMapTest, CachedChunkIsServedWithoutRegenerating) {
    module.initialize(kScenarioConfig);
    takeOutput();
    const json first = request({{"type", "get_chunk"}, {"chunk_x", 0}, {"chunk_y", 0}});
    const json second = request({{"type", "get_chunk"}, {"chunk_x", 0}, {"chunk_y", 0}});
    EXPECT_EQ(first, second);
    // Two requests but a single line, so the second reply came from the cache.
    EXPECT_EQ(takeOutput(), "[GlobalMapModule] 🗺️ Generated chunk (0, 0)\n");
    EXPECT_EQ(chunksLoaded(), 1u);
    EXPECT_EQ(first["status"], "success");
    EXPECT_EQ(first["chunk"]["chunk_x"], 0);
    ASSERT_EQ(first["chunk"]["tiles"].size(), 64u);
    // This is the tile stored at [10][20] in the reference test, coal with 867: the reply lists
    // rows by y, so the two indexes change places.
    EXPECT_EQ(first["chunk"]["tiles"][20][10], (json{{"feature", "coal"},
                                                     {"resource_amount", 867},
                                                     {"strategic_value", 13.134624452886206}}))
        << "row is local y, column local x";

    const json tile = request({{"type", "get_tile"}, {"tile_x", 32}, {"tile_y", 32}});
    EXPECT_EQ(tile, (json{{"status", "success"},
                          {"tile",
                           {{"x", 32},
                            {"y", 32},
                            {"chunk_x", 0},
                            {"chunk_y", 0},
                            {"feature", "plains"},
                            {"resource_amount", 0},
                            {"strategic_value", 13.800186725776209}}}}));
    EXPECT_EQ(takeOutput(), "") << "the tile came from the cache";
}

TEST_F(GlobalMapTest, TilesMapToChunksByFloorDivision) {
    module.initialize(json{{"world_seed", 3}});
    struct Case {
        int32_t tileX, tileY, chunkX, chunkY, localX, localY;
    };
    // Rounding goes down, not towards zero: -65 / 64 gives chunk -2, and the local position is -65
    // + 128 = 63. Cutting towards zero would give chunk -1 and a local position of -1. At the ends
    // of the range, 2147483647 = 33554431 * 64 + 63.
    const Case cases[] = {
        {64, 130, 1, 2, 0, 2},    {63, 0, 0, 0, 63, 0},
        {-1, -64, -1, -1, 63, 0}, {-65, -129, -2, -3, 63, 63},
        {-128, 5, -2, 0, 0, 5},   {INT32_MIN, INT32_MAX, -33554432, 33554431, 0, 63},
    };
    for (const Case& c : cases) {
        const std::string label = std::to_string(c.tileX) + "," + std::to_string(c.tileY);
        const json tile =
            request({{"type", "get_tile"}, {"tile_x", c.tileX}, {"tile_y", c.tileY}})["tile"];
        EXPECT_EQ(tile["chunk_x"], c.chunkX) << label;
        EXPECT_EQ(tile["chunk_y"], c.chunkY) << label;
        EXPECT_EQ(tile["x"], c.tileX) << label;
        // Reads the same tile through its chunk, which ties the reported chunk and the expected
        // local position to the tile's contents.
        const json cell = request({{"type", "get_chunk"},
                                   {"chunk_x", c.chunkX},
                                   {"chunk_y", c.chunkY}})["chunk"]["tiles"][c.localY][c.localX];
        EXPECT_EQ(cell["feature"], tile["feature"]) << label;
        EXPECT_EQ(cell["resource_amount"], tile["resource_amount"]) << label;
        EXPECT_EQ(cell["strategic_value"], tile["strategic_value"]) << label;
    }
}

TEST_F(GlobalMapTest, UnknownTypesGetAnErrorReply) {
    module.initialize(json::object());
    struct Case {
        json body;
        const char* error;
    };
    // A missing type is treated as "unknown", and names are case-sensitive. The reply holds
    // "error" alone, without a "status" member.
    const Case cases[] = {
        {json::object(), "Unknown action: unknown"},
        {{{"type", "GET_CHUNK"}}, "Unknown action: GET_CHUNK"},
        {{{"type", ""}}, "Unknown action: "},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(request(c.body), (json{{"error", c.error}})) << c.body.dump();
    }
}

TEST_F(GlobalMapTest, MalformedRequestsRaiseTypeErrorsWithoutGenerating) {
    module.initialize(json::object());
    struct Case {
        json body;
        int id;
        const char* message;
    };
    // Unlike an unknown type, which gets a reply, a body or member of the wrong kind throws. In
    // the last case tile_x is valid and tile_y is null, so a null coordinate is not taken as
    // absent.
    const Case cases[] = {
        {json::array({1}), 306, "cannot use value() with array"},
        {json("get_chunk"), 306, "cannot use value() with string"},
        {{{"type", 5}}, 302, "type must be string, but is number"},
        {{{"type", nullptr}}, 302, "type must be string, but is null"},
        {{{"type", "get_chunk"}, {"chunk_x", "1"}}, 302, "type must be number, but is string"},
        {{{"type", "get_tile"}, {"tile_x", 0}, {"tile_y", nullptr}},
         302,
         "type must be number, but is null"},
    };
    for (const Case& c : cases) {
        try {
            request(c.body);
            ADD_FAILURE() << c.body.dump() << ": no error";
        } catch (const json::type_error& error) {
            EXPECT_EQ(error.id, c.id) << c.body.dump();
            EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos)
                << c.body.dump() << ": " << error.what();
        }
    }
    // Holds for the last case too: both coordinates are read before a chunk is made.
    EXPECT_EQ(chunksLoaded(), 0u);
}

TEST_F(GlobalMapTest, NonIntegerCoordinatesAreConverted) {
    module.initialize(json::object());
    // 1.9 is cut to 1 and true counts as 1, so both requests name chunk (1, 0) and only one chunk
    // is loaded at the end.
    for (const json& x : {json(1.9), json(true)}) {
        EXPECT_EQ(request({{"type", "get_chunk"}, {"chunk_x", x}})["chunk"]["chunk_x"], 1)
            << x.dump();
    }
    EXPECT_EQ(module.getLoadedChunks().count({1, 0}), 1u);
    EXPECT_EQ(chunksLoaded(), 1u);
}

TEST_F(GlobalMapTest, RegenerateCreatesOrRewritesAndShutdownClears) {
    module.initialize(kScenarioConfig);
    const json before = request({{"type", "get_chunk"}});
    // This chunk was never requested, so regenerating also creates; the count rises to 2.
    EXPECT_EQ(request({{"type", "regenerate_chunk"}, {"chunk_x", -4}, {"chunk_y", 9}}),
              (json{{"status", "success"}, {"message", "Chunk regenerated"}}));
    EXPECT_EQ(chunksLoaded(), 2u);
    // Rewrites the loaded chunk (0, 0), which leaves the count as it was.
    request({{"type", "regenerate_chunk"}});
    EXPECT_EQ(request({{"type", "get_chunk"}}), before) << "same configuration, same tiles";
    // Tile (64, 130) lies in chunk (1, 2), so a tile request loads the third chunk.
    request({{"type", "get_tile"}, {"tile_x", 64}, {"tile_y", 130}});
    EXPECT_EQ(chunksLoaded(), 3u);
    takeOutput();

    module.shutdown();
    EXPECT_EQ(takeOutput(), "[GlobalMapModule] 🗺️ GlobalMap shutdown - 3 chunks cleared\n");
    EXPECT_TRUE(module.getLoadedChunks().empty());
    // Needed before the next request, since shutdown leaves the module uninitialized. The cache is
    // empty, so the equal reply comes from generating the chunk anew.
    module.initialize(kScenarioConfig);
    EXPECT_EQ(request({{"type", "get_chunk"}}), before) << "regenerated after restart";
}

// ---- Bounded cache ----

json withCacheBound(const json& bound) {
    // The bound is passed as JSON, not as an integer, so tests can also supply values of the wrong
    // kind.
    json config = kScenarioConfig;
    config["max_cached_chunks"] = bound;
    return config;
}

json getChunk(int32_t x, int32_t y) {
    return {{"type", "get_chunk"}, {"chunk_x", x}, {"chunk_y", y}};
}

// Keys come in the container's own order, which says nothing about how recently each chunk was
// used.
std::vector<GlobalMapModule::ChunkKey> cachedKeys(const GlobalMapModule& module) {
    std::vector<GlobalMapModule::ChunkKey> keys;
    for (const auto& entry : module.getLoadedChunks()) {
        keys.push_back(entry.first);
    }
    return keys;
}

using Keys = std::vector<GlobalMapModule::ChunkKey>;

// Every kind of request that reads or writes a chunk counts as a use of it.
TEST_F(GlobalMapTest, BoundedCacheDropsTheLeastRecentlyUsedChunk) {
    module.initialize(withCacheBound(2));
    // Chunk (1, 0) is loaded first, so without the tile request below it would be the one to go
    // when (2, 0) arrives.
    const json firstOfChunk10 = request(getChunk(1, 0));
    request(getChunk(0, 0));
    request({{"type", "get_tile"}, {"tile_x", 64}, {"tile_y", 0}});  // uses (1, 0)
    request(getChunk(2, 0));
    EXPECT_EQ(cachedKeys(module), (Keys{{1, 0}, {2, 0}})) << "(0, 0) was used longest ago";
    // Regenerating counts as a use of (1, 0), which leaves (2, 0) as the oldest, so loading (3, 0)
    // drops it.
    request({{"type", "regenerate_chunk"}, {"chunk_x", 1}});
    request(getChunk(3, 0));
    EXPECT_EQ(cachedKeys(module), (Keys{{1, 0}, {3, 0}}));
    EXPECT_EQ(chunksLoaded(), 2u);
    takeOutput();

    request(getChunk(2, 0));
    // The request for (2, 0) has just pushed out (1, 0), the older of the two loaded chunks, so
    // this one has to be generated as well.
    request(getChunk(1, 0));
    EXPECT_EQ(takeOutput(),
              "[GlobalMapModule] 🗺️ Generated chunk (2, 0)\n"
              "[GlobalMapModule] 🗺️ Generated chunk (1, 0)\n")
        << "dropped chunks are generated again on demand";
    EXPECT_EQ(request(getChunk(1, 0)), firstOfChunk10) << "with the same tiles";
    GlobalMapModule unbounded;
    unbounded.initialize(kScenarioConfig);
    EXPECT_EQ(request(getChunk(2, 0)), unbounded.process(getChunk(2, 0)));
}

TEST_F(GlobalMapTest, CacheBoundIsSetOrLiftedByEachConfiguration) {
    module.initialize(kScenarioConfig);
    for (int32_t x = 0; x < 4; ++x) {
        request(getChunk(x, 0));
    }
    // Using (1, 0) again makes the order from oldest to newest 0, 2, 3, 1, so a bound of 2 keeps
    // chunks 3 and 1.
    request(getChunk(1, 0));
    module.initialize(withCacheBound(2));
    EXPECT_EQ(cachedKeys(module), (Keys{{1, 0}, {3, 0}})) << "a lower bound evicts at once";

    module.initialize(kScenarioConfig);
    // Four new chunks join the two that were kept, and nothing is dropped: 2 + 4 = 6.
    for (int32_t x = 4; x < 8; ++x) {
        request(getChunk(x, 0));
    }
    EXPECT_EQ(chunksLoaded(), 6u) << "a configuration without the member lifts the bound";
}

TEST_F(GlobalMapTest, CacheBoundOutsideTheIntegersFromOneIsRefusedAndChangesNothing) {
    module.initialize(withCacheBound(3));
    request(getChunk(0, 0));
    // Each as written in a configuration file; none may wrap or truncate to a bound.
    const std::pair<const char*, const char*> refused[] = {
        {"0", "at least 1"},
        {"-5", "at least 1"},
        {"-4294967295", "at least 1"},
        {"2147483648", "at most 2147483647"},
        {"4294967297", "at most 2147483647"},
        {"18446744073709551615", "at most 2147483647"},
        {"1.5", "an integer"},
        {"2.0", "an integer"},
        {"true", "an integer"},
    };
    for (const auto& [written, why] : refused) {
        // Parsing the text keeps its JSON kind, so "2.0" is a floating value and is refused
        // although it is whole. Reduced to 32 bits, both -4294967295 and 4294967297 would turn
        // into a valid bound of 1.
        json config = withCacheBound(json::parse(written));
        // A changed seed travels with the bad bound, so a configuration applied in part would show
        // in the world information.
        config["world_seed"] = 7;
        expectError<std::invalid_argument>(
            [&] { module.initialize(config); },
            std::string("GlobalMapModule: max_cached_chunks (") + written + ") must be " + why,
            written);
    }
    // Text is a wrong kind, so the library's type error is raised instead of invalid_argument.
    EXPECT_THROW(module.initialize(withCacheBound("many")), json::type_error);
    EXPECT_EQ(request({{"type", "get_world_info"}})["world_info"]["world_seed"], 42);
    // With chunk (0, 0) this makes five chunks requested under a bound of 3, so three must remain.
    for (int32_t x = 1; x < 5; ++x) {
        request(getChunk(x, 0));
    }
    EXPECT_EQ(chunksLoaded(), 3u) << "the earlier bound still holds";
}

// Copying or serialising a value recurses once per level, so too deep a request is
// refused before anything else looks at it, initialized or not.
TEST_F(GlobalMapTest, TooDeeplyNestedRequestsAreRefusedFirst) {
    // The enclosing object is itself one level, so a member of depth n makes a request of depth n
    // + 1: kMaxJsonDepth goes over the limit and kMaxJsonDepth - 1 just meets it.
    const auto worldInfoWithMemberOfDepth = [](std::size_t depth) {
        return json{{"type", "get_world_info"},
                    {"padding", json::parse(std::string(depth, '[') + std::string(depth, ']'))}};
    };
    const json tooDeep = worldInfoWithMemberOfDepth(kMaxJsonDepth);
    // An uninitialized module throws runtime_error, which is unrelated to invalid_argument, so the
    // type shows that the depth check came first.
    EXPECT_THROW(request(tooDeep), std::invalid_argument) << "before initialize";
    module.initialize(kScenarioConfig);
    EXPECT_THROW(request(tooDeep), std::invalid_argument);
    EXPECT_EQ(request(worldInfoWithMemberOfDepth(kMaxJsonDepth - 1))["status"], "success");
}

}  // namespace
}  // namespace tamberline
