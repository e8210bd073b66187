/*
 * Turns a rectangle of world chunks into a cairo image in three steps. checkRegion turns down
 * regions that are too big, readRegion fetches the chunks one by one and copies them into the
 * flat, row-major arrays of a RegionTiles, and renderMap paints those arrays, with the legend
 * drawn last around the map. The palette index stored per tile ties the steps together: it selects
 * the colour, the measure range and the legend count. checkRegion has to run first, because the
 * 32-bit chunk sums in readRegion and the casts to int in renderMap depend on its limits.
 */
#include "WorldMap.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

#include "Palette.h"

namespace tamberline::viz {

namespace {

constexpr int kChunk = GlobalMapModule::CHUNK_SIZE;
// Brightness factor for a feature's lowest measure; its highest is drawn at 1.0.
constexpr double kDarkest = 0.55;
constexpr Rgb kLegendBackground{245, 245, 245};
constexpr int kLegendMargin = 10;
constexpr int kLegendRow = 20;
constexpr int kSwatch = 14;

nlohmann::json requestChunk(GlobalMapModule& module, int32_t chunkX, int32_t chunkY) {
    nlohmann::json reply =
        module.process({{"type", "get_chunk"}, {"chunk_x", chunkX}, {"chunk_y", chunkY}});
    // The object test comes first because value() throws on JSON that is not an object; a missing
    // status counts as a failure.
    if (!reply.is_object() || reply.value("status", "") != "success") {
        throw std::runtime_error("get_chunk (" + std::to_string(chunkX) + ", " +
                                 std::to_string(chunkY) + ") failed: " + reply.dump());
    }
    return reply;
}

// Copies one chunk reply into the region; element [row][column] of "tiles" is
// the tile at local y = row, local x = column.
void storeChunk(const nlohmann::json& reply, long long left, long long top, RegionTiles& tiles) {
    // The at() calls throw on a missing member or a short row, so a malformed chunk cannot leave
    // part of the region silently unfilled.
    const nlohmann::json& rows = reply.at("chunk").at("tiles");
    for (int row = 0; row < kChunk; ++row) {
        const nlohmann::json& tileRow = rows.at(row);
        for (int column = 0; column < kChunk; ++column) {
            const nlohmann::json& tile = tileRow.at(column);
            const std::size_t feature = featureIndex(tile.at("feature").get<std::string>());
            // The palette entry decides which member is read, so measures are comparable only
            // between tiles of the same feature.
            const bool resource = featurePalette()[feature].resource;
            // In a region 64 tiles wide, left 32, top 0, row 1 and column 2 give 1 * 64 + 32 + 2 =
            // 98.
            const std::size_t at = (top + row) * tiles.columns + left + column;
            // The index is stored in one byte, so the palette must not grow beyond 256 entries.
            tiles.feature[at] = static_cast<uint8_t>(feature);
            tiles.measure[at] = resource ? tile.at("resource_amount").get<float>()
                                         : tile.at("strategic_value").get<float>();
        }
    }
}

// Starts inverted, so the first measure sets both ends; a feature without tiles keeps low above
// high.
struct Range {
    float low = std::numeric_limits<float>::infinity();
    float high = -std::numeric_limits<float>::infinity();
};

// Indexed like the palette. The entries of absent features are never looked up, since paintTiles
// uses only indices found in the tiles.
std::vector<Range> measureRanges(const RegionTiles& tiles) {
    std::vector<Range> ranges(featurePalette().size());
    for (std::size_t i = 0; i < tiles.feature.size(); ++i) {
        Range& range = ranges[tiles.feature[i]];
        range.low = std::min(range.low, tiles.measure[i]);
        range.high = std::max(range.high, tiles.measure[i]);
    }
    return ranges;
}

// Interpolates linearly between kDarkest and full brightness. With a range of 10 to 30, a measure
// of 20 gives 0.55 + 0.45 * 10 / 20 = 0.775, so a channel of 200 becomes 155. When all tiles of a
// feature have one value the range has no width, and full brightness avoids dividing by zero.
uint32_t shadedPixel(Rgb colour, float measure, const Range& range) {
    const double brightness =
        range.high > range.low
            ? kDarkest + (1.0 - kDarkest) * (measure - range.low) / (range.high - range.low)
            : 1.0;
    const auto channel = [brightness](uint8_t value) {
        return static_cast<uint8_t>(std::lround(value * brightness));
    };
    return Rgb{channel(colour.r), channel(colour.g), channel(colour.b)}.pixel();
}

// Writes the map into the top-left corner of an RGB24 image, one row of tiles at
// a time: the row's pixels are built once and copied `scale` times.
void paintTiles(const RegionTiles& tiles, int32_t scale, bool shade, cairo_surface_t* surface) {
    // Left empty without shading, so it may be indexed only when `shade` is set.
    const std::vector<Range> ranges = shade ? measureRanges(tiles) : std::vector<Range>{};
    const std::vector<FeatureColour>& palette = featurePalette();
    unsigned char* data = cairo_image_surface_get_data(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    // Holds the map's width, not the image's, so copying it leaves the legend strip to the right
    // untouched.
    std::vector<uint32_t> line(tiles.columns * scale);
    for (long long y = 0; y < tiles.rows; ++y) {
        for (long long x = 0; x < tiles.columns; ++x) {
            const std::size_t at = y * tiles.columns + x;
            const uint8_t feature = tiles.feature[at];
            const uint32_t pixel =
                shade ? shadedPixel(palette[feature].colour, tiles.measure[at], ranges[feature])
                      : palette[feature].colour.pixel();
            std::fill_n(line.begin() + x * scale, scale, pixel);
        }
        // Tile row 2 at scale 4 fills image rows 8 to 11. Offsets go by the stride because an
        // image row can be longer than the map's line.
        for (int32_t copy = 0; copy < scale; ++copy) {
            std::memcpy(data + (y * scale + copy) * stride, line.data(),
                        line.size() * sizeof(uint32_t));
        }
    }
}

std::vector<long long> featureCounts(const RegionTiles& tiles) {
    std::vector<long long> counts(featurePalette().size());
    for (uint8_t feature : tiles.feature) {
        ++counts[feature];
    }
    return counts;
}

// Has to agree with paintLegend, which also skips zero counts and moves down one kLegendRow per
// entry: three features need 20 + 3 * 20 = 80 pixels.
int legendHeight(const std::vector<long long>& counts) {
    const auto present =
        std::count_if(counts.begin(), counts.end(), [](long long n) { return n > 0; });
    return 2 * kLegendMargin + static_cast<int>(present) * kLegendRow;
}

// The features present, in palette order, each as a swatch, its name and its
// share of the region's tiles. Everything outside the map gets the legend's
// background.
void paintLegend(cairo_t* cr, const std::vector<long long>& counts, long long total, int mapWidth,
                 int mapHeight, int imageHeight) {
    setSourceColour(cr, kLegendBackground);
    cairo_rectangle(cr, mapWidth, 0, kLegendWidth, imageHeight);
    // Covers the area below the map when the legend is the taller of the two; otherwise its height
    // is zero. Both rectangles form one path and are filled together.
    cairo_rectangle(cr, 0, mapHeight, mapWidth, imageHeight - mapHeight);
    cairo_fill(cr);
    cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(cr, 12);
    cairo_set_line_width(cr, 1);
    int top = kLegendMargin;
    for (std::size_t i = 0; i < counts.size(); ++i) {
        if (counts[i] == 0) {
            continue;
        }
        const FeatureColour& entry = featurePalette()[i];
        const double left = mapWidth + kLegendMargin;
        // The half-pixel offset centres the one-pixel outline on pixels, so it is not smeared over
        // two rows or columns.
        cairo_rectangle(cr, left + 0.5, top + 0.5, kSwatch, kSwatch);
        setSourceColour(cr, entry.colour);
        // Keeps the path, which the outline below strokes again.
        cairo_fill_preserve(cr);
        setSourceColour(cr, {80, 80, 80});
        cairo_stroke(cr);
        char share[32];
        // Multiplying by 100.0 first makes the division floating-point: 256 of 1024 tiles print as
        // "25.0 %". A nonzero count means that the total is not zero either.
        std::snprintf(share, sizeof share, "%.1f %%", 100.0 * counts[i] / total);
        cairo_move_to(cr, left + kSwatch + 8, top + 12);
        cairo_show_text(cr, entry.name);
        cairo_move_to(cr, mapWidth + kLegendWidth - kLegendMargin - 48, top + 12);
        cairo_show_text(cr, share);
        top += kLegendRow;
    }
}

}  // namespace

void checkRegion(const MapRegion& region, bool legend) {
    // Widened before adding, because the sum can pass the 32-bit range: a start of 2147483647 is
    // accepted with width 1 and rejected with width 2. Testing the far end is enough, as the start
    // is already 32-bit and regionOf requires sides of at least 1.
    const long long lastX = static_cast<long long>(region.fromX) + region.width - 1;
    const long long lastY = static_cast<long long>(region.fromY) + region.height - 1;
    if (lastX > std::numeric_limits<int32_t>::max() ||
        lastY > std::numeric_limits<int32_t>::max()) {
        throw UsageError("the region leaves the chunk coordinates (signed 32-bit)");
    }
    // Checked before the pixel sizes are computed: with sides of at least 1, it also caps each
    // side at 4096 chunks.
    const long long chunks = static_cast<long long>(region.width) * region.height;
    if (chunks > kMaxRegionChunks) {
        throw UsageError("the region has " + std::to_string(chunks) + " chunks; at most " +
                         std::to_string(kMaxRegionChunks) + " are drawn at once");
    }
    const long long width =
        static_cast<long long>(region.width) * kChunk * region.scale + (legend ? kLegendWidth : 0);
    const long long height = static_cast<long long>(region.height) * kChunk * region.scale;
    // Both limits matter: 32767 x 32767 passes the side test but is far above the 67108864 pixels
    // allowed in all.
    if (width > kMaxImageSide || height > kMaxImageSide || width * height > kMaxImagePixels) {
        throw UsageError("the image would be " + std::to_string(width) + "x" +
                         std::to_string(height) + " pixels; at most " +
                         std::to_string(kMaxImageSide) + " a side and " +
                         std::to_string(kMaxImagePixels) + " in all");
    }
}

RegionTiles readRegion(GlobalMapModule& module, const MapRegion& region, Progress& progress) {
    RegionTiles tiles;
    tiles.columns = static_cast<long long>(region.width) * kChunk;
    tiles.rows = static_cast<long long>(region.height) * kChunk;
    // Sized up front, because storeChunk writes by index and never appends.
    tiles.feature.resize(tiles.columns * tiles.rows);
    tiles.measure.resize(tiles.columns * tiles.rows);
    for (int32_t row = 0; row < region.height; ++row) {
        for (int32_t column = 0; column < region.width; ++column) {
            const nlohmann::json reply =
                requestChunk(module, region.fromX + column, region.fromY + row);
            storeChunk(reply, static_cast<long long>(column) * kChunk,
                       static_cast<long long>(row) * kChunk, tiles);
            progress.advance();
        }
    }
    return tiles;
}

Surface renderMap(const RegionTiles& tiles, int32_t scale, bool shade, bool legend) {
    // The casts lose nothing for a region that passed checkRegion, which holds each side to 32767
    // pixels.
    const int mapWidth = static_cast<int>(tiles.columns * scale);
    const int mapHeight = static_cast<int>(tiles.rows * scale);
    const std::vector<long long> counts = featureCounts(tiles);
    const int width = mapWidth + (legend ? kLegendWidth : 0);
    // A small map grows to fit its legend; paintLegend then fills the extra area below the map.
    const int height = legend ? std::max(mapHeight, legendHeight(counts)) : mapHeight;
    Surface surface = createImage(width, height);
    // cairo requires a flush before its pixels are written directly and a dirty mark afterwards,
    // so that later drawing, such as the legend, builds on the painted tiles.
    cairo_surface_flush(surface.get());
    paintTiles(tiles, scale, shade, surface.get());
    cairo_surface_mark_dirty(surface.get());
    if (legend) {
        cairo_t* cr = cairo_create(surface.get());
        paintLegend(cr, counts, static_cast<long long>(tiles.feature.size()), mapWidth, mapHeight,
                    height);
        cairo_destroy(cr);
    }
    return surface;
}

}  // namespace tamberline::viz
