// Builds the world map picture: asks the world map module for every chunk of a
// rectangular region with "get_chunk" requests and paints each tile as an S x S
// block of its feature's colour, optionally shaded and with a legend strip.
// Single-threaded, like the module it drives.
#pragma once

#include <cstdint>
#include <vector>

#include <cairo.h>

#include "ToolSupport.h"
#include "tamberline/GlobalMapModule.h"

namespace tamberline::viz {

struct MapRegion {
    int32_t fromX = 0;  // first chunk
    int32_t fromY = 0;
    int32_t width = 1;  // in chunks
    int32_t height = 1;
    int32_t scale = 4;  // pixels per tile side
};

// Largest picture and region accepted: the module keeps every chunk it generated,
// and cairo images are limited to 32767 pixels a side.
constexpr long long kMaxRegionChunks = 4096;
constexpr long long kMaxImagePixels = 1LL << 26;
constexpr long long kMaxImageSide = 32767;
// Width of the legend strip added to the right of the map.
constexpr int kLegendWidth = 180;

// The tiles of a region as read from the module's replies, row-major with rows
// of constant tile y from the top (y grows downwards).
struct RegionTiles {
    long long columns = 0;
    long long rows = 0;
    std::vector<uint8_t> feature;  // index into featurePalette()
    std::vector<float> measure;    // resource amount for deposits, strategic value otherwise
};

// Throws UsageError when the region leaves the signed 32-bit chunk coordinates or
// exceeds the limits above (the legend counted when `legend` is set).
void checkRegion(const MapRegion& region, bool legend);

// Sends one "get_chunk" per chunk of the region, row of chunks by row of chunks.
// Throws std::runtime_error when a reply is not a successful chunk reply.
RegionTiles readRegion(GlobalMapModule& module, const MapRegion& region, Progress& progress);

// Paints the tiles. `shade` scales each tile's brightness from 55 % to 100 % by
// where its measure lies between the lowest and the highest of its feature in the
// region; `legend` adds a strip listing the features present with their shares.
Surface renderMap(const RegionTiles& tiles, int32_t scale, bool shade, bool legend);

}  // namespace tamberline::viz
