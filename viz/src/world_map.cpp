// world_map: draws a region of the generated world as a PNG, one S x S block of
// pixels per tile in its feature's colour. The world map module is driven only
// through its "get_chunk" requests, so the picture shows what a client of the
// bus would receive; the module's own console lines stay on standard output.

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <string>
#include <utility>

#include <CLI/CLI.hpp>

#include "ToolSupport.h"
#include "WorldMap.h"

namespace {

using tamberline::viz::UsageError;

// "A,B" with two decimal integers in the signed 32-bit range.
std::pair<int32_t, int32_t> parsePair(const std::string& text, const std::string& option) {
    const auto fail = [&]() {
        return UsageError(option + ": expected two integers as A,B, got \"" + text + "\"");
    };
    const std::size_t comma = text.find(',');
    if (comma == std::string::npos) {
        throw fail();
    }
    const auto parse = [&](const std::string& part) {
        char* end = nullptr;
        errno = 0;
        const long long value = std::strtoll(part.c_str(), &end, 10);
        if (part.empty() || *end != '\0' || errno == ERANGE ||
            value < std::numeric_limits<int32_t>::min() ||
            value > std::numeric_limits<int32_t>::max()) {
            throw fail();
        }
        return static_cast<int32_t>(value);
    };
    return {parse(text.substr(0, comma)), parse(text.substr(comma + 1))};
}

struct Options {
    std::string config;
    long long seed = 0;
    std::string from = "0,0";
    std::string size = "1,1";
    int32_t scale = 4;
    std::string out;
    bool legend = false;
    bool shade = false;
};

void addOptions(CLI::App& app, Options& options) {
    app.add_option("--config", options.config,
                   "JSON object given to the module's initialize (default: its defaults)");
    app.add_option("--seed", options.seed, "world seed, overrides \"world_seed\"")
        ->check(CLI::Range(static_cast<long long>(std::numeric_limits<int32_t>::min()),
                           static_cast<long long>(std::numeric_limits<uint32_t>::max())));
    app.add_option("--from", options.from, "first chunk as CX,CY")->capture_default_str();
    app.add_option("--size", options.size, "region in chunks as W,H")->capture_default_str();
    app.add_option("--scale", options.scale, "pixels per tile")
        ->check(CLI::Range(1, 64))
        ->capture_default_str();
    app.add_option("--out", options.out, "PNG file to write")->required();
    app.add_flag("--legend", options.legend, "add a legend strip with the features' colours");
    app.add_flag("--shade", options.shade, "brightness by resource amount or strategic value");
}

tamberline::viz::MapRegion regionOf(const Options& options) {
    tamberline::viz::MapRegion region;
    std::tie(region.fromX, region.fromY) = parsePair(options.from, "--from");
    std::tie(region.width, region.height) = parsePair(options.size, "--size");
    if (region.width < 1 || region.height < 1) {
        throw UsageError("--size: both sides must be at least 1 chunk, got \"" + options.size +
                         "\"");
    }
    region.scale = options.scale;
    return region;
}

// The configuration is checked here, before any work, by initializing the module:
// a member of the wrong kind is reported as an invalid configuration.
void initializeModule(tamberline::GlobalMapModule& module, const Options& options, bool seedGiven) {
    nlohmann::json config = options.config.empty()
                                ? nlohmann::json::object()
                                : tamberline::viz::readConfigObject(options.config);
    if (seedGiven) {
        config["world_seed"] = options.seed;
    }
    try {
        module.initialize(config);
    } catch (const std::exception& e) {
        throw tamberline::viz::invalidConfig(options.config, e.what());
    }
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Draws a region of the generated world as a PNG image", "world_map"};
    Options options;
    addOptions(app, options);
    return tamberline::viz::runTool(app, argc, argv, [&]() {
        const tamberline::viz::MapRegion region = regionOf(options);
        tamberline::viz::checkRegion(region, options.legend);
        tamberline::viz::AtomicOutput output(options.out);
        tamberline::GlobalMapModule module;
        initializeModule(module, options, app.count("--seed") > 0);
        tamberline::viz::Progress progress(
            "world_map", "chunks", static_cast<long long>(region.width) * region.height, 16);
        const tamberline::viz::RegionTiles tiles =
            tamberline::viz::readRegion(module, region, progress);
        const tamberline::viz::Surface image =
            tamberline::viz::renderMap(tiles, region.scale, options.shade, options.legend);
        tamberline::viz::writePng(image.get(), output);
        output.commit();
    });
}
