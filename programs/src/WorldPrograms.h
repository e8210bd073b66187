// What world_server and world_client share: the topics, the NATS options on the
// command line (NatsOptions.h), a bus endpoint that keeps its console quiet, the bridge's
// settings and the frame of main(). A request may carry a "request_id"; the server copies it into
// the reply, so that a client sharing the topics with others recognises its answers.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "NatsOptions.h"
#include "ProgramOutput.h"
#include "tamberline/IIO.h"
#include "tamberline/IOFactory.h"
#include "tamberline/IntraIO.h"
#include "tamberline/IntraIOManager.h"
#include "tamberline/NatsBridge.h"

namespace tamberline::programs {

constexpr const char* kMapRequestTopic = "globalmap:request";
constexpr const char* kMapResponseTopic = "globalmap:response";
constexpr const char* kMarketRequestTopic = "economy:request";
constexpr const char* kMarketResponseTopic = "economy:response";
constexpr const char* kRequestIdKey = "request_id";

// The NATS part of the command line, taken as every program takes it (see
// NatsOptions.h): the command line over the NATS tools' variables.
struct WorldNats {
    NatsOptions options;
    std::string prefix = "tamberline";

    void addTo(CLI::App& app) {
        app.add_option("--nats", options.servers,
                       std::string("NATS server URL(s), comma-separated (default: env NATS_URL, "
                                   "else ") +
                           kDefaultNatsUrl + ")");
        app.add_option("--prefix", prefix, "subject prefix shared by a game's programs")
            ->capture_default_str();
        options.addSecurityTo(app);
    }

    // Throws std::runtime_error when a password or token file cannot be read or
    // is empty, or a variable named for one is not set.
    NatsBridgeOptions bridgeOptions(const std::string& instanceId, std::vector<std::string> imports,
                                    std::vector<std::string> exports) const {
        NatsBridgeOptions bridge;
        tamberline::NatsSettings settings = options.resolved();
        settings.prefix = prefix;
        settings.applyTo(bridge);
        bridge.instanceId = instanceId;
        bridge.importPatterns = std::move(imports);
        bridge.exportPatterns = std::move(exports);
        return bridge;
    }
};

// The frame of a program's main(): results on the kept standard output (taken
// before anything creates a logger), a command line with the NATS options, and
// an error that ends the program with a line on standard error. Owns its parts;
// one per program, on the main thread.
struct WorldProgram {
    WorldProgram(const char* programName, const std::string& description)
        : app{description}, name(programName) {
        nats.addTo(app);
    }

    // Parses the command line, then runs `body` and returns its status. --help
    // and bad options return CLI11's status instead; when `body` throws,
    // "<name>: <what>" goes to standard error and the status is 1.
    template <typename Body>
    int run(int argc, char** argv, Body body) {
        CLI11_PARSE(app, argc, argv);
        try {
            return body();
        } catch (const std::exception& error) {
            std::fprintf(stderr, "%s: %s\n", name, error.what());
            return 1;
        }
    }

    ResultOutput out;
    CLI::App app;
    WorldNats nats;
    const char* name;
};

// An endpoint subscribed to `topics`; the bus's per-message console lines are
// switched off (warnings stay), since these programs handle a stream of requests.
inline std::unique_ptr<IIO> quietEndpoint(const std::string& instanceId,
                                          const std::vector<std::string>& topics) {
    IntraIOManager::getInstance().setLogLevel(spdlog::level::warn);
    std::unique_ptr<IIO> endpoint = IOFactory::create("intra", instanceId);
    if (auto* intra = dynamic_cast<IntraIO*>(endpoint.get())) {
        intra->setLogLevel(spdlog::level::warn);
    }
    for (const std::string& topic : topics) {
        endpoint->subscribe(topic);
    }
    return endpoint;
}

}  // namespace tamberline::programs
