// world_server hosts the world map module and the market module on one bus and
// serves their requests from NATS: the bridge imports the request topics and
// exports the replies. Runs until SIGINT or SIGTERM, then shuts down cleanly.
#include <signal.h>

#include <chrono>
#include <memory>
#include <string>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "WorldPrograms.h"
#include "tamberline/EconomyModule.h"
#include "tamberline/GlobalMapModule.h"
#include "tamberline/HostedModule.h"
#include "tamberline/ModuleService.h"

namespace {

using json = nlohmann::json;
using namespace tamberline::programs;

// Each module is served on an endpoint of its own by a ModuleService, whose
// thread waits for requests; the main thread only waits for the stop signal.
sigset_t blockStopSignals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    return signals;
}

void waitForStopSignal(const sigset_t& signals) {
    int signal = 0;
    while (sigwait(&signals, &signal) != 0) {
    }
}

std::unique_ptr<tamberline::ModuleService> serve(const std::string& endpointId,
                                                 std::unique_ptr<tamberline::HostedModule> module,
                                                 const json& config, const char* requestTopic,
                                                 const char* replyTopic,
                                                 const char* replySource = "") {
    module->initialize(config);
    return std::make_unique<tamberline::ModuleService>(
        quietEndpoint(endpointId, {}), std::move(module),
        tamberline::ModuleService::Options{requestTopic, replyTopic, replySource});
}

}  // namespace

int main(int argc, char** argv) {
    WorldProgram program("world_server", "Serves the world map and the market over NATS");
    return program.run(argc, argv, [&] {
        const sigset_t stopSignals = blockStopSignals();  // before any thread starts
        auto map = serve(
            "world-server",
            tamberline::HostedModule::wrap(std::make_unique<tamberline::GlobalMapModule>()),
            tamberline::GlobalMapModule::scenarioConfig(), kMapRequestTopic, kMapResponseTopic);
        auto market =
            serve("world-server-market",
                  tamberline::HostedModule::wrap(std::make_unique<tamberline::EconomyModule>()),
                  json(), kMarketRequestTopic, kMarketResponseTopic, "economy");
        tamberline::NatsBridge bridge(program.nats.bridgeOptions(
            "world-server-bridge", {kMapRequestTopic, kMarketRequestTopic},
            {kMapResponseTopic, kMarketResponseTopic}));
        program.out.line("world_server ready (prefix " + program.nats.prefix + ")");

        waitForStopSignal(stopSignals);
        map->stop();
        market->stop();
        bridge.flush(std::chrono::seconds(2));
        program.out.line("world_server stopped " + bridge.getStats().dump());
        return 0;
    });
}
