// World map module under arbitrary JSON. Each input drives a fresh module:
// `initialize` with a configuration, then up to eight steps, each a request for
// `process` or one of the lifecycle words "!shutdown" and "!initialize" (the
// latter re-runs initialize with the same configuration). Every step must end in
// a well-formed reply or in one of the exceptions the module documents, and the
// module must afterwards still serve a known-good configuration exactly like a
// fresh module does.
//
// Input layout: a JSON array [configuration, step, ...]; any other document is
// used both as the configuration and as the single request. Macros in the
// document (expandMacros, FuzzSupport.h) build values nested past the modules'
// limit and texts of hundreds of kilobytes. Each step costs at most one chunk
// generation, so work per input stays bounded.
#include <cmath>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

#include "FuzzSupport.h"
#include "tamberline/GlobalMapModule.h"

namespace {

using json = nlohmann::json;
using tamberline::GlobalMapModule;
using tamberline::fuzz::nothingDescribed;
using tamberline::fuzz::require;
using tamberline::fuzz::runStep;

constexpr size_t kMaxSteps = 8;
constexpr int64_t kChunkSize = GlobalMapModule::CHUNK_SIZE;

bool isTypeError(const std::exception& e) {
    const auto* typeError = dynamic_cast<const json::type_error*>(&e);
    return typeError != nullptr && (typeError->id == 302 || typeError->id == 306);
}

// Configuration: wrong kinds, a floating integer beyond 32 bits, inverted bounds.
bool isDescribedInitFailure(const std::exception& e) {
    return isTypeError(e) || dynamic_cast<const std::out_of_range*>(&e) != nullptr ||
           dynamic_cast<const std::invalid_argument*>(&e) != nullptr;
}

// Requests: wrong kinds, a floating coordinate beyond 32 bits, or the refusal
// of a module that is not initialized.
bool isDescribedRequestFailure(const std::exception& e) {
    if (tamberline::fuzz::isNotInitializedRefusal(e, "GlobalMapModule")) {
        return true;
    }
    return isTypeError(e) || dynamic_cast<const std::out_of_range*>(&e) != nullptr;
}

// Strategic-value scale of each feature that generation can choose.
const std::map<std::string, double>& featureScales() {
    static const std::map<std::string, double> scales = {
        {"city", 100},    {"oil", 80},    {"coal", 40},   {"copper_ore", 50}, {"iron_ore", 60},
        {"mountain", 30}, {"forest", 20}, {"desert", 10}, {"river", 25},      {"plains", 15}};
    return scales;
}

void checkTile(const json& tile, const char* where) {
    const auto say = [where](const char* what) {
        return [where, what] { return std::string(where) + ": " + what; };
    };
    require(tile.is_object(), say("tile is not an object"));
    const json& feature = tile.at("feature");
    require(feature.is_string(), say("feature is not a string"));
    const auto scale = featureScales().find(feature.get<std::string>());
    require(scale != featureScales().end(),
            [&] { return std::string(where) + ": generated tile has feature " + feature.dump(); });
    require(tile.at("resource_amount").is_number_integer(), say("amount is not an integer"));
    const json& value = tile.at("strategic_value");
    require(value.is_number(), say("strategic value is not a number"));
    const double number = value.get<double>();
    require(number >= 0.0 && number < scale->second, [&] {
        return std::string(where) + ": strategic value " + value.dump() + " outside [0, scale)";
    });
}

void checkChunkReply(const json& reply) {
    const json& tiles = reply.at("chunk").at("tiles");
    require(tiles.is_array() && tiles.size() == kChunkSize, "get_chunk: tiles is not 64 rows");
    for (const json& row : tiles) {
        require(row.is_array() && row.size() == kChunkSize, "get_chunk: a row is not 64 tiles");
        for (const json& tile : row) {
            checkTile(tile, "get_chunk");
        }
    }
}

void checkTileReply(const json& reply) {
    const json& tile = reply.at("tile");
    checkTile(tile, "get_tile");
    // Every tile lies in exactly one chunk, at a local position 0 to 63.
    for (const char* axis : {"x", "y"}) {
        const int64_t world = tile.at(axis).get<int64_t>();
        const int64_t chunk = tile.at(std::string("chunk_") + axis).get<int64_t>();
        const int64_t local = world - chunk * kChunkSize;
        require(local >= 0 && local < kChunkSize, [&] {
            return "get_tile: tile " + std::to_string(world) + " placed in chunk " +
                   std::to_string(chunk);
        });
    }
}

void checkReply(const json& request, const json& reply) {
    require(reply.is_object(), "reply is not an object");
    if (reply.contains("error")) {
        require(reply.size() == 1 && reply["error"].is_string() &&
                    reply["error"].get<std::string>().rfind("Unknown action: ", 0) == 0,
                "malformed error reply");
        return;
    }
    require(reply.value("status", "") == "success", "reply without success");
    const std::string type = request.at("type").get<std::string>();
    if (type == "get_chunk") {
        checkChunkReply(reply);
    } else if (type == "get_tile") {
        checkTileReply(reply);
    } else if (type == "get_world_info") {
        const json& info = reply.at("world_info");
        require(info.at("chunk_size") == kChunkSize, "get_world_info: chunk size");
        require(info.at("chunks_loaded").get<uint64_t>() <= kMaxSteps,
                "get_world_info: more chunks than requests");
    } else {
        require(type == "regenerate_chunk" && reply.value("message", "") == "Chunk regenerated",
                [&] { return "unexpected reply to " + type; });
    }
}

// The checks themselves read the reply with the JSON library; whatever they
// throw means the reply lacks a member or has one of the wrong kind.
void checkReplyShape(const json& request, const json& reply) {
    tamberline::fuzz::requireReplyShape(checkReply, request, reply);
}

const json kGoodConfig = {{"world_seed", 42},
                          {"world_size", 1000},
                          {"generation",
                           {{"iron_ore_probability", 0.08},
                            {"copper_ore_probability", 0.06},
                            {"coal_probability", 0.04},
                            {"oil_probability", 0.02},
                            {"city_probability", 0.002},
                            {"forest_probability", 0.2},
                            {"mountain_probability", 0.08},
                            {"river_probability", 0.02},
                            {"desert_probability", 0.05},
                            {"min_resource_amount", 100},
                            {"max_resource_amount", 1000}}}};
const json kGoodTileRequest = {{"type", "get_tile"}, {"tile_x", 70}, {"tile_y", -3}};

json referenceTile() {
    GlobalMapModule fresh;
    fresh.initialize(kGoodConfig);
    return fresh.process(kGoodTileRequest).at("tile");
}

bool drawsAmount(const std::string& feature) {
    return feature == "iron_ore" || feature == "copper_ore" || feature == "coal" ||
           feature == "oil";
}

// After any input the module must take a complete configuration again and then
// generate exactly what a fresh module generates.
void checkStillUsable(GlobalMapModule& module) {
    static const json reference = referenceTile();
    runStep(
        "known-good initialize", [&] { module.initialize(kGoodConfig); }, nothingDescribed);
    json tile;
    runStep(
        "known-good requests",
        [&] {
            const json info = module.process({{"type", "get_world_info"}}).at("world_info");
            require(info.at("world_seed") == 42 && info.at("world_size") == 1000,
                    [&] { return "known-good configuration not applied: " + info.dump(); });
            module.process({{"type", "regenerate_chunk"}, {"chunk_x", 1}, {"chunk_y", -1}});
            tile = module.process(kGoodTileRequest).at("tile");
        },
        nothingDescribed);
    const std::string feature = tile.at("feature").get<std::string>();
    require(feature == reference.at("feature") &&
                tile.at("strategic_value") == reference.at("strategic_value") &&
                (!drawsAmount(feature) ||
                 tile.at("resource_amount") == reference.at("resource_amount")),
            [&] {
                return "regenerated tile " + tile.dump() + " differs from a fresh module's " +
                       reference.dump();
            });
    tamberline::fuzz::requireRefusedAfterShutdown(module, kGoodTileRequest,
                                                  isDescribedRequestFailure);
}

// What a refused request must leave alone: the base state and the chunk cache.
std::string snapshot(GlobalMapModule& module) {
    std::string text = module.getState().dump();
    for (const auto& entry : module.getLoadedChunks()) {
        text += " " + std::to_string(entry.first.first) + "," + std::to_string(entry.first.second);
    }
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return tamberline::fuzz::runModuleScript<GlobalMapModule>(
        data, size, kMaxSteps,
        {isDescribedInitFailure, isDescribedRequestFailure, snapshot, checkReplyShape,
         checkStillUsable});
}
