/*
 * Turns the module's replies into a PriceHistory, which is then read back either as CSV rows or as
 * a chart. The first reply fixes the item list and later replies must match it, so an item keeps
 * one index in the samples, the line colours and the legend. A history needs at least one snapshot
 * before it is drawn, because the tick axis and the title take its first and last tick. The chart
 * helpers share one cairo context, and the font, colour and dash set by one carry over into the
 * next, so their order matters.
 */
#include "MarketChart.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "Palette.h"

namespace tamberline::viz {

namespace {

// Counts snapshots times items. At kMaxTicks there are 100001 snapshots, so 19 items fit and 20 do
// not.
constexpr std::size_t kMaxSamples = 2000000;
constexpr int kLegendLeft = kPlotRight + 24;
constexpr int kLegendRow = 18;

nlohmann::json command(EconomyModule& market, const char* type) {
    nlohmann::json reply = market.process({{"type", type}});
    if (!reply.is_object() || reply.contains("error")) {
        throw std::runtime_error(std::string(type) + " failed: " + reply.dump());
    }
    return reply;
}

// Sizes are compared first, which keeps history.items[i] in range. Comparing by position is enough
// because nlohmann::json iterates an object in key order, so equal sets of names give equal
// sequences.
void checkItems(const nlohmann::json& marketData, const PriceHistory& history) {
    bool same = marketData.size() == history.items.size();
    std::size_t i = 0;
    for (auto it = marketData.begin(); same && it != marketData.end(); ++it, ++i) {
        same = it.key() == history.items[i];
    }
    if (!same) {
        throw std::runtime_error("get_prices: the set of markets changed between ticks");
    }
}

void recordPrices(EconomyModule& market, PriceHistory& history) {
    const nlohmann::json reply = command(market, "get_prices");
    const nlohmann::json& marketData = reply.at("market_data");
    // Tests ticks rather than items: a market that was empty in the first reply stays empty, and
    // an item appearing later fails checkItems instead of being adopted.
    if (history.ticks.empty()) {
        for (auto it = marketData.begin(); it != marketData.end(); ++it) {
            history.items.push_back(it.key());
        }
    }
    // Done before the snapshot is added, so a changed set of items never shifts prices to another
    // item's index.
    checkItems(marketData, history);
    std::vector<MarketSample>& snapshot = history.samples.emplace_back();
    for (const std::string& item : history.items) {
        const nlohmann::json& entry = marketData.at(item);
        snapshot.push_back({entry.at("price").get<double>(), entry.at("supply").get<double>(),
                            entry.at("demand").get<double>(),
                            entry.at("trend").get<std::string>()});
    }
    history.ticks.push_back(reply.at("simulation_tick").get<int32_t>());
}

// Quotes a field only when it holds a comma, a quote or a line break, and doubles inner quotes:
// a"b becomes "a""b".
std::string csvField(const std::string& text) {
    if (text.find_first_of(",\"\r\n") == std::string::npos) {
        return text;
    }
    std::string quoted = "\"";
    for (char c : text) {
        quoted += c;
        if (c == '"') {
            quoted += '"';
        }
    }
    return quoted + "\"";
}

// Non-finite values are spelled out here because the JSON writer would turn them into null.
std::string csvNumber(double value) {
    if (std::isnan(value)) {
        return "nan";
    }
    if (std::isinf(value)) {
        return value > 0 ? "inf" : "-inf";
    }
    return nlohmann::json(value).dump();
}

// An axis over [low, high] divided at round steps (1, 2 or 5 times a power of
// ten). Long double keeps the span finite for any pair of finite doubles.
struct Axis {
    long double low;
    long double high;
    long double step;
};

// Rounds up to the next round step, so an axis does not get many more divisions than asked for.
// For 0.37 the power is 0.1 and the fraction 3.7, which gives 0.5.
long double roundStep(long double raw) {
    // Written as a negation so that NaN also takes the fallback; the logarithm below needs a
    // positive, finite number.
    if (!(raw > 0) || !std::isfinite(raw)) {
        return 1;
    }
    const long double power = std::pow(10.0L, std::floor(std::log10(raw)));
    const long double fraction = raw / power;
    return power * (fraction <= 1 ? 1 : fraction <= 2 ? 2 : fraction <= 5 ? 5 : 10);
}

Axis axisOver(long double low, long double high, int divisions, bool integral) {
    // A flat range, such as a single snapshot or prices that are all zero, is widened to one unit;
    // otherwise Plot would divide by zero.
    if (!(high > low)) {
        high = low + 1;
    }
    long double step = roundStep((high - low) / divisions);
    // Ticks are whole numbers: 3 ticks over 8 divisions give 0.375, then a step of 0.5, which
    // becomes 1 here.
    if (integral) {
        step = std::max(1.0L, std::round(step));
    }
    // Both ends move outwards to multiples of the step. Prices from 0 to 37 in 6 divisions get
    // step 10 and the axis 0 to 40.
    return {std::floor(low / step) * step, std::ceil(high / step) * step, step};
}

Axis priceAxis(const PriceHistory& history) {
    // Starting both bounds at zero keeps zero on the axis and leaves a usable range when no price
    // is finite.
    long double low = 0;
    long double high = 0;
    for (const std::vector<MarketSample>& snapshot : history.samples) {
        for (const MarketSample& sample : snapshot) {
            if (std::isfinite(sample.price)) {
                low = std::min<long double>(low, sample.price);
                high = std::max<long double>(high, sample.price);
            }
        }
    }
    return axisOver(low, high, 6, false);
}

std::string axisLabel(long double value, long double step) {
    char text[64];
    if (std::fabs(value) < 1e7L && step >= 1e-6L) {
        // Just enough decimals to tell neighbouring labels apart: step 0.5 gives 1, step 0.05
        // gives 2, step 20 gives 0.
        const int decimals = std::max(0, static_cast<int>(-std::floor(std::log10(step))));
        std::snprintf(text, sizeof text, "%.*Lf", decimals, value);
    } else {
        std::snprintf(text, sizeof text, "%.3Lg", value);
    }
    return text;
}

struct Plot {
    Axis ticks;
    Axis prices;

    double x(long double tick) const {
        return kPlotLeft + static_cast<double>((tick - ticks.low) / (ticks.high - ticks.low) *
                                               (kPlotRight - kPlotLeft));
    }
    // Image y grows downwards, so the price is subtracted from the bottom edge: on an axis from 0
    // to 40, price 10 lies at 480 - 0.25 * 430 = 372.5.
    double y(long double price) const {
        return kPlotBottom - static_cast<double>((price - prices.low) / (prices.high - prices.low) *
                                                 (kPlotBottom - kPlotTop));
    }
};

// alignX is the share of the text's width placed left of x: 0 starts at x, 0.5 centres, 1 ends
// there. The width depends on the current font, so set face and size first.
void showText(cairo_t* cr, const std::string& text, double x, double y, double alignX) {
    cairo_text_extents_t extents;
    cairo_text_extents(cr, text.c_str(), &extents);
    cairo_move_to(cr, x - alignX * extents.x_advance, y);
    cairo_show_text(cr, text.c_str());
}

void drawGridAndLabels(cairo_t* cr, const Plot& plot) {
    cairo_set_font_size(cr, 11);
    cairo_set_line_width(cr, 1);
    // The half step of slack keeps the last grid line when repeated addition ends slightly above
    // the high end.
    for (long double price = plot.prices.low; price <= plot.prices.high + plot.prices.step / 2;
         price += plot.prices.step) {
        // The half pixel centres a line of width 1 on one pixel row; on a whole coordinate it
        // would blur over two.
        const double y = std::round(plot.y(price)) + 0.5;
        setSourceColour(cr, {225, 225, 225});
        cairo_move_to(cr, kPlotLeft, y);
        cairo_line_to(cr, kPlotRight, y);
        cairo_stroke(cr);
        setSourceColour(cr, {40, 40, 40});
        showText(cr, axisLabel(price, plot.prices.step), kPlotLeft - 8, y + 4, 1.0);
    }
    // These marks use the dark colour left by the last price label.
    for (long double tick = plot.ticks.low; tick <= plot.ticks.high + plot.ticks.step / 2;
         tick += plot.ticks.step) {
        const double x = std::round(plot.x(tick)) + 0.5;
        cairo_move_to(cr, x, kPlotBottom);
        cairo_line_to(cr, x, kPlotBottom + 5);
        cairo_stroke(cr);
        showText(cr, axisLabel(tick, 1), x, kPlotBottom + 18, 0.5);
    }
}

void drawFrame(cairo_t* cr, const PriceHistory& history) {
    setSourceColour(cr, {40, 40, 40});
    cairo_set_line_width(cr, 1);
    cairo_move_to(cr, kPlotLeft + 0.5, kPlotTop);
    cairo_line_to(cr, kPlotLeft + 0.5, kPlotBottom + 0.5);
    cairo_line_to(cr, kPlotRight, kPlotBottom + 0.5);
    cairo_stroke(cr);
    cairo_set_font_size(cr, 13);
    showText(cr, "simulation tick", (kPlotLeft + kPlotRight) / 2.0, kPlotBottom + 42, 0.5);
    // The save and restore pair confines the shift and quarter turn to this label, which reads
    // upwards.
    cairo_save(cr);
    cairo_translate(cr, 22, (kPlotTop + kPlotBottom) / 2.0);
    cairo_rotate(cr, -M_PI / 2);
    showText(cr, "price", 0, 0, 0.5);
    cairo_restore(cr);
    cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_BOLD);
    cairo_set_font_size(cr, 16);
    const int ticks = history.ticks.back() - history.ticks.front();
    showText(cr, "Market prices over " + std::to_string(ticks) + " ticks", kPlotLeft, 30, 0.0);
    cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
}

// Series past the colour table's length repeat its colours with a dash pattern.
void setSeriesStyle(cairo_t* cr, std::size_t item) {
    setSourceColour(cr, seriesColour(item));
    cairo_set_line_width(cr, 2);
    // With 10 colours, items 0 to 9 are solid, 10 to 19 use the first dash pattern, 20 to 29 the
    // second, and item 30 looks like item 0 again.
    const std::size_t pattern = item / seriesColourCount() % 3;
    const double dashes[2][2] = {{8, 4}, {2, 3}};
    cairo_set_dash(cr, pattern == 0 ? nullptr : dashes[pattern - 1], pattern == 0 ? 0 : 2, 0);
}

// Non-finite prices break the line rather than bend it off the chart.
void drawSeries(cairo_t* cr, const PriceHistory& history, const Plot& plot, std::size_t item) {
    setSeriesStyle(cr, item);
    // False makes the next finite price start a new piece of line. Prices 3, nan, 4, 5 draw only
    // the stretch from 4 to 5.
    bool drawing = false;
    for (std::size_t s = 0; s < history.samples.size(); ++s) {
        const double price = history.samples[s][item].price;
        if (!std::isfinite(price)) {
            drawing = false;
            continue;
        }
        const double x = plot.x(history.ticks[s]);
        const double y = plot.y(price);
        drawing ? cairo_line_to(cr, x, y) : cairo_move_to(cr, x, y);
        drawing = true;
    }
    cairo_stroke(cr);
    // The dash pattern stays in the context, so it is cleared for whatever is stroked next.
    cairo_set_dash(cr, nullptr, 0, 0);
}

void drawLegend(cairo_t* cr, const PriceHistory& history) {
    cairo_set_font_size(cr, 12);
    for (std::size_t item = 0; item < history.items.size(); ++item) {
        const double y = kPlotTop + 8 + static_cast<double>(item) * kLegendRow;
        setSeriesStyle(cr, item);
        cairo_move_to(cr, kLegendLeft, y);
        cairo_line_to(cr, kLegendLeft + 24, y);
        cairo_stroke(cr);
        cairo_set_dash(cr, nullptr, 0, 0);
        setSourceColour(cr, {40, 40, 40});
        showText(cr, history.items[item], kLegendLeft + 32, y + 4, 0.0);
    }
}

}  // namespace

PriceHistory recordHistory(EconomyModule& market, int32_t ticks) {
    PriceHistory history;
    recordPrices(market, history);
    // The extra one is the snapshot before the first tick. The item count is known only from that
    // snapshot, so the limits are tested after it but before any tick is run. With 500 items, 3999
    // ticks just fit.
    const std::size_t samples = (static_cast<std::size_t>(ticks) + 1) * history.items.size();
    if (history.items.size() > kMaxChartItems || samples > kMaxSamples) {
        throw UsageError("the market has " + std::to_string(history.items.size()) +
                         " items; the chart shows at most " + std::to_string(kMaxChartItems) +
                         " items and " + std::to_string(kMaxSamples) + " prices in all");
    }
    for (int32_t tick = 0; tick < ticks; ++tick) {
        command(market, "simulate_tick");
        recordPrices(market, history);
    }
    return history;
}

// Write errors are not tested here. They stay recorded in the stream, where AtomicOutput::commit
// finds them if the stream is its own.
void writeCsv(const PriceHistory& history, std::FILE* out) {
    std::fputs("tick,item,price,supply,demand,trend\n", out);
    for (std::size_t s = 0; s < history.samples.size(); ++s) {
        for (std::size_t item = 0; item < history.items.size(); ++item) {
            const MarketSample& sample = history.samples[s][item];
            const std::string row = std::to_string(history.ticks[s]) + "," +
                                    csvField(history.items[item]) + "," + csvNumber(sample.price) +
                                    "," + csvNumber(sample.supply) + "," +
                                    csvNumber(sample.demand) + "," + csvField(sample.trend) + "\n";
            // Written by length: a name may hold a NUL byte.
            std::fwrite(row.data(), 1, row.size(), out);
        }
    }
}

Surface renderChart(const PriceHistory& history) {
    // The image grows downwards when the legend needs it: 26 items end at 534 and keep the normal
    // height, 27 end at 552.
    const int legendBottom = kPlotTop + 16 + static_cast<int>(history.items.size()) * kLegendRow;
    Surface surface = createImage(kChartWidth, std::max(kChartHeight, legendBottom));
    cairo_t* cr = cairo_create(surface.get());
    setSourceColour(cr, {255, 255, 255});
    cairo_paint(cr);
    cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    const Plot plot{axisOver(history.ticks.front(), history.ticks.back(), 8, true),
                    priceAxis(history)};
    drawGridAndLabels(cr, plot);
    drawFrame(cr, history);
    // The clip starts 4 pixels above the plot so that a line at the top keeps its full width. It
    // must be undone before the legend, which lies outside it.
    cairo_save(cr);
    cairo_rectangle(cr, kPlotLeft, kPlotTop - 4, kPlotRight - kPlotLeft,
                    kPlotBottom - kPlotTop + 4);
    cairo_clip(cr);
    for (std::size_t item = 0; item < history.items.size(); ++item) {
        drawSeries(cr, history, plot, item);
    }
    cairo_restore(cr);
    drawLegend(cr, history);
    // A cairo context keeps its first error and ignores later drawing, so one test covers all the
    // calls above. It is read before the context is destroyed, and the context is released before
    // the throw.
    const cairo_status_t status = cairo_status(cr);
    cairo_destroy(cr);
    if (status != CAIRO_STATUS_SUCCESS) {
        throw std::runtime_error(std::string("cannot draw the chart: ") +
                                 cairo_status_to_string(status));
    }
    return surface;
}

}  // namespace tamberline::viz
