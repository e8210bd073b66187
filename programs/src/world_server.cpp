// world_server hosts the world map module and the market module on one bus and
// serves their requests from NATS: the bridge imports the request topics and
// exports the replies. Runs until SIGINT or SIGTERM, then shuts down cleanly.
#include <signal.h>

#include <chrono>
#include <memory>
#include <stdexcept>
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

// What a stream of hostile requests could otherwise grow without end or hold
// up: the map's generated chunks, the markets that updates create, the size of
// a request and its id, and requests whose client has given up waiting.
struct ServiceLimits {
    int maxCachedChunks = 1024;  // four times the chunks of the 1000 x 1000 world
    int maxMarkets = 64;
    size_t maxRequestBytes = 64 * 1024;  // a request's frame, refused by the bridge beyond
    size_t maxRequestIdBytes = 256;
    int maxRequestAgeMs = 5000;  // world_client's default timeout
    // Requests waiting per client (its reply subject) and in all; clients are
    // served in turn, so a flood costs every other client one request at most.
    size_t maxQueuedPerClient = 1000;
    size_t maxQueuedRequests = 10000;

    void addTo(CLI::App& app) {
        app.add_option("--max-cached-chunks", maxCachedChunks,
                       "chunks the map keeps; the least recently used is generated again")
            ->check(CLI::Range(1, 1 << 24))
            ->capture_default_str();
        app.add_option("--max-markets", maxMarkets, "markets that market updates may create")
            ->check(CLI::Range(1, 1 << 20))
            ->capture_default_str();
        app.add_option("--max-request-bytes", maxRequestBytes,
                       "largest request taken from NATS, in bytes on the wire")
            ->check(CLI::Range(64, 64 << 20))
            ->capture_default_str();
        app.add_option("--max-request-id-bytes", maxRequestIdBytes,
                       "longest request_id answered (and echoed)")
            ->check(CLI::Range(1, 1 << 20))
            ->capture_default_str();
        app.add_option("--max-request-age-ms", maxRequestAgeMs,
                       "requests that waited longer are dropped unanswered")
            ->check(CLI::Range(1, 3600 * 1000))
            ->capture_default_str();
        app.add_option("--max-queued-per-client", maxQueuedPerClient,
                       "requests waiting per client; beyond, its oldest is dropped")
            ->check(CLI::Range(1, 1 << 24))
            ->capture_default_str();
        app.add_option("--max-queued-requests", maxQueuedRequests,
                       "requests waiting in all; beyond, new ones are dropped")
            ->check(CLI::Range(1, 1 << 24))
            ->capture_default_str();
    }
    std::string describe() const {
        return "max_cached_chunks " + std::to_string(maxCachedChunks) + ", max_markets " +
               std::to_string(maxMarkets) + ", max_request_bytes " +
               std::to_string(maxRequestBytes) + ", max_request_id_bytes " +
               std::to_string(maxRequestIdBytes) + ", max_request_age_ms " +
               std::to_string(maxRequestAgeMs) + ", max_queued_per_client " +
               std::to_string(maxQueuedPerClient) + ", max_queued_requests " +
               std::to_string(maxQueuedRequests);
    }
};

std::unique_ptr<tamberline::ModuleService> serve(const ServiceLimits& limits,
                                                 const std::string& endpointId,
                                                 std::unique_ptr<tamberline::HostedModule> module,
                                                 const json& config, const char* requestTopic,
                                                 const char* replyTopic,
                                                 const char* replySource = "") {
    module->initialize(config);
    return std::make_unique<tamberline::ModuleService>(
        quietEndpoint(endpointId, {}), std::move(module),
        tamberline::ModuleService::Options{requestTopic, replyTopic, replySource,
                                           limits.maxRequestIdBytes,
                                           std::chrono::milliseconds(limits.maxRequestAgeMs),
                                           limits.maxQueuedPerClient, limits.maxQueuedRequests});
}

}  // namespace

int main(int argc, char** argv) {
    WorldProgram program("world_server", "Serves the world map and the market over NATS");
    ServiceLimits limits;
    limits.addTo(program.app);
    bool noMarket = false;
    program.app.add_flag("--no-market", noMarket,
                         "serve the map only, sharing its requests with the other servers");
    return program.run(argc, argv, [&] {
        const sigset_t stopSignals = blockStopSignals();  // before any thread starts
        const auto bridgeFor = [&](const std::string& id, const char* requests,
                                   const char* replies) {
            tamberline::NatsBridgeOptions options =
                program.nats.bridgeOptions(id, {requests}, {replies});
            options.maxImportedBytes = limits.maxRequestBytes;
            // The bridge's import queues are kept short per client (its reply
            // subject), so a flood's excess is dropped there, at its own cost,
            // and what another client asks waits behind one turn of the flood,
            // not behind its backlog; the service queues per client after them.
            options.maxImportQueuedPerOrigin = 256;
            options.maxImportQueued = 8192;
            return options;
        };
        // The map is deterministic: every server on the prefix may answer any of
        // its requests, so they share them as one queue group.
        tamberline::NatsBridgeOptions mapOptions =
            bridgeFor("world-server-bridge", kMapRequestTopic, kMapResponseTopic);
        mapOptions.queueGroup = "world-map";
        json mapConfig = tamberline::GlobalMapModule::scenarioConfig();
        mapConfig["max_cached_chunks"] = limits.maxCachedChunks;
        auto map =
            serve(limits, "world-server",
                  tamberline::HostedModule::wrap(std::make_unique<tamberline::GlobalMapModule>()),
                  mapConfig, kMapRequestTopic, kMapResponseTopic);
        tamberline::NatsBridge mapBridge(mapOptions);

        // The market holds state: a second one would answer from a table of its
        // own and the two would diverge, so only one may serve a prefix.
        std::unique_ptr<tamberline::ModuleService> market;
        std::unique_ptr<tamberline::NatsBridge> marketBridge;
        if (!noMarket) {
            if (!mapBridge.claimRole("market", std::chrono::milliseconds(500))) {
                throw std::runtime_error("another market already serves prefix '" +
                                         program.nats.prefix +
                                         "'; a second one would diverge from it (start with "
                                         "--no-market to share the map's work)");
            }
            market =
                serve(limits, "world-server-market",
                      tamberline::HostedModule::wrap(std::make_unique<tamberline::EconomyModule>()),
                      json{{"max_markets", limits.maxMarkets}}, kMarketRequestTopic,
                      kMarketResponseTopic, "economy");
            marketBridge = std::make_unique<tamberline::NatsBridge>(
                bridgeFor("world-server-market-bridge", kMarketRequestTopic, kMarketResponseTopic));
        }
        program.out.line("world_server ready (prefix " + program.nats.prefix + "; " +
                         limits.describe() + (noMarket ? "; map only" : "") + ")");

        waitForStopSignal(stopSignals);
        json bridges = {{"map", nullptr}, {"market", nullptr}};
        json services = {{"map", nullptr}, {"market", nullptr}};
        map->stop();
        mapBridge.flush(std::chrono::seconds(2));
        bridges["map"] = mapBridge.getStats();
        services["map"] = map->getStats();
        if (market) {
            market->stop();
            marketBridge->flush(std::chrono::seconds(2));
            bridges["market"] = marketBridge->getStats();
            services["market"] = market->getStats();
        }
        program.out.line("world_server stopped " +
                         json{{"bridges", bridges}, {"services", services}}.dump());
        return 0;
    });
}
