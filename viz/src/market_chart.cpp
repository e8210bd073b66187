// market_chart: runs the market module for a number of simulation ticks and
// plots every item's price over them as a PNG, optionally writing the series as
// CSV. The module is driven only through its "simulate_tick" and "get_prices"
// commands; its own console lines stay on standard output. With --recording it
// draws the prices a clocked game's market published instead ("economy:prices",
// {"tick", "prices": {item: price}}), as tamberline_recorder kept them.

#include <memory>
#include <string>

#include <CLI/CLI.hpp>

#include "MarketChart.h"
#include "ToolSupport.h"
#ifdef MARKET_CHART_RECORDINGS
#include "tamberline/Recording.h"
#endif

namespace {

using tamberline::viz::UsageError;

struct Options {
    std::string config;
    int32_t ticks = 100;
    std::string out;
    std::string csv;
    std::string recording;
    std::string topic = "economy:prices";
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
#ifdef MARKET_CHART_RECORDINGS
    CLI::Option* recording =
        app.add_option("--recording", options.recording,
                       "draw the prices of a recorded game instead of running the module")
            ->check(CLI::ExistingFile);
    app.add_option("--topic", options.topic, "the recording's price topic")
        ->capture_default_str()
        ->needs(recording);
    recording->excludes("--config")->excludes("--ticks");
#endif
}

#ifdef MARKET_CHART_RECORDINGS
// The prices of every recorded price message, in the recording's order; the
// items are those of the first message (supply, demand and trend are not in it).
tamberline::viz::PriceHistory historyOf(const std::string& path, const std::string& topic) {
    tamberline::viz::PriceHistory history;
    tamberline::RecordingReader reader(path);
    reader.forEach(0, [&](const tamberline::RecordedMessage& message) {
        if (message.topic != topic || !message.data.is_object() ||
            !message.data.value("prices", nlohmann::json()).is_object() ||
            !message.data.value("tick", nlohmann::json()).is_number_integer()) {
            return true;
        }
        const nlohmann::json& prices = message.data["prices"];
        if (history.items.empty()) {
            for (const auto& item : prices.items()) {
                history.items.push_back(item.key());
            }
            if (history.items.size() > tamberline::viz::kMaxChartItems) {
                throw UsageError("the recording's market has " +
                                 std::to_string(history.items.size()) + " items; the chart shows " +
                                 std::to_string(tamberline::viz::kMaxChartItems) + " at most");
            }
        }
        if (history.ticks.size() >= static_cast<size_t>(tamberline::viz::kMaxTicks)) {
            return false;
        }
        std::vector<tamberline::viz::MarketSample> samples;
        for (const std::string& item : history.items) {
            tamberline::viz::MarketSample sample;
            const nlohmann::json price = prices.value(item, nlohmann::json());
            sample.price = price.is_number() ? price.get<double>() : 0.0;
            samples.push_back(sample);
        }
        history.ticks.push_back(message.data["tick"].get<int32_t>());
        history.samples.push_back(std::move(samples));
        return true;
    });
    if (history.ticks.empty()) {
        throw UsageError(path + " holds no prices on '" + topic + "'");
    }
    return history;
}
#endif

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
        tamberline::viz::PriceHistory history;
#ifdef MARKET_CHART_RECORDINGS
        if (!options.recording.empty()) {
            history = historyOf(options.recording, options.topic);
        }
#endif
        if (history.ticks.empty()) {
            tamberline::EconomyModule market;
            initializeModule(market, options.config);
            history = tamberline::viz::recordHistory(market, options.ticks);
        }
        tamberline::viz::writePng(tamberline::viz::renderChart(history).get(), png);
        if (csv) {
            tamberline::viz::writeCsv(history, csv->stream());
            csv->commit();
        }
        png.commit();
    });
}
