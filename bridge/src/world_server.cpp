// world_server hosts the world map module and the market module on one bus and
// serves their requests from NATS: the bridge imports the request topics and
// exports the replies. Runs until SIGINT or SIGTERM, then shuts down cleanly.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <string>
#include <thread>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "ProgramOutput.h"
#include "WorldPrograms.h"
#include "tamberline/EconomyModule.h"
#include "tamberline/GlobalMapModule.h"

namespace {

using json = nlohmann::json;
using namespace tamberline::programs;

std::atomic<bool> stopRequested{false};

void requestStop(int) {
    stopRequested = true;
}

void installSignalHandlers() {
    struct sigaction action {};
    action.sa_handler = requestStop;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

// The map program's world: seed 42, 1000 x 1000 tiles.
json mapConfig() {
    return {{"world_seed", 42},
            {"world_size", 1000},
            {"generation",
             {{"iron_ore_probability", 0.08},
              {"copper_ore_probability", 0.06},
              {"coal_probability", 0.04},
              {"city_probability", 0.002},
              {"forest_probability", 0.2}}}};
}

class WorldHost {
  public:
    WorldHost() {
        map.initialize(mapConfig());
        market.initialize(json());
    }
    ~WorldHost() {
        map.shutdown();
        market.shutdown();
    }

    // The reply to one request, with its request id; a request the module
    // throws on is answered with {"error": ...} instead of ending the server.
    std::pair<const char*, json> answer(const tamberline::Message& request) {
        const bool forMap = request.topic == kMapRequestTopic;
        json reply;
        try {
            reply = forMap ? map.process(request.data)
                           : json{{"source", "economy"}, {"data", market.process(request.data)}};
        } catch (const std::exception& error) {
            reply = {{"error", std::string("request refused: ") + error.what()}};
        }
        if (request.data.is_object() && request.data.contains(kRequestIdKey)) {
            reply[kRequestIdKey] = request.data[kRequestIdKey];
        }
        return {forMap ? kMapResponseTopic : kMarketResponseTopic, std::move(reply)};
    }

  private:
    tamberline::GlobalMapModule map;
    tamberline::EconomyModule market;
};

void serve(tamberline::IIO& endpoint, WorldHost& host) {
    while (!stopRequested) {
        if (endpoint.hasMessages() <= 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            continue;
        }
        const tamberline::Message request = endpoint.pullMessage();
        auto [topic, reply] = host.answer(request);
        endpoint.publish(topic, reply);
    }
}

}  // namespace

int main(int argc, char** argv) {
    ResultOutput out;
    CLI::App app{"Serves the world map and the market over NATS"};
    NatsSettings nats;
    nats.addTo(app);
    CLI11_PARSE(app, argc, argv);
    installSignalHandlers();

    try {
        auto endpoint = quietEndpoint("world-server", {kMapRequestTopic, kMarketRequestTopic});
        WorldHost host;
        tamberline::NatsBridge bridge(
            nats.bridgeOptions("world-server-bridge", {kMapRequestTopic, kMarketRequestTopic},
                               {kMapResponseTopic, kMarketResponseTopic}));
        out.line("world_server ready (prefix " + nats.prefix + ")");

        serve(*endpoint, host);
        bridge.flush(std::chrono::seconds(2));
        out.line("world_server stopped " + bridge.getStats().dump());
    } catch (const std::exception& error) {
        std::fprintf(stderr, "world_server: %s\n", error.what());
        return 1;
    }
    return 0;
}
