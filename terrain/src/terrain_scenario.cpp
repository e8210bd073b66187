// Drives the world map module over the in-process bus: a client endpoint asks
// for a chunk, the world information and one tile, and prints what comes back.

#include <chrono>
#include <exception>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "tamberline/GlobalMapModule.h"
#include "tamberline/IIO.h"
#include "tamberline/IOFactory.h"
#include "tamberline/IntraIOManager.h"
#include "tamberline/ScenarioProgram.h"

namespace {

using tamberline::scenario::pause;
using tamberline::scenario::say;
using json = nlohmann::json;
using tamberline::GlobalMapModule;
using tamberline::IIO;

// The client publishes on this topic and listens on the next one; the map endpoint does the
// reverse.
constexpr const char* kRequestTopic = "globalmap:request";
constexpr const char* kResponseTopic = "globalmap:response";

// Moves a member out of an object (null when there is none), so a chunk's 4096
// tiles are forwarded without a copy.
json takeMember(json& object, const char* key) {
    if (!object.is_object()) {
        return nullptr;
    }
    const auto it = object.find(key);
    // The result is built by moving from the member, so the key stays behind in the object with a
    // null value.
    return it == object.end() ? json(nullptr) : std::move(*it);
}

// A member of an object, or null when there is none; never reads out of bounds.
json memberOrNull(const json& object, const char* key) {
    if (!object.is_object()) {
        return nullptr;
    }
    const auto it = object.find(key);
    return it == object.end() ? json(nullptr) : *it;
}

// Counts tiles by feature name and prints the totals in alphabetical order, because the map is
// sorted. A chunk without "tiles" prints just the heading.
void printFeatureCounts(const json& chunk) {
    std::map<std::string, int> counts;
    if (chunk.is_object() && chunk.contains("tiles")) {
        for (const json& row : chunk["tiles"]) {
            for (const json& tile : row) {
                // A name seen for the first time starts at zero. A tile without the member is
                // counted under "empty".
                ++counts[tile.value("feature", std::string("empty"))];
            }
        }
    }
    say("   🎯 Features found:");
    for (const auto& [feature, count] : counts) {
        say("      " + feature + ": " + std::to_string(count) + " tiles");
    }
}

// Plays both sides on one thread: the client publishes, the map endpoint pulls the request and
// publishes the module's reply, then the client pulls that. Both subscriptions must exist before
// this is called.
void chunkExchange(IIO& client, IIO& mapIO, GlobalMapModule& module) {
    say("\n📤 CLIENT: Requesting chunk (0,0)...");
    client.publish(kRequestTopic, {{"type", "get_chunk"}, {"chunk_x", 0}, {"chunk_y", 0}});
    pause(50);

    say("🗺️ GLOBALMAP: Processing request...");
    if (mapIO.hasMessages() > 0) {
        const tamberline::Message request = mapIO.pullMessage();
        say("   Received: " + request.topic + " -> " + request.data.dump());
        json reply = module.process(request.data);
        // Only two members are forwarded. A reply such as {"error": ...} would therefore arrive
        // with "chunk" and "status" both null, and the client would print "Chunk (null, null)"
        // with no counts.
        json forwarded(json::value_t::object);
        forwarded["chunk"] = takeMember(reply, "chunk");
        forwarded["status"] = takeMember(reply, "status");
        mapIO.publish(kResponseTopic, forwarded);
        say("   ✅ GlobalMap response sent");
    }
    pause(50);

    say("🎮 CLIENT: Checking for response...");
    if (client.hasMessages() <= 0) {
        say("   ❌ No response received");
        return;
    }
    const tamberline::Message response = client.pullMessage();
    say("   ✅ Received: " + response.topic);
    if (response.data.is_object() && response.data.contains("chunk")) {
        const json& chunk = response.data["chunk"];
        say("   📊 Chunk (" + memberOrNull(chunk, "chunk_x").dump() + ", " +
            memberOrNull(chunk, "chunk_y").dump() + ") received");
        printFeatureCounts(chunk);
    }
}

// The member `key` of the reply waiting at `client`, when one waits and has it.
std::optional<json> replyMember(IIO& client, const char* key) {
    if (client.hasMessages() <= 0) {
        return std::nullopt;
    }
    json data = client.pullMessage().data;
    if (!data.is_object() || !data.contains(key)) {
        return std::nullopt;
    }
    return std::move(data[key]);
}

// The whole number `key` of `object` as text, 0 when it has none.
std::string integerText(const json& object, const char* key) {
    return std::to_string(GlobalMapModule::readInteger(object, key, 0));
}

void worldInfoExchange(IIO& client, IIO& mapIO, GlobalMapModule& module) {
    say("\n📤 CLIENT: Requesting world info...");
    client.publish(kRequestTopic, {{"type", "get_world_info"}});
    pause(50);

    if (mapIO.hasMessages() > 0) {
        mapIO.publish(kResponseTopic, module.process(mapIO.pullMessage().data));
        say("   ✅ World info response sent");
    }
    pause(50);

    const std::optional<json> info = replyMember(client, "world_info");
    if (!info) {
        return;
    }
    const auto number = [&](const char* key) { return integerText(*info, key); };
    say("   🌍 World Info:");
    say("      Seed: " + number("world_seed"));
    say("      Size: " + number("world_size") + "x" + number("world_size"));
    say("      Chunks loaded: " + number("chunks_loaded"));
    say("      Chunk size: " + number("chunk_size") + "x" + number("chunk_size"));
}

void tileExchange(IIO& client, IIO& mapIO, GlobalMapModule& module) {
    say("\n📤 CLIENT: Requesting specific tile (32,32)...");
    client.publish(kRequestTopic, {{"type", "get_tile"}, {"tile_x", 32}, {"tile_y", 32}});
    pause(50);

    if (mapIO.hasMessages() > 0) {
        mapIO.publish(kResponseTopic, module.process(mapIO.pullMessage().data));
    }
    pause(50);

    const std::optional<json> reply = replyMember(client, "tile");
    if (!reply) {
        return;
    }
    const json& tile = *reply;
    const auto number = [&](const char* key) { return integerText(tile, key); };
    say("   🎯 Tile Info:");
    say("      Position: (" + number("x") + ", " + number("y") + ")");
    say("      Feature: " + tile.value("feature", std::string("unknown")));
    say("      Resources: " + number("resource_amount"));
    // The console's default floating format: at most six significant digits.
    std::cout << "      Strategic Value: " << tile.value("strategic_value", 0.0) << std::endl;
}

// Numbers are printed through dump(), so a statistic that is absent shows up as "null" instead of
// raising an error.
void printRoutingStats() {
    const json stats = tamberline::IntraIOManager::getInstance().getRoutingStats();
    say("\n📊 IntraIO Manager Statistics:");
    say("  Total routed messages: " + memberOrNull(stats, "total_routed_messages").dump());
    say("  Active instances: " + memberOrNull(stats, "active_instances").dump());
}

// Objects are destroyed in reverse order of creation when this returns or throws:
// the module (without shutdown), then the map endpoint, then the client endpoint.
void runScenario() {
    std::unique_ptr<IIO> client = tamberline::IOFactory::create("intra", "client-ui");
    std::unique_ptr<IIO> mapIO = tamberline::IOFactory::create("intra", "globalmap-module");
    say("✅ Created IO instances for client and globalmap");

    GlobalMapModule module;
    module.initialize(GlobalMapModule::scenarioConfig());
    say("✅ GlobalMap module initialized with custom config");

    // Both subscriptions come before the first publish, so each topic has its listener when the
    // exchanges start.
    client->subscribe(kResponseTopic, tamberline::SubscriptionConfig{});
    mapIO->subscribe(kRequestTopic, tamberline::SubscriptionConfig{});
    say("✅ Set up subscriptions");
    pause(100);

    // The order shows in the output: the chunk request loads chunk (0, 0), so the world
    // information that follows can report it among the loaded chunks.
    chunkExchange(*client, *mapIO, module);
    worldInfoExchange(*client, *mapIO, module);
    tileExchange(*client, *mapIO, module);

    printRoutingStats();
    say("\n🎉 GlobalMap integration test completed!");
}

}  // namespace

int main() {
    return tamberline::scenario::runScenarioMain("🧪 Testing GlobalMap Integration via IntraIO",
                                                 runScenario);
}
