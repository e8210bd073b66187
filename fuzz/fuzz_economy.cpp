// Market module under arbitrary JSON. Each input drives a fresh module:
// `initialize` with a configuration, then up to sixteen steps, each a command
// for `process` or one of the lifecycle words "!shutdown" and "!initialize"
// (the latter re-runs initialize with the same configuration). Every step must
// end in a well-formed reply or in one of the exceptions the module documents,
// and the module must afterwards still trade on a known-good configuration.
//
// Input layout: a JSON array [configuration, step, ...]; any other document is
// used both as the configuration and as the single command. Macros in the
// document (expandMacros, FuzzSupport.h) build values nested past the modules'
// limit and texts of hundreds of kilobytes. A command touches at most every
// market once, and the markets come from the input, so work per input stays
// bounded by its size.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

#include "FuzzSupport.h"
#include "tamberline/EconomyModule.h"

namespace {

using json = nlohmann::json;
using tamberline::EconomyModule;
using tamberline::fuzz::nothingDescribed;
using tamberline::fuzz::require;
using tamberline::fuzz::runStep;

constexpr size_t kMaxSteps = 16;

// Members of the wrong kind raise the JSON library's type error 302.
bool isDescribedInitFailure(const std::exception& e) {
    const auto* typeError = dynamic_cast<const json::type_error*>(&e);
    return typeError != nullptr && typeError->id == 302;
}

bool isDescribedRequestFailure(const std::exception& e) {
    if (tamberline::fuzz::isNotInitializedRefusal(e, "Economy")) {
        return true;
    }
    return isDescribedInitFailure(e);
}

bool startsWith(const std::string& text, const std::string& prefix) {
    return text.rfind(prefix, 0) == 0;
}

void checkReply(const json& request, const json& reply) {
    require(reply.is_object() && !reply.empty(), "reply is not a non-empty object");
    if (reply.contains("error")) {
        const std::string message = reply.at("error").get<std::string>();
        require(reply.size() == 1 && (startsWith(message, "Unknown command type: ") ||
                                      startsWith(message, "Market not found for item: ") ||
                                      startsWith(message, "Invalid trade action: ") ||
                                      startsWith(message, "Number not finite: ") ||
                                      startsWith(message, "Result not finite for item: ")),
                "malformed error reply");
        return;
    }
    const std::string type = request.at("type").get<std::string>();
    if (type == "get_prices") {
        require(reply.at("market_data").is_object(), "get_prices without market data");
        return;
    }
    if (type == "status") {
        require(reply.at("module") == "Economy" && reply.at("markets_count").is_number_unsigned(),
                "status reply");
        return;
    }
    const std::string status = reply.at("status").get<std::string>();
    if (type == "trade") {
        require(status == "trade_executed" || status == "trade_rejected", "trade status");
    } else if (type == "market_update") {
        require(status == "updated", "market_update status");
    } else {
        require(type == "simulate_tick" && status == "tick_processed" &&
                    reply.at("simulation_tick").get<int64_t>() > 0,
                [&] { return "reply to " + type + ": " + reply.dump(); });
    }
}

// The checks read the reply with the JSON library; whatever they throw means the
// reply lacks a member or has one of the wrong kind.
void checkReplyShape(const json& request, const json& reply) {
    tamberline::fuzz::requireReplyShape(checkReply, request, reply);
}

const json kGoodConfig = {
    {"markets",
     {{"fuzz_probe", {{"base_price", 2}, {"initial_supply", 10}, {"initial_demand", 10}}}}},
    {"inflation_rate", 0.02}};
const json kGoodTrade = {{"type", "trade"},
                         {"action", "buy"},
                         {"item", "fuzz_probe"},
                         {"quantity", 1},
                         {"max_price", 2}};

// After any input the module must take a configuration again and trade on it:
// the configured market is rewritten, so the first purchase runs at its base price.
void checkStillUsable(EconomyModule& module) {
    runStep(
        "known-good initialize", [&] { module.initialize(kGoodConfig); }, nothingDescribed);
    runStep(
        "known-good commands",
        [&] {
            const json trade = module.process(kGoodTrade);
            require(trade.at("status") == "trade_executed" && trade.at("price") == 2.0 &&
                        trade.at("total_cost") == 2.0,
                    [&] { return "known-good trade: " + trade.dump(); });
            const json status = module.process({{"type", "status"}});
            require(status.at("inflation_rate") == 0.02 &&
                        status.at("markets_count").get<uint64_t>() >= 1,
                    [&] { return "known-good status: " + status.dump(); });
        },
        nothingDescribed);
    tamberline::fuzz::requireRefusedAfterShutdown(module, kGoodTrade, isDescribedRequestFailure);
}

// The whole observable market state. Compared as text because prices may be
// NaN after extreme inputs, and NaN never compares equal to itself.
std::string snapshot(EconomyModule& module) {
    try {
        return module.process({{"type", "get_prices"}}).dump() +
               module.process({{"type", "status"}}).dump();
    } catch (const std::runtime_error&) {
        return "not initialized";
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return tamberline::fuzz::runModuleScript<EconomyModule>(
        data, size, kMaxSteps,
        {isDescribedInitFailure, isDescribedRequestFailure, snapshot, checkReplyShape,
         checkStillUsable});
}
