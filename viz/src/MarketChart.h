// Builds the market chart: runs the market module tick by tick through its
// "simulate_tick" and "get_prices" commands, keeps every price table it replies
// with, and draws one price line per item or writes the series as CSV.
// Single-threaded, like the module it drives.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <cairo.h>

#include "ToolSupport.h"
#include "tamberline/EconomyModule.h"

namespace tamberline::viz {

constexpr int32_t kMaxTicks = 100000;
constexpr std::size_t kMaxChartItems = 500;
constexpr int kChartWidth = 960;
constexpr int kChartHeight = 540;
// The plot area inside the chart; the legend lies to its right.
constexpr int kPlotLeft = 80;
constexpr int kPlotTop = 50;
constexpr int kPlotRight = 760;
constexpr int kPlotBottom = 480;

struct MarketSample {
    double price = 0.0;
    double supply = 0.0;
    double demand = 0.0;
    std::string trend;
};

// One "get_prices" reply per snapshot: before the first tick, then after each.
struct PriceHistory {
    std::vector<std::string> items;                  // in the reply's order
    std::vector<int32_t> ticks;                      // "simulation_tick" of each snapshot
    std::vector<std::vector<MarketSample>> samples;  // [snapshot][item]
};

// Reads the price table, then runs `ticks` steps, reading it after each.
// Throws UsageError when the market has more items than the chart can show, and
// std::runtime_error when a reply does not have the expected shape.
PriceHistory recordHistory(EconomyModule& market, int32_t ticks);

// The series as CSV: a header line, then one row per snapshot and item with the
// columns tick, item, price, supply, demand, trend. Numbers are written as the
// JSON replies carry them (shortest form that reads back to the same double).
void writeCsv(const PriceHistory& history, std::FILE* out);

// One line per item over the ticks, with axes, tick labels and a legend.
Surface renderChart(const PriceHistory& history);

}  // namespace tamberline::viz
