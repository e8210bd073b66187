// Two router-made endpoints exchange one message each, through a wildcard route
// and an exact route, and the router's statistics are printed.
#include <chrono>
#include <exception>
#include <iostream>
#include <memory>
#include <thread>

#include <nlohmann/json.hpp>

#include "tamberline/IntraIO.h"
#include "tamberline/IntraIOManager.h"
#include "tamberline/ScenarioProgram.h"

namespace {

using tamberline::IntraIO;
using tamberline::IntraIOManager;
using tamberline::scenario::pause;
using tamberline::scenario::say;

// Takes at most one message from the endpoint, so a second one would stay queued. An empty queue
// is printed, not thrown, and the scenario goes on.
void reportReception(IntraIO& endpoint, const std::string& name) {
    if (endpoint.hasMessages() <= 0) {
        say("❌ " + name + " did not receive message");
        // The hint fits only the wildcard subscriber and is chosen by display name, so this text
        // must match the one runScenario passes.
        if (name == "Module A") {
            say("🔍 Debug: Pattern 'test:*' should match 'test:response'");
        }
        return;
    }
    const tamberline::Message message = endpoint.pullMessage();
    say("✅ " + name + " received: " + message.topic + " -> " + message.data.dump());
}

void runScenario() {
    IntraIOManager& router = IntraIOManager::getInstance();
    router.setLogLevel(spdlog::level::trace);

    std::shared_ptr<IntraIO> moduleA = router.createInstance("module-a");
    std::shared_ptr<IntraIO> moduleB = router.createInstance("module-b");

    // Both subscriptions share this default configuration and come before the first publish, so
    // both routes exist when a message is sent.
    const tamberline::SubscriptionConfig config;
    moduleA->subscribe("test:*", config);
    say("✅ Module A subscribed to 'test:*'");
    moduleB->subscribe("test:data", config);
    say("✅ Module B subscribed to 'test:data'");
    pause(100);

    moduleA->publish("test:data", {{"source", "module-a"}, {"value", 42}});
    say("📤 Module A published message to 'test:data'");
    pause(50);

    say("\n📊 Checking message reception:");
    // The pattern 'test:*' also covers 'test:data', so this count shows whether Module A got its
    // own message back.
    say("Module A has " + std::to_string(moduleA->hasMessages()) + " messages");
    say("Module B has " + std::to_string(moduleB->hasMessages()) + " messages");
    reportReception(*moduleB, "Module B");

    moduleB->publish("test:response", {{"response", "ok"}, {"source", "module-b"}});
    say("\n📤 Module B published message to 'test:response'");
    pause(50);

    say("Module A has " + std::to_string(moduleA->hasMessages()) + " messages");
    reportReception(*moduleA, "Module A");

    // On a const json, operator[] cannot add a missing key, so the three keys read below must be
    // present.
    const nlohmann::json stats = router.getRoutingStats();
    say("\n📊 Final routing statistics:");
    say("  Routed messages: " + stats["total_routed_messages"].dump());
    say("  Total routes: " + stats["total_routes"].dump());
    say("  Active instances: " + stats["active_instances"].dump());
    say("\n🎉 Test completed successfully!");
}

}  // namespace

int main() {
    return tamberline::scenario::runScenarioMain("🧪 Testing IntraIO routing system...",
                                                 runScenario);
}
