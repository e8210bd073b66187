// game_client talks to a tamberline_host serving a game with a clock
// (examples/game.json) over NATS:
//   game_client summary [--tick N]   waits until the game has run N ticks, then prints
//                                    the tick, the prices of food and wood and the
//                                    largest settlement, one line each
//   game_client control JSON         sends one time-control request ({"type": "pause"}
//                                    ...) and prints the reply as one line; with
//                                    --to settlements or economy, a request of that module
//   game_client trade --count N      trades N times with the market, each at a random
//                                    moment (0 to --spread ms after the last), then
//                                    prints how many trades went through
// Exits 0, or 1 when a reply does not come in time.
#include <chrono>
#include <cstdio>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "WorldPrograms.h"
#include "tamberline/Logging.h"

namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace tamberline::programs;

constexpr const char* kHostRequest = "host:request";
constexpr const char* kHostResponse = "host:response";
constexpr const char* kSettlementsRequest = "settlements:request";
constexpr const char* kSettlementsResponse = "settlements:response";

class Asker {
  public:
    Asker(WorldProgram& program, std::chrono::milliseconds timeout)
        : timeout(timeout),
          endpoint(quietEndpoint("game-client",
                                 {kHostResponse, kMarketResponseTopic, kSettlementsResponse})),
          bridge(options(program)) {
        std::random_device device;
        tag = std::to_string(device()) + "-" + std::to_string(device());
    }

    // The reply to `request` on `topic`. A host that has just started may not
    // have subscribed yet, so a question that changes nothing goes again every
    // second until it is answered; an answer to an earlier copy is as good. A
    // request that changes the game (a step, a trade) goes once, after such a
    // question has been answered on its topic: sent again, a slow one would be
    // applied twice.
    json ask(const char* topic, json request) {
        const std::string type = request.value("type", "");
        const char* probe = probeOf(topic);
        if (probe != nullptr && type != probe && reached.count(topic) == 0) {
            exchange(topic, {{"type", probe}}, true);
        }
        reached.insert(topic);
        return exchange(topic, std::move(request), probe == nullptr || type == probe);
    }

  private:
    // The question that changes nothing on each topic.
    static const char* probeOf(const std::string& topic) {
        if (topic == kHostRequest)
            return "status";
        if (topic == kMarketRequestTopic)
            return "get_prices";
        if (topic == kSettlementsRequest)
            return "get_settlements";
        return nullptr;
    }

    json exchange(const char* topic, json request, bool again) {
        const std::string id = tag + "-" + std::to_string(++asked);
        request[kRequestIdKey] = id;
        const auto deadline = Clock::now() + timeout;
        auto resendAt = Clock::now();
        while (Clock::now() < deadline) {
            if (Clock::now() >= resendAt) {
                endpoint->publish(topic, request);
                resendAt = again ? Clock::now() + std::chrono::seconds(1) : deadline;
            }
            if (endpoint->waitForMessages(std::chrono::milliseconds(50)) > 0) {
                while (endpoint->hasMessages() > 0) {
                    json reply = endpoint->pullMessage().data;
                    if (reply.is_object() && reply.value(kRequestIdKey, json()) == id) {
                        reply.erase(kRequestIdKey);
                        reply.erase("reply_to");
                        return reply;
                    }
                }
            }
        }
        throw std::runtime_error("no reply to " + request.dump() + " on " + topic + " within " +
                                 std::to_string(timeout.count()) + " ms");
    }

    static tamberline::NatsBridgeOptions options(WorldProgram& program) {
        tamberline::NatsBridgeOptions bridge = program.nats.bridgeOptions(
            "game-client-bridge", {}, {kHostRequest, kMarketRequestTopic, kSettlementsRequest});
        bridge.privateReplyPatterns = {kHostResponse, kMarketResponseTopic, kSettlementsResponse};
        return bridge;
    }

    std::chrono::milliseconds timeout;
    std::unique_ptr<tamberline::IIO> endpoint;
    tamberline::NatsBridge bridge;
    std::string tag;
    uint64_t asked = 0;
    std::set<std::string> reached;  // topics a question was answered on
};

int summary(WorldProgram& program, Asker& asker, uint64_t tick) {
    json status = asker.ask(kHostRequest, {{"type", "status"}});
    while (status.value("tick", uint64_t{0}) < tick) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        status = asker.ask(kHostRequest, {{"type", "status"}});
    }
    const json prices = asker.ask(kMarketRequestTopic, {{"type", "get_prices"}});
    const json settlements = asker.ask(kSettlementsRequest, {{"type", "get_settlements"}});
    char line[256];
    std::snprintf(line, sizeof line, "tick %llu, %.1f s of game time, mode %s",
                  static_cast<unsigned long long>(status.value("tick", uint64_t{0})),
                  status.value("time", 0.0), status.value("mode", "?").c_str());
    program.out.line(line);
    const json& market = prices.value("data", json::object()).value("market_data", json::object());
    std::string goods = "prices:";
    for (const char* good : {"food", "wood"}) {
        std::snprintf(line, sizeof line, " %s %.3f", good,
                      market.value(good, json::object()).value("price", 0.0));
        goods += line;
    }
    program.out.line(goods);
    json largest;
    for (const json& settlement : settlements.value("settlements", json::array())) {
        if (largest.is_null() ||
            settlement.value("population", 0) > largest.value("population", 0)) {
            largest = settlement;
        }
    }
    if (largest.is_null()) {
        program.out.line("no settlements");
    } else {
        program.out.line("largest settlement: " + largest.value("name", "?") + " (id " +
                         std::to_string(largest.value("id", 0)) + "), population " +
                         std::to_string(largest.value("population", 0)));
    }
    return 0;
}

int trade(WorldProgram& program, Asker& asker, int count, int spreadMs, uint32_t seed) {
    std::mt19937 random(seed);
    const char* goods[] = {"food", "wood", "iron_ore", "coal"};
    int executed = 0;
    for (int i = 0; i < count; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(random() % (spreadMs + 1)));
        const json reply =
            asker.ask(kMarketRequestTopic, {{"type", "trade"},
                                            {"action", random() % 2 == 0 ? "buy" : "sell"},
                                            {"item", goods[random() % 4]},
                                            {"quantity", 1 + static_cast<int>(random() % 20)}});
        if (reply.value("data", json::object()).value("status", "") == "trade_executed") {
            ++executed;
        }
    }
    program.out.line("trades: " + std::to_string(executed) + " of " + std::to_string(count) +
                     " executed");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    WorldProgram program("game_client", "Watches, steers and trades in a game a host runs");
    double timeoutSeconds = 10.0;
    program.app.add_option("--timeout", timeoutSeconds, "seconds to wait for each reply")
        ->check(CLI::Range(0.1, 600.0))
        ->capture_default_str();
    program.app.require_subcommand(1);
    uint64_t tick = 0;
    CLI::App* summaryCommand = program.app.add_subcommand(
        "summary", "print the tick, two prices and the largest settlement");
    summaryCommand->add_option("--tick", tick, "wait until the game has run this many ticks");
    std::string control;
    CLI::App* controlCommand =
        program.app.add_subcommand("control", "send one time-control request, print the reply");
    controlCommand->add_option("REQUEST", control, "the request, a JSON object")->required();
    std::string module = "host";
    controlCommand->add_option("--to", module, "host, settlements or economy")
        ->check(CLI::IsMember({"host", "settlements", "economy"}))
        ->capture_default_str();
    int count = 10;
    int spreadMs = 30;
    uint32_t seed = 1;
    CLI::App* tradeCommand =
        program.app.add_subcommand("trade", "trade with the market at random moments");
    tradeCommand->add_option("--count", count, "how many trades")->check(CLI::Range(1, 100000));
    tradeCommand->add_option("--spread", spreadMs, "most milliseconds between two trades")
        ->check(CLI::Range(0, 60000));
    tradeCommand->add_option("--seed", seed, "seed of the trades and their moments");
    return program.run(argc, argv, [&] {
        tamberline::LogSettings quiet;
        quiet.consoleLevel = spdlog::level::warn;
        quiet.fileLevel = spdlog::level::off;
        tamberline::setLogSettings(quiet);
        Asker asker(program,
                    std::chrono::milliseconds(static_cast<int64_t>(timeoutSeconds * 1000)));
        if (summaryCommand->parsed()) {
            return summary(program, asker, tick);
        }
        if (tradeCommand->parsed()) {
            return trade(program, asker, count, spreadMs, seed);
        }
        const json request = json::parse(control, nullptr, false);
        if (!request.is_object()) {
            std::fprintf(stderr, "game_client: the request must be a JSON object\n");
            return 2;
        }
        const char* topic = module == "settlements" ? kSettlementsRequest
                            : module == "economy"   ? kMarketRequestTopic
                                                    : kHostRequest;
        program.out.line(asker.ask(topic, request).dump());
        return 0;
    });
}
