#include "Palette.h"

#include <array>

namespace tamberline::viz {

// Colours chosen to read as the terrain they stand for while staying far apart
// from each other; cities are white so the rare ones stand out on green.
const std::vector<FeatureColour>& featurePalette() {
    static const std::vector<FeatureColour> palette = {
        {"plains", {150, 200, 90}, false},   {"forest", {30, 110, 40}, false},
        {"mountain", {130, 110, 95}, false}, {"desert", {235, 205, 130}, false},
        {"river", {40, 100, 220}, false},    {"city", {255, 255, 255}, false},
        {"iron_ore", {170, 60, 50}, true},   {"copper_ore", {230, 140, 40}, true},
        {"coal", {60, 60, 60}, true},        {"oil", {120, 40, 150}, true},
        {"empty", {0, 0, 0}, false},         {"unknown", {255, 0, 255}, false},
    };
    return palette;
}

std::size_t featureIndex(const std::string& name) {
    const std::vector<FeatureColour>& palette = featurePalette();
    for (std::size_t i = 0; i + 1 < palette.size(); ++i) {
        if (name == palette[i].name) {
            return i;
        }
    }
    return palette.size() - 1;
}

namespace {
constexpr std::array<Rgb, 10> kSeriesColours = {{
    {31, 119, 180},
    {255, 127, 14},
    {44, 160, 44},
    {214, 39, 40},
    {148, 103, 189},
    {140, 86, 75},
    {227, 119, 194},
    {127, 127, 127},
    {188, 189, 34},
    {23, 190, 207},
}};
}  // namespace

Rgb seriesColour(std::size_t index) {
    return kSeriesColours[index % kSeriesColours.size()];
}

std::size_t seriesColourCount() {
    return kSeriesColours.size();
}

}  // namespace tamberline::viz
