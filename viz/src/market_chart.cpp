// market_chart: runs the market module for a number of simulation ticks and
// plots every item's price over them as a PNG, optionally writing the series as
// CSV. The module is driven only through its "simulate_tick" and "get_prices"
// commands; its own console lines stay on standard output.

#include <memory>
#include <string>

#include <CLI/CLI.hpp>

#include "MarketChart.h"
#include "ToolSupport.h"

namespace {

using tamberline::viz::UsageError;

struct Options {
    std::string config;
    int32_t ticks = 100;
    std::string out;
    std::string csv;
};

void addOptions(CLI::App& app, Options& options) {
    app.add_option("--config", options.config,
                   "JSON object given to the module's initialize (default: its defaults)");
    app.add_option("--ticks", options.ticks, "simulation steps to run")
        ->check(CLI::Range(1, tamberline::viz::kMaxTicks))
        ->capture_default_str();
    app.add_option("--out", options.out, "PNG file to write")->required();
    app.add_option("--csv", options.csv,
                   "also write the series as CSV (tick,item,price,supply,demand,trend)");
}

void initializeModule(tamberline::EconomyModule& market, const std::string& configPath) {
    const nlohmann::json config = configPath.empty()
                                      ? nlohmann::json::object()
                                      : tamberline::viz::readConfigObject(configPath);
    try {
        market.initialize(config);
    } catch (const std::exception& e) {
        throw tamberline::viz::invalidConfig(configPath, e.what());
    }
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Plots the market's prices over simulation ticks as a PNG image", "market_chart"};
    Options options;
    addOptions(app, options);
    return tamberline::viz::runTool(app, argc, argv, [&]() {
        tamberline::viz::AtomicOutput png(options.out);
        std::unique_ptr<tamberline::viz::AtomicOutput> csv;
        if (!options.csv.empty()) {
            csv = std::make_unique<tamberline::viz::AtomicOutput>(options.csv);
            if (csv->sameFileAs(png)) {
                throw UsageError("--csv and --out name the same file");
            }
        }
        tamberline::EconomyModule market;
        initializeModule(market, options.config);
        const tamberline::viz::PriceHistory history =
            tamberline::viz::recordHistory(market, options.ticks);
        tamberline::viz::writePng(tamberline::viz::renderChart(history).get(), png);
        if (csv) {
            tamberline::viz::writeCsv(history, csv->stream());
            csv->commit();
        }
        png.commit();
    });
}
