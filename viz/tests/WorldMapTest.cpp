// world_map against the module's own replies: every tile's block has its
// feature's colour, for several seeds and regions on both sides of zero; the
// bad inputs exit with status 2 and leave no file behind.

#include <sys/stat.h>
#include <sys/wait.h>

#include <cmath>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Palette.h"
#include "ProgramRun.h"
#include "WorldMap.h"
#include "tamberline/GlobalMapModule.h"

namespace tamberline::viz {
namespace {

using testing::decodePng;
using testing::FailureCase;
using testing::Image;
using testing::runProgram;
using testing::ScratchDir;

constexpr int kChunk = GlobalMapModule::CHUNK_SIZE;

struct MapCase {
    const char* name;
    nlohmann::json config;          // written to a file and passed with --config unless null
    std::vector<std::string> seed;  // "--seed N", or nothing
    MapRegion region;
};

// Test names and failure messages show the case's name instead of its bytes.
void PrintTo(const MapCase& c, std::ostream* os) {
    *os << c.name;
}

std::vector<std::string> regionArgs(const MapRegion& region) {
    return {"--from",  std::to_string(region.fromX) + "," + std::to_string(region.fromY),
            "--size",  std::to_string(region.width) + "," + std::to_string(region.height),
            "--scale", std::to_string(region.scale)};
}

// Runs world_map for the case in `dir` and returns the decoded image.
Image drawMap(const MapCase& c, const ScratchDir& dir, const std::vector<std::string>& extra) {
    std::vector<std::string> args = regionArgs(c.region);
    args.insert(args.end(), c.seed.begin(), c.seed.end());
    if (!c.config.is_null()) {
        args.insert(args.end(), {"--config", dir.write("world.json", c.config.dump()).string()});
    }
    args.insert(args.end(), extra.begin(), extra.end());
    args.insert(args.end(), {"--out", "map.png"});
    const testing::RunResult run = runProgram(WORLD_MAP_PROGRAM, args, dir);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "") << "progress belongs on a terminal only";
    return decodePng(dir.work() / "map.png");
}

// The configuration the program hands the module: the file's, with --seed on top.
GlobalMapModule referenceModule(const MapCase& c) {
    nlohmann::json config = c.config.is_null() ? nlohmann::json::object() : c.config;
    if (!c.seed.empty()) {
        config["world_seed"] = std::stoll(c.seed[1]);
    }
    GlobalMapModule module;
    module.initialize(config);
    return module;
}

// Calls `check(tile, left, top)` for every tile of the region with the pixel
// position of its block, the tile taken from the module's "get_chunk" replies.
template <typename Check>
void forEachTile(GlobalMapModule& module, const MapRegion& region, Check check) {
    for (int row = 0; row < region.height; ++row) {
        for (int column = 0; column < region.width; ++column) {
            const nlohmann::json reply = module.process({{"type", "get_chunk"},
                                                         {"chunk_x", region.fromX + column},
                                                         {"chunk_y", region.fromY + row}});
            const nlohmann::json& tiles = reply.at("chunk").at("tiles");
            for (int y = 0; y < kChunk; ++y) {
                for (int x = 0; x < kChunk; ++x) {
                    check(tiles[y][x], ((column * kChunk) + x) * region.scale,
                          ((row * kChunk) + y) * region.scale);
                }
            }
        }
    }
}

// True when the S x S block at (left, top) has one colour; stores it.
bool uniformBlock(const Image& image, int left, int top, int scale, uint32_t& colour) {
    colour = image.at(left, top);
    for (int y = top; y < top + scale; ++y) {
        for (int x = left; x < left + scale; ++x) {
            if (image.at(x, y) != colour) {
                return false;
            }
        }
    }
    return true;
}

const std::vector<MapCase>& mapCases() {
    static const std::vector<MapCase> cases = {
        {"DefaultsAtOrigin", nullptr, {}, {0, 0, 1, 1, 1}},
        {"SeedAcrossBothAxes", nullptr, {"--seed", "42"}, {-2, -1, 3, 2, 2}},
        {"NegativeSeedFarOut", nullptr, {"--seed", "-7"}, {5, -3, 1, 2, 3}},
        {"ConfigWithSeedOverride",
         {{"world_seed", 1}, {"generation", {{"city_probability", 0.3}, {"oil_probability", 0.2}}}},
         {"--seed", "4294967295"},
         {-1, 0, 2, 1, 1}},
    };
    return cases;
}

class WorldMapPicture : public ::testing::TestWithParam<MapCase> {};

TEST_P(WorldMapPicture, EveryTileBlockHasItsFeatureColour) {
    const MapCase& c = GetParam();
    ScratchDir dir;
    const Image image = drawMap(c, dir, {});
    ASSERT_EQ(image.width, c.region.width * kChunk * c.region.scale);
    ASSERT_EQ(image.height, c.region.height * kChunk * c.region.scale);
    GlobalMapModule module = referenceModule(c);
    int wrong = 0;
    forEachTile(module, c.region, [&](const nlohmann::json& tile, int left, int top) {
        const std::string feature = tile.at("feature").get<std::string>();
        uint32_t colour = 0;
        const bool uniform = uniformBlock(image, left, top, c.region.scale, colour);
        if ((!uniform || colour != featurePalette()[featureIndex(feature)].colour.pixel()) &&
            ++wrong <= 5) {
            ADD_FAILURE() << "block at pixel (" << left << ", " << top << ") for " << feature
                          << (uniform ? " has the wrong colour" : " is not uniform");
        }
    });
    EXPECT_EQ(wrong, 0);
}

// Shading scales each feature's colour from 55 % (lowest measure of that feature
// in the region) to 100 % (highest), by resource amount for deposits and by
// strategic value otherwise.
TEST_P(WorldMapPicture, ShadingFollowsAmountOrValue) {
    const MapCase& c = GetParam();
    ScratchDir dir;
    const Image image = drawMap(c, dir, {"--shade"});
    ASSERT_EQ(image.width, c.region.width * kChunk * c.region.scale);
    GlobalMapModule module = referenceModule(c);
    const auto measureOf = [](const nlohmann::json& tile, std::size_t feature) {
        return featurePalette()[feature].resource ? tile.at("resource_amount").get<float>()
                                                  : tile.at("strategic_value").get<float>();
    };
    std::vector<float> low(featurePalette().size(), INFINITY);
    std::vector<float> high(featurePalette().size(), -INFINITY);
    forEachTile(module, c.region, [&](const nlohmann::json& tile, int, int) {
        const std::size_t feature = featureIndex(tile.at("feature").get<std::string>());
        low[feature] = std::min(low[feature], measureOf(tile, feature));
        high[feature] = std::max(high[feature], measureOf(tile, feature));
    });
    int wrong = 0;
    forEachTile(module, c.region, [&](const nlohmann::json& tile, int left, int top) {
        const std::size_t feature = featureIndex(tile.at("feature").get<std::string>());
        const float m = measureOf(tile, feature);
        const double brightness =
            high[feature] > low[feature]
                ? 0.55 + 0.45 * (m - low[feature]) / (high[feature] - low[feature])
                : 1.0;
        const Rgb base = featurePalette()[feature].colour;
        uint32_t colour = 0;
        const bool uniform = uniformBlock(image, left, top, c.region.scale, colour);
        const auto near = [&](uint8_t channel, int shift) {
            return std::abs(static_cast<int>((colour >> shift) & 0xFF) -
                            static_cast<int>(std::lround(channel * brightness))) <= 1;
        };
        if ((!uniform || !near(base.r, 16) || !near(base.g, 8) || !near(base.b, 0)) &&
            ++wrong <= 5) {
            ADD_FAILURE() << "shaded block at pixel (" << left << ", " << top << ")";
        }
    });
    EXPECT_EQ(wrong, 0);
}

INSTANTIATE_TEST_SUITE_P(Regions, WorldMapPicture, ::testing::ValuesIn(mapCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// The legend strip lies right of the map, which stays as drawn without it, and
// shows a swatch of every feature present.
TEST(WorldMapLegend, AddsAStripBesideTheUnchangedMap) {
    const MapCase& c = mapCases()[1];
    ScratchDir plainDir;
    ScratchDir legendDir;
    const Image plain = drawMap(c, plainDir, {});
    const Image legend = drawMap(c, legendDir, {"--legend"});
    ASSERT_EQ(legend.width, plain.width + kLegendWidth);
    ASSERT_GE(legend.height, plain.height);
    std::set<uint32_t> mapColours;
    for (int y = 0; y < plain.height; ++y) {
        for (int x = 0; x < plain.width; ++x) {
            ASSERT_EQ(legend.at(x, y), plain.at(x, y)) << "map pixel (" << x << ", " << y << ")";
            mapColours.insert(plain.at(x, y));
        }
    }
    std::set<uint32_t> stripColours;
    for (int y = 0; y < legend.height; ++y) {
        for (int x = plain.width; x < legend.width; ++x) {
            stripColours.insert(legend.at(x, y));
        }
    }
    for (uint32_t colour : mapColours) {
        EXPECT_EQ(stripColours.count(colour), 1u) << "no swatch of colour " << std::hex << colour;
    }
}

// A map lower than its legend: everything below the map is the legend's
// background, not the image's uninitialised black.
TEST(WorldMapLegend, BelowASmallMapIsBackground) {
    ScratchDir dir;
    const testing::RunResult run = runProgram(
        WORLD_MAP_PROGRAM, {"--size", "1,1", "--scale", "1", "--legend", "--out", "map.png"}, dir);
    ASSERT_EQ(run.status, 0) << run.err;
    const Image image = decodePng(dir.work() / "map.png");
    ASSERT_EQ(image.width, kChunk + kLegendWidth);
    ASSERT_GT(image.height, kChunk) << "the legend must be taller than the map";
    for (int y = kChunk; y < image.height; ++y) {
        for (int x = 0; x < kChunk; ++x) {
            ASSERT_EQ(image.at(x, y), 0xF5F5F5u) << "pixel (" << x << ", " << y << ")";
        }
    }
}

// Progress is for a person watching: whole lines on a terminal, a tenth of the
// region at a time, and nothing for a small region.
TEST(WorldMapProgress, ReportsOnATerminalForLargeRegionsOnly) {
    ScratchDir dir;
    const auto run = [&](const std::string& size) {
        return runProgram(WORLD_MAP_PROGRAM, {"--size", size, "--scale", "1", "--out", "map.png"},
                          dir, /*stderrTerminal=*/true);
    };
    const testing::RunResult large = run("5,4");
    EXPECT_EQ(large.status, 0);
    EXPECT_NE(large.err.find("world_map: 2/20 chunks"), std::string::npos) << large.err;
    EXPECT_NE(large.err.find("world_map: 20/20 chunks"), std::string::npos) << large.err;
    const testing::RunResult small = run("3,3");
    EXPECT_EQ(small.status, 0);
    EXPECT_EQ(small.err, "");
}

TEST(WorldMapPalette, EveryFeatureHasItsOwnColour) {
    const std::vector<FeatureColour>& palette = featurePalette();
    for (std::size_t i = 0; i < palette.size(); ++i) {
        EXPECT_EQ(featureIndex(palette[i].name), i);
        for (std::size_t j = i + 1; j < palette.size(); ++j) {
            const int distance = std::abs(palette[i].colour.r - palette[j].colour.r) +
                                 std::abs(palette[i].colour.g - palette[j].colour.g) +
                                 std::abs(palette[i].colour.b - palette[j].colour.b);
            EXPECT_GE(distance, 60) << palette[i].name << " and " << palette[j].name;
        }
    }
    EXPECT_STREQ(palette[featureIndex("no such feature")].name, "unknown");
}

class WorldMapFailure : public ::testing::TestWithParam<FailureCase> {};

// The output path may hold an earlier picture: a failed run leaves it as it was
// and leaves nothing else in the directory.
TEST_P(WorldMapFailure, ExitsWithStatusTwoAndWritesNothing) {
    testing::expectFailsWithoutWriting(WORLD_MAP_PROGRAM, GetParam(), "world.json",
                                       {{"old.png", "earlier picture"}});
}

const std::string kDeepConfig = std::string(100000, '[') + std::string(100000, ']');

INSTANTIATE_TEST_SUITE_P(
    BadInput, WorldMapFailure,
    ::testing::Values(
        FailureCase{"NoOut", {"--size", "1,1"}, "", "--out is required"},
        FailureCase{"UnknownOption", {"--out", "old.png", "--colour"}, "", "--colour"},
        FailureCase{"ZeroScale", {"--out", "old.png", "--scale", "0"}, "", "--scale"},
        FailureCase{"ZeroSize", {"--out", "old.png", "--size", "0,1"}, "", "--size"},
        FailureCase{"SizeNotAPair", {"--out", "old.png", "--size", "3"}, "", "--size"},
        FailureCase{"FromNotNumbers", {"--out", "old.png", "--from", "a,b"}, "", "--from"},
        FailureCase{
            "FromBeyond32Bits", {"--out", "old.png", "--from", "2147483648,0"}, "", "--from"},
        FailureCase{"RegionPastTheLastChunk",
                    {"--out", "old.png", "--from", "2147483647,0", "--size", "2,1"},
                    "",
                    "chunk coordinates"},
        FailureCase{"TooManyChunks", {"--out", "old.png", "--size", "100,100"}, "", "chunks"},
        FailureCase{
            "ImageTooLarge", {"--out", "old.png", "--size", "40,1", "--scale", "16"}, "", "pixels"},
        FailureCase{"SeedOutOfRange", {"--out", "old.png", "--seed", "4294967296"}, "", "--seed"},
        FailureCase{"MissingConfig",
                    {"--out", "old.png", "--config", "absent.json"},
                    "",
                    "cannot read config"},
        FailureCase{
            "ConfigIsADirectory", {"--out", "old.png", "--config", "."}, "", "cannot read config"},
        FailureCase{"ConfigNotJson",
                    {"--out", "old.png", "--config", "CONFIG"},
                    "{seed: 1}",
                    "invalid config"},
        FailureCase{"ConfigNotAnObject",
                    {"--out", "old.png", "--config", "CONFIG"},
                    "[1, 2]",
                    "not a JSON object"},
        FailureCase{"ConfigNestedTooDeep",
                    {"--out", "old.png", "--config", "CONFIG"},
                    kDeepConfig,
                    "nested deeper"},
        FailureCase{"SeedOfTheWrongKind",
                    {"--out", "old.png", "--config", "CONFIG"},
                    R"({"world_seed": "abc"})",
                    "type must be number"},
        FailureCase{"GenerationNotAnObject",
                    {"--out", "old.png", "--config", "CONFIG"},
                    R"({"generation": 5})",
                    "invalid config"},
        FailureCase{"InvertedAmountBounds",
                    {"--out", "old.png", "--config", "CONFIG"},
                    R"({"generation": {"min_resource_amount": 9, "max_resource_amount": 1}})",
                    "invalid config"},
        FailureCase{"OutInMissingDirectory",
                    {"--out", "absent/map.png"},
                    "",
                    "cannot write absent/map.png"},
        FailureCase{"OutIsADirectory", {"--out", "."}, "", "not a regular file"},
        FailureCase{"ConfigNumberBeyondADouble",
                    {"--out", "old.png", "--config", "CONFIG"},
                    R"({"world_size": 1e400})",
                    "invalid config"},
        FailureCase{"ConfigIsADevice",
                    {"--out", "old.png", "--config", "/dev/zero"},
                    "",
                    "cannot read config /dev/zero: not a regular file"}),
    [](const auto& info) { return std::string(info.param.name); });

// A FIFO would block the run until something writes to it, and a huge file would
// be read whole into memory: only a regular file of a bounded size is read.
TEST(WorldMapConfig, OnlyARegularFileOfBoundedSizeIsRead) {
    ScratchDir dir;
    ASSERT_EQ(::mkfifo((dir.work() / "fifo.json").c_str(), 0600), 0);
    std::filesystem::resize_file(dir.write("huge.json", "{}"), 16 * 1024 * 1024 + 1);
    const std::pair<const char*, const char*> cases[] = {
        {"fifo.json", "cannot read config fifo.json: not a regular file"},
        {"huge.json", "cannot read config huge.json: larger than 16777216 bytes"},
    };
    for (const auto& [config, message] : cases) {
        const testing::RunResult run =
            runProgram(WORLD_MAP_PROGRAM, {"--config", config, "--out", "map.png"}, dir);
        EXPECT_EQ(run.status, 2) << config;
        EXPECT_NE(run.err.find(message), std::string::npos) << run.err;
        EXPECT_EQ(dir.entries(), (std::set<std::string>{"fifo.json", "huge.json"}));
    }
}

// A link given as the output is written through: its target gets the picture and
// the link stays. A link to something that is not a regular file, or to nothing,
// is refused and left alone.
TEST(WorldMapOutput, ALinkIsWrittenThroughAndNeverReplaced) {
    namespace fs = std::filesystem;
    ScratchDir dir;
    dir.write("target.png", "earlier picture");
    fs::create_symlink("target.png", dir.work() / "link.png");
    fs::create_symlink("/dev/null", dir.work() / "device.png");
    fs::create_symlink("absent/none.png", dir.work() / "dangling.png");

    const testing::RunResult run = runProgram(WORLD_MAP_PROGRAM, {"--out", "link.png"}, dir);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(fs::read_symlink(dir.work() / "link.png"), "target.png");
    EXPECT_EQ(decodePng(dir.work() / "target.png").width, kChunk * 4);

    const std::set<std::string> before = dir.entries();
    for (const char* link : {"device.png", "dangling.png"}) {
        const testing::RunResult refused = runProgram(WORLD_MAP_PROGRAM, {"--out", link}, dir);
        EXPECT_EQ(refused.status, 2) << link;
        EXPECT_NE(refused.err.find(std::string("cannot write ") + link), std::string::npos)
            << refused.err;
        EXPECT_TRUE(fs::is_symlink(dir.work() / link)) << link;
        EXPECT_EQ(dir.entries(), before) << link;
    }
    EXPECT_EQ(fs::read_symlink(dir.work() / "device.png"), "/dev/null");
}

// A run ended by a signal removes its temporary file before it dies of the signal.
TEST(WorldMapOutput, ASignalLeavesNoTemporaryFile) {
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
        ScratchDir dir;
        dir.write("old.png", "earlier picture");
        const int status =
            testing::signalWhileStalled(WORLD_MAP_PROGRAM, {"--out", "old.png"}, dir, 1, signal);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << strsignal(signal);
        EXPECT_EQ(dir.entries(), std::set<std::string>{"old.png"}) << strsignal(signal);
        EXPECT_EQ(testing::readFile(dir.work() / "old.png"), "earlier picture");
    }
}

}  // namespace
}  // namespace tamberline::viz
