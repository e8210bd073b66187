// world_client asks a world_server over its own bus and bridge for the world
// information, tile (32, 32) and the market prices, prints each reply as one line
// of compact JSON and exits 0; without a reply in time it says so and exits 1.
#include <chrono>
#include <cstdio>
#include <exception>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "WorldPrograms.h"

namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace tamberline::programs;

struct Question {
    const char* requestTopic;
    json request;
};

// The first reply carrying `id`. The request is sent again every second, since
// a server that has just started may not have subscribed yet; replies to other
// clients and late duplicates are skipped.
std::optional<json> ask(tamberline::IIO& endpoint, const Question& question, const std::string& id,
                        std::chrono::milliseconds timeout) {
    json request = question.request;
    request[kRequestIdKey] = id;
    const auto deadline = Clock::now() + timeout;
    auto resendAt = Clock::now();
    while (Clock::now() < deadline) {
        if (Clock::now() >= resendAt) {
            endpoint.publish(question.requestTopic, request);
            resendAt = Clock::now() + std::chrono::seconds(1);
        }
        while (endpoint.hasMessages() > 0) {
            json reply = endpoint.pullMessage().data;
            if (reply.is_object() && reply.value(kRequestIdKey, json()) == id) {
                return reply;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return std::nullopt;
}

std::string clientTag() {
    std::random_device device;
    return std::to_string(device()) + "-" + std::to_string(device());
}

}  // namespace

int main(int argc, char** argv) {
    WorldProgram program("world_client",
                         "Asks a world_server for the world, a tile and the market prices");
    double timeoutSeconds = 5.0;
    program.app.add_option("--timeout", timeoutSeconds, "seconds to wait for each reply")
        ->check(CLI::Range(0.1, 600.0))
        ->capture_default_str();
    return program.run(argc, argv, [&] {
        const auto timeout = std::chrono::milliseconds(static_cast<int64_t>(timeoutSeconds * 1000));
        auto endpoint = quietEndpoint("world-client", {kMapResponseTopic, kMarketResponseTopic});
        // Answers come on this client's own reply subject only: one forged on
        // the shared reply topics never reaches it.
        tamberline::NatsBridgeOptions bridgeOptions = program.nats.bridgeOptions(
            "world-client-bridge", {}, {kMapRequestTopic, kMarketRequestTopic});
        bridgeOptions.privateReplyPatterns = {kMapResponseTopic, kMarketResponseTopic};
        tamberline::NatsBridge bridge(bridgeOptions);

        const Question questions[] = {
            {kMapRequestTopic, {{"type", "get_world_info"}}},
            {kMapRequestTopic, {{"type", "get_tile"}, {"tile_x", 32}, {"tile_y", 32}}},
            {kMarketRequestTopic, {{"type", "get_prices"}}},
        };
        const std::string tag = clientTag();
        int asked = 0;
        for (const Question& question : questions) {
            const std::string id = tag + "-" + std::to_string(++asked);
            const std::optional<json> reply = ask(*endpoint, question, id, timeout);
            if (!reply) {
                std::fprintf(stderr,
                             "world_client: no reply to %s %s within %.1f s (is world_server "
                             "running with prefix '%s'?)\n",
                             question.requestTopic, question.request.dump().c_str(), timeoutSeconds,
                             program.nats.prefix.c_str());
                return 1;
            }
            program.out.line(reply->dump());
        }
        return 0;
    });
}
