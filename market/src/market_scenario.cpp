// market_scenario: a client asks the market module for its prices over the
// in-process bus, reads the reply and prints the router's statistics.
#include <chrono>
#include <exception>
#include <iostream>
#include <memory>
#include <thread>

#include <nlohmann/json.hpp>

#include "tamberline/EconomyModule.h"
#include "tamberline/IIO.h"
#include "tamberline/IOFactory.h"
#include "tamberline/IntraIOManager.h"
#include "tamberline/ScenarioProgram.h"

namespace {

using tamberline::IIO;
using tamberline::scenario::pause;

// Hands one waiting request to the module and publishes its reply.
void serveEconomyRequest(IIO& economyIO, tamberline::EconomyModule& economy) {
    // Printed before the queue is checked, so this line appears even when no request is waiting.
    std::cout << "🏭 ECONOMY: Processing request..." << std::endl;
    if (economyIO.hasMessages() <= 0) {
        return;
    }
    // One message is taken per call; further requests would need further calls.
    const tamberline::Message request = economyIO.pullMessage();
    std::cout << "   Received: " << request.topic << " -> " << request.data.dump() << std::endl;
    const nlohmann::json reply = economy.process(request.data);
    // The module's reply is nested under "data", so a reader finds the prices at data.market_data.
    // An exception from process skips the publish and ends up in main.
    economyIO.publish("economy:response", {{"source", "economy"}, {"data", reply}});
    std::cout << "   ✅ Economy response sent" << std::endl;
}

void readEconomyResponse(IIO& clientIO) {
    std::cout << "🎮 CLIENT: Checking for response..." << std::endl;
    // A missing reply is reported as text only; the statistics are still printed afterwards.
    if (clientIO.hasMessages() <= 0) {
        std::cout << "   ❌ No response received" << std::endl;
        return;
    }
    const tamberline::Message response = clientIO.pullMessage();
    std::cout << "   ✅ Received: " << response.topic << std::endl;
    std::cout << "   Data: " << response.data.dump(2) << std::endl;
}

void printRoutingStats() {
    const nlohmann::json stats = tamberline::IntraIOManager::getInstance().getRoutingStats();
    std::cout << "\n📊 IntraIO Manager Statistics:" << std::endl;
    std::cout << "  Total routed messages: " << stats["total_routed_messages"].dump() << std::endl;
    std::cout << "  Active instances: " << stats["active_instances"].dump() << std::endl;
}

void runScenario() {
    std::unique_ptr<IIO> clientIO = tamberline::IOFactory::create("intra", "client-ui");
    std::unique_ptr<IIO> economyIO = tamberline::IOFactory::create("intra", "economy-module");
    std::cout << "✅ Created IO instances for client and economy" << std::endl;

    tamberline::EconomyModule economy;
    // A null configuration has no members, so the module loads its six built-in markets, the 0.02
    // inflation rate and seed 1.
    economy.initialize(nlohmann::json());

    // The topics cross over: the client listens where the economy side publishes, and the reverse.
    // Both subscriptions are made before the first publish.
    clientIO->subscribe("economy:response");
    economyIO->subscribe("economy:request");
    std::cout << "✅ Set up subscriptions" << std::endl;
    pause(100);

    std::cout << "\n📤 CLIENT: Requesting economy prices..." << std::endl;
    clientIO->publish("economy:request", {{"type", "get_prices"}});
    // The scenario runs on one thread and calls each side in turn; the pauses leave the bus time
    // between publishing and reading.
    pause(50);

    serveEconomyRequest(*economyIO, economy);
    pause(50);

    readEconomyResponse(*clientIO);
    printRoutingStats();
    std::cout << "\n🎉 Integration test completed!" << std::endl;
}

}  // namespace

int main() {
    return tamberline::scenario::runScenarioMain(
        "🧪 Testing Client + Economy Integration via IntraIO", runScenario);
}
