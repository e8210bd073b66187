// Fixed colours of the picture programs: one per map feature name (so a feature
// looks the same in every map) and a cycle of line colours for chart series.
// Constant tables; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tamberline::viz {

struct Rgb {
    uint8_t r = 0;
    uint8_t g = 0;
    uint8_t b = 0;

    // 0x00RRGGBB, the pixel layout of a cairo RGB24 or ARGB32 image.
    uint32_t pixel() const { return uint32_t{r} << 16 | uint32_t{g} << 8 | uint32_t{b}; }
    bool operator==(const Rgb& other) const { return r == other.r && g == other.g && b == other.b; }
};

struct FeatureColour {
    const char* name;  // the feature name used in map replies
    Rgb colour;
    bool resource;  // a deposit: shaded by its amount rather than its strategic value
};

// Every feature name a map reply can carry, "unknown" last. The order is the
// legend's order and gives each feature its index.
const std::vector<FeatureColour>& featurePalette();

// Index into featurePalette() of the entry named `name`; a name the table does
// not know maps to the "unknown" entry.
std::size_t featureIndex(const std::string& name);

// Colour of the chart series number `index` (cycles after the table's length).
Rgb seriesColour(std::size_t index);
// Number of distinct series colours before seriesColour cycles.
std::size_t seriesColourCount();

}  // namespace tamberline::viz
