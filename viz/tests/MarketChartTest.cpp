// market_chart against the module's own replies: the CSV holds exactly what
// "get_prices" answers before the first tick and after each one, the chart has
// its size and a line of every item's colour, and bad inputs exit with status 2
// and leave no file behind.

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "MarketChart.h"
#include "Palette.h"
#include "ProgramRun.h"
#include "tamberline/EconomyModule.h"

namespace tamberline::viz {
namespace {

using testing::decodePng;
using testing::FailureCase;
using testing::Image;
using testing::readFile;
using testing::runProgram;
using testing::ScratchDir;

// Splits CSV text into rows of fields, undoing the quoting of fields that hold
// commas, quotes or line breaks.
std::vector<std::vector<std::string>> parseCsv(const std::string& text) {
    // Begins with one row holding one empty field, so rows.back().back() is valid from the first
    // character on.
    std::vector<std::vector<std::string>> rows(1, std::vector<std::string>(1));
    bool quoted = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // A doubled quote inside a quoted field stands for one quote and must be tested before the
        // plain quote, which would end the field. The field "gold, ""24k""" becomes gold, "24k"
        // that way, with its comma kept as text.
        if (quoted && c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
            rows.back().back() += '"';
            ++i;
        } else if (c == '"') {
            quoted = !quoted;
        } else if (!quoted && c == ',') {
            rows.back().emplace_back();
        } else if (!quoted && c == '\n') {
            // Makes a row with one empty field, not an empty row, so the next character has a
            // field to go to.
            rows.emplace_back(1);
        } else {
            rows.back().back() += c;
        }
    }
    // The line break that ends the text has already opened another row; it is dropped here. Empty
    // text therefore gives no rows at all.
    if (rows.back() == std::vector<std::string>(1)) {
        rows.pop_back();
    }
    return rows;
}

// The rows the module's replies give: the price table before the first tick and
// after each, one row per item. The module seeds its own generator from the
// configuration, as the program's module does.
std::vector<std::vector<std::string>> expectedRows(const nlohmann::json& config, int ticks) {
    EconomyModule market;
    market.initialize(config);
    std::vector<std::vector<std::string>> rows;
    // Makes ticks + 1 rounds; round 0 reads the prices before any tick has been simulated.
    for (int tick = 0; tick <= ticks; ++tick) {
        if (tick > 0) {
            market.process({{"type", "simulate_tick"}});
        }
        const nlohmann::json prices = market.process({{"type", "get_prices"}});
        // items() walks the object in key order, so the CSV has to list its items in that same
        // order for the rows to match.
        for (const auto& [item, entry] : prices.at("market_data").items()) {
            // dump() turns the numbers into text, which makes the comparison cover every digit
            // written. The trend is taken as a string because dump() would put quotes around it.
            rows.push_back({prices.at("simulation_tick").dump(), item, entry.at("price").dump(),
                            entry.at("supply").dump(), entry.at("demand").dump(),
                            entry.at("trend").get<std::string>()});
        }
    }
    return rows;
}

// Allows each channel to be off by up to 12, so slightly blended line pixels still count. For
// pixel 0x00C86432 the green test shifts by 8 and masks to 0x64 = 100, which matches any wanted
// value from 88 to 112. The difference is taken in int so that it can go negative before abs.
bool nearColour(uint32_t pixel, Rgb colour) {
    const auto close = [](uint32_t value, uint8_t wanted) {
        return std::abs(static_cast<int>(value & 0xFF) - wanted) <= 12;
    };
    return close(pixel >> 16, colour.r) && close(pixel >> 8, colour.g) && close(pixel, colour.b);
}

// One matching pixel inside the plot area is enough: this shows that the colour was drawn there,
// not that the line runs through the right prices.
bool plotHasColour(const Image& image, Rgb colour) {
    for (int y = kPlotTop; y < kPlotBottom; ++y) {
        for (int x = kPlotLeft + 2; x < kPlotRight; ++x) {
            if (nearColour(image.at(x, y), colour)) {
                return true;
            }
        }
    }
    return false;
}

struct ChartCase {
    const char* name;
    nlohmann::json config;  // passed with --config unless null
    int ticks;
};

// Test names and failure messages show the case's name instead of its bytes.
void PrintTo(const ChartCase& c, std::ostream* os) {
    *os << c.name;
}

class MarketChartRun : public ::testing::TestWithParam<ChartCase> {};

// Runs the program once, then replays the same configuration and tick count on a module in this
// process and compares the two series row by row. The item count for the image check comes from
// the replayed rows.
TEST_P(MarketChartRun, CsvEqualsTheRepliesAndEveryItemHasALine) {
    const ChartCase& c = GetParam();
    ScratchDir dir;
    // The relative file names land in the scratch directory, because the program is started with
    // that as its working directory.
    std::vector<std::string> args{
        "--ticks", std::to_string(c.ticks), "--out", "chart.png", "--csv", "series.csv"};
    if (!c.config.is_null()) {
        args.insert(args.end(), {"--config", dir.write("market.json", c.config.dump()).string()});
    }
    const testing::RunResult run = runProgram(MARKET_CHART_PROGRAM, args, dir);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");

    std::vector<std::vector<std::string>> rows = parseCsv(readFile(dir.work() / "series.csv"));
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows.front(),
              (std::vector<std::string>{"tick", "item", "price", "supply", "demand", "trend"}));
    // Without the header, rows[i] lines up with expected[i]; the failure message adds 1 so that
    // the header counts as row 0.
    rows.erase(rows.begin());
    const nlohmann::json config = c.config.is_null() ? nlohmann::json::object() : c.config;
    const std::vector<std::vector<std::string>> expected = expectedRows(config, c.ticks);
    // Must stop the test on a mismatch, since the loop below indexes both lists with one counter.
    ASSERT_EQ(rows.size(), expected.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        ASSERT_EQ(rows[i], expected[i]) << "row " << i + 1;
    }

    const Image image = decodePng(dir.work() / "chart.png");
    EXPECT_EQ(image.width, kChartWidth);
    EXPECT_EQ(image.height, kChartHeight);
    // Each round adds one row per item, so 26 rows after 12 ticks mean 26 / 13 = 2 items. This
    // relies on the set of items staying the same during the run.
    const std::size_t items = expected.size() / (c.ticks + 1);
    // The position in the module's key order is also the index of the item's series colour.
    for (std::size_t item = 0; item < items; ++item) {
        EXPECT_TRUE(plotHasColour(image, seriesColour(item))) << "no line for item " << item;
    }
}

// The null config runs the program without --config. The second case has a name with a comma and
// quotes, which comes back intact only if the CSV quotes it correctly, and a market with no
// members of its own.
INSTANTIATE_TEST_SUITE_P(
    Markets, MarketChartRun,
    ::testing::Values(ChartCase{"BuiltInMarkets", nullptr, 30},
                      ChartCase{
                          "ConfiguredMarketsWithQuotedNames",
                          {{"inflation_rate", 1.5},
                           {"markets",
                            {{"gold, \"24k\"",
                              {{"base_price", 30}, {"initial_supply", 10}, {"initial_demand", 14}}},
                             {"wood", nlohmann::json::object()}}}},
                          12}),
    [](const auto& info) { return std::string(info.param.name); });

class MarketChartFailure : public ::testing::TestWithParam<FailureCase> {};

// A failed run leaves an earlier chart and series as they were and adds nothing.
TEST_P(MarketChartFailure, ExitsWithStatusTwoAndWritesNothing) {
    testing::expectFailsWithoutWriting(
        MARKET_CHART_PROGRAM, GetParam(), "market.json",
        {{"old.png", "earlier chart"}, {"old.csv", "earlier series"}});
}

// The inclusive bound makes kMaxChartItems + 1 markets, one more than a chart takes.
std::string manyMarkets() {
    nlohmann::json markets = nlohmann::json::object();
    for (std::size_t i = 0; i <= kMaxChartItems; ++i) {
        markets["item" + std::to_string(i)] = nlohmann::json::object();
    }
    return nlohmann::json{{"markets", markets}}.dump();
}

// Both names belong to files the test creates beforehand, so a failed run that overwrote either
// would be noticed.
const std::vector<std::string> kOut{"--out", "old.png", "--csv", "old.csv"};

std::vector<std::string> withOut(std::vector<std::string> args) {
    args.insert(args.end(), kOut.begin(), kOut.end());
    return args;
}

// Each case gives a name, the arguments, the configuration text and a piece of the expected error
// message. An argument "CONFIG" is replaced by the path of a file holding that text; without such
// an argument the text is not used. In CsvInMissingDirectory the image path is usable, so the
// error has to come from the CSV path.
INSTANTIATE_TEST_SUITE_P(
    BadInput, MarketChartFailure,
    ::testing::Values(
        FailureCase{"NoOut", {"--ticks", "5"}, "", "--out is required"},
        FailureCase{"ZeroTicks", withOut({"--ticks", "0"}), "", "--ticks"},
        FailureCase{"TicksNotANumber", withOut({"--ticks", "ten"}), "", "--ticks"},
        FailureCase{"TooManyTicks", withOut({"--ticks", "100001"}), "", "--ticks"},
        FailureCase{"CsvIsTheImage", {"--out", "old.png", "--csv", "old.png"}, "", "same file"},
        FailureCase{"MissingConfig", withOut({"--config", "absent.json"}), "",
                    "cannot read config"},
        FailureCase{"ConfigNotJson", withOut({"--config", "CONFIG"}), "{", "invalid config"},
        FailureCase{"ConfigNotAnObject", withOut({"--config", "CONFIG"}), "null",
                    "not a JSON object"},
        FailureCase{"RateOfTheWrongKind", withOut({"--config", "CONFIG"}),
                    R"({"inflation_rate": "high"})", "type must be number"},
        FailureCase{"TooManyMarkets", withOut({"--config", "CONFIG"}), manyMarkets(), "at most"},
        FailureCase{"OutInMissingDirectory",
                    {"--out", "absent/chart.png"},
                    "",
                    "cannot write absent/chart.png"},
        FailureCase{"CsvInMissingDirectory",
                    {"--out", "old.png", "--csv", "absent/s.csv"},
                    "",
                    "cannot write absent/s.csv"},
        FailureCase{"OutIsADirectory", {"--out", "."}, "", "not a regular file"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tamberline::viz
