// The host on NATS: the bridges that claim the modules' roles, take their
// requests and send their replies, and their counters read as one.
#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "ModuleHostState.h"
#include "tamberline/ManifestNatsSettings.h"
#include "tamberline/NatsBridge.h"

namespace tamberline {
namespace {

using nlohmann::json;

// `into` plus `more`, member by member: counters add up, a flag holds when it
// holds in both.
void addCounters(json& into, const json& more) {
    for (const auto& item : more.items()) {
        json& mine = into[item.key()];
        if (item.value().is_object()) {
            addCounters(mine, item.value());
        } else if (item.value().is_number_unsigned() && mine.is_number_unsigned()) {
            mine = mine.get<uint64_t>() + item.value().get<uint64_t>();
        } else if (item.value().is_boolean() && mine.is_boolean()) {
            mine = mine.get<bool>() && item.value().get<bool>();
        } else if (mine.is_null()) {
            mine = item.value();
        }
    }
}

}  // namespace

void ModuleHost::State::join(const Manifest& manifest) {
    const auto optionsFor = [&](const std::string& id, std::vector<std::string> imports,
                                std::vector<std::string> exports) {
        NatsBridgeOptions nats;
        natsSettingsOf(manifest.nats).applyTo(nats);
        nats.importPatterns = std::move(imports);
        nats.exportPatterns = std::move(exports);
        nats.instanceId = id;
        nats.maxImportedBytes = static_cast<size_t>(manifest.maxRequestBytes);
        // As world_server: a flooding client's excess is dropped at the bridge,
        // at its own cost, and another client waits one turn of it at most.
        nats.maxImportQueuedPerOrigin = 256;
        nats.maxImportQueued = 8192;
        return nats;
    };
    // The requests of the modules of many instances come in on their group's
    // bridge only (on two bridges a request would be taken twice); every reply
    // leaves through the first bridge.
    std::map<std::string, std::vector<std::string>> groups;
    std::vector<std::string> imports = manifest.nats.importTopics;
    for (const ManifestModule& module : manifest.modules) {
        const auto found = std::find(imports.begin(), imports.end(), module.requestTopic);
        if (module.many && found != imports.end()) {
            imports.erase(found);
            groups[module.queueGroup].push_back(module.requestTopic);
        }
    }
    // Roles first, on a bridge that takes nothing yet: a module of one instance
    // must not answer a single request when another host already serves it.
    auto roles = std::make_unique<NatsBridge>(optionsFor("tamberline-host-roles", {}, {}));
    for (const ManifestModule& module : manifest.modules) {
        if (!module.many && !roles->claimRole(module.role, std::chrono::milliseconds(500))) {
            throw std::runtime_error(
                "another host already serves module '" + module.name + "' (role '" + module.role +
                "') on prefix '" + manifest.nats.prefix +
                "': a second one would diverge from it (declare \"instances\": \"many\" for "
                "a module whose answers depend on no state of its own)");
        }
    }
    std::lock_guard<std::mutex> lock(statsMutex);
    bridges.emplace_back("roles", std::move(roles));
    bridges.emplace_back("replies", std::make_unique<NatsBridge>(optionsFor(
                                        "tamberline-host-bridge", {}, manifest.nats.exportTopics)));
    // A reply above the server's payload limit would be dropped on the way, its
    // client waiting in vain: the services refuse it with an error instead.
    const int64_t payloadLimit = bridges.back().second->maxPayload();
    for (const auto& hosted : modules) {
        hosted->service->limitReplyBytes(payloadLimit > 0 ? static_cast<size_t>(payloadLimit) : 0);
    }
    bridges.emplace_back("requests", std::make_unique<NatsBridge>(optionsFor(
                                         "tamberline-host-requests", std::move(imports), {})));
    for (auto& [name, topics] : groups) {
        NatsBridgeOptions nats = optionsFor("tamberline-host-bridge-" + name, topics, {});
        nats.queueGroup = name;
        bridges.emplace_back(name, std::make_unique<NatsBridge>(nats));
    }
}

// Every bridge's counters added up, as one bridge's read, and each queue
// group's own under "groups".
json ModuleHost::State::bridgeStats() const {
    std::vector<std::pair<std::string, json>> each = finalBridgeStats;
    for (const auto& [name, bridge] : bridges) {
        each.emplace_back(name, bridge->getStats());
    }
    json stats;
    for (size_t i = 0; i < each.size(); ++i) {
        const auto& [name, counters] = each[i];
        if (name == "roles") {
            continue;
        }
        if (stats.is_null()) {
            stats = counters;
        } else {
            addCounters(stats, counters);
        }
        if (name != "replies" && name != "requests") {
            stats["groups"][name] = counters;
        }
    }
    return stats;
}

}  // namespace tamberline
