// What world_server and world_client share: the topics, the NATS options on the
// command line, a bus endpoint that keeps its console quiet, and the bridge's
// settings. A request may carry a "request_id"; the server copies it into the
// reply, so that a client sharing the topics with others recognises its answers.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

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

struct NatsSettings {
    std::string url = "nats://127.0.0.1:4222";
    std::string prefix = "tamberline";

    void addTo(CLI::App& app) {
        app.add_option("--nats", url, "NATS server URL(s), comma-separated")->capture_default_str();
        app.add_option("--prefix", prefix, "subject prefix shared by a game's programs")
            ->capture_default_str();
    }

    NatsBridgeOptions bridgeOptions(const std::string& instanceId, std::vector<std::string> imports,
                                    std::vector<std::string> exports) const {
        NatsBridgeOptions options;
        options.servers = {url};
        options.subjectPrefix = prefix;
        options.instanceId = instanceId;
        options.importPatterns = std::move(imports);
        options.exportPatterns = std::move(exports);
        return options;
    }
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
