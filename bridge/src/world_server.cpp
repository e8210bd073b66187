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

class WorldHost {
  public:
    WorldHost() {
        map.initialize(tamberline::GlobalMapModule::scenarioConfig());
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
            // Two statements, not a conditional around a braced list: GCC 12 ends
            // the list's temporaries' scope early when process throws inside it,
            // which the address sanitizer reports as a use after scope.
            if (forMap) {
                reply = map.process(request.data);
            } else {
                json data = market.process(request.data);
                reply = json::object();
                reply["source"] = "economy";
                reply["data"] = std::move(data);
            }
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
    WorldProgram program("world_server", "Serves the world map and the market over NATS");
    return program.run(argc, argv, [&] {
        installSignalHandlers();
        auto endpoint = quietEndpoint("world-server", {kMapRequestTopic, kMarketRequestTopic});
        WorldHost host;
        tamberline::NatsBridge bridge(program.nats.bridgeOptions(
            "world-server-bridge", {kMapRequestTopic, kMarketRequestTopic},
            {kMapResponseTopic, kMarketResponseTopic}));
        program.out.line("world_server ready (prefix " + program.nats.prefix + ")");

        serve(*endpoint, host);
        bridge.flush(std::chrono::seconds(2));
        program.out.line("world_server stopped " + bridge.getStats().dump());
        return 0;
    });
}
