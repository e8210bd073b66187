// tamberline_client talks to any module a host or world_server serves over NATS.
// `request TOPIC [JSON]` sends one request (JSON on the command line, else on
// standard input) to a bus topic and prints the reply as one line of compact
// JSON; `listen PATTERN...` prints each message whose topic matches a pattern
// as it passes, one line of {"topic": ..., "data": ...} each, until SIGINT or
// SIGTERM (or --count messages). The NATS options and variables are the world
// programs' (WorldPrograms.h). Exit status: 0 done, 1 no reply in time or NATS
// refused, 2 bad input.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "WorldPrograms.h"
#include "tamberline/Logging.h"
#include "tamberline/TopicPattern.h"

namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace tamberline::programs;

constexpr int kBadInput = 2;
constexpr const char* kName = "tamberline_client";

std::atomic<bool> stopRequested{false};

extern "C" void requestStop(int) {
    stopRequested.store(true);
}

std::string randomTag() {
    std::random_device device;
    return std::to_string(device()) + "-" + std::to_string(device());
}

// The request as given, or standard input's whole text for none or "-".
// Throws std::invalid_argument for what is not a JSON object.
json readRequest(const std::string& given) {
    const std::string text = given.empty() || given == "-"
                                 ? std::string(std::istreambuf_iterator<char>(std::cin),
                                               std::istreambuf_iterator<char>())
                                 : given;
    json request;
    try {
        request = json::parse(text);
    } catch (const json::exception& error) {
        throw std::invalid_argument(std::string("the request is not JSON: ") + error.what());
    }
    if (!request.is_object()) {
        throw std::invalid_argument("the request must be a JSON object, not " +
                                    std::string(request.type_name()));
    }
    return request;
}

// A module's replies come on `<name>:response` for requests on `<name>:request`;
// any other topic's answer may come on any topic.
std::string replyPatternFor(const std::string& topic) {
    const std::string suffix = ":request";
    if (topic.size() > suffix.size() &&
        topic.compare(topic.size() - suffix.size(), suffix.size(), suffix) == 0) {
        return topic.substr(0, topic.size() - suffix.size()) + ":response";
    }
    return "*";
}

struct RequestMode {
    std::string topic;
    std::string json;
    std::string replyTopic;
    double timeoutSeconds = 5.0;
};

int runRequest(WorldProgram& program, const RequestMode& mode) {
    json request;
    try {
        request = readRequest(mode.json);
    } catch (const std::invalid_argument& error) {
        std::fprintf(stderr, "%s: %s\n", kName, error.what());
        return kBadInput;
    }
    if (!request.contains(kRequestIdKey)) {
        request[kRequestIdKey] = "client-" + randomTag();
    }
    const json id = request[kRequestIdKey];
    const std::string replies =
        mode.replyTopic.empty() ? replyPatternFor(mode.topic) : mode.replyTopic;
    auto endpoint = quietEndpoint("tamberline-client-" + randomTag(), {replies});
    // Answers come on this client's own reply subject only: one forged on a
    // shared reply topic never reaches it.
    tamberline::NatsBridgeOptions options =
        program.nats.bridgeOptions("tamberline-client-bridge", {}, {mode.topic});
    options.privateReplyPatterns = {replies};
    tamberline::NatsBridge bridge(options);

    // Sent once: a request may change the module's state, so it is never repeated.
    endpoint->publish(mode.topic, request);
    const auto deadline =
        Clock::now() + std::chrono::milliseconds(static_cast<int64_t>(mode.timeoutSeconds * 1000));
    while (Clock::now() < deadline) {
        endpoint->waitForMessages(std::chrono::milliseconds(50));
        while (endpoint->hasMessages() > 0) {
            const tamberline::Message message = endpoint->pullMessage();
            // The request itself passes here when the reply pattern takes its topic.
            if (message.topic != mode.topic && message.data.is_object() &&
                message.data.value(kRequestIdKey, json()) == id) {
                program.out.line(message.data.dump());
                return 0;
            }
        }
    }
    std::fprintf(stderr,
                 "%s: no reply on '%s' to the request on '%s' within %.1f s (does a host serve "
                 "it with prefix '%s'?)\n",
                 kName, replies.c_str(), mode.topic.c_str(), mode.timeoutSeconds,
                 program.nats.prefix.c_str());
    return 1;
}

struct ListenMode {
    std::vector<std::string> patterns;
    uint64_t count = 0;
};

int runListen(WorldProgram& program, const ListenMode& mode) {
    struct sigaction action {};
    action.sa_handler = requestStop;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    auto endpoint = quietEndpoint("tamberline-client-" + randomTag(), mode.patterns);
    tamberline::NatsBridgeOptions options =
        program.nats.bridgeOptions("tamberline-client-listener", mode.patterns, {});
    // The answers other askers get privately pass too, as a recorder sees them.
    options.observePrivateReplies = true;
    tamberline::NatsBridge bridge(options);
    std::fprintf(stderr, "%s: listening on %zu pattern(s) with prefix '%s'\n", kName,
                 mode.patterns.size(), program.nats.prefix.c_str());
    uint64_t printed = 0;
    while (!stopRequested.load() && (mode.count == 0 || printed < mode.count)) {
        endpoint->waitForMessages(std::chrono::milliseconds(100));
        while (endpoint->hasMessages() > 0 && (mode.count == 0 || printed < mode.count)) {
            const tamberline::Message message = endpoint->pullMessage();
            program.out.line(json{{"topic", message.topic}, {"data", message.data}}.dump());
            ++printed;
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    WorldProgram program(kName,
                         "Sends a request to any module over NATS and prints the reply, "
                         "or prints what passes on topics");
    program.app.require_subcommand(1);
    program.app.fallthrough();

    RequestMode request;
    CLI::App* requestCommand = program.app.add_subcommand(
        "request", "send one request to TOPIC and print the reply as one line of JSON");
    requestCommand->add_option("TOPIC", request.topic, "the bus topic the module takes requests on")
        ->required();
    requestCommand->add_option("JSON", request.json,
                               "the request, a JSON object (none or '-': standard input)");
    requestCommand->add_option(
        "--reply-topic", request.replyTopic,
        "the pattern of the topic the reply comes on (default: <name>:response for "
        "<name>:request, else any)");
    requestCommand->add_option("--timeout", request.timeoutSeconds, "seconds to wait for the reply")
        ->check(CLI::Range(0.1, 600.0))
        ->capture_default_str();

    ListenMode listen;
    CLI::App* listenCommand = program.app.add_subcommand(
        "listen", "print each message on a topic matching a PATTERN as it passes");
    listenCommand
        ->add_option("PATTERN", listen.patterns,
                     "bus topic patterns ('*' stands for any characters)")
        ->required();
    listenCommand->add_option("--count", listen.count,
                              "stop after this many messages (0: until SIGINT or SIGTERM)");

    return program.run(argc, argv, [&] {
        // Only the results and what goes wrong: the bus's own lines would bury them.
        tamberline::LogSettings quiet;
        quiet.consoleLevel = spdlog::level::warn;
        quiet.fileLevel = spdlog::level::off;
        tamberline::setLogSettings(quiet);
        std::vector<std::string> topics = listen.patterns;
        if (requestCommand->parsed()) {
            topics = {request.topic};
            if (!request.replyTopic.empty()) {
                topics.push_back(request.replyTopic);
            }
        }
        for (const std::string& topic : topics) {
            try {
                tamberline::TopicPattern pattern(topic);
            } catch (const std::exception& error) {
                std::fprintf(stderr, "%s: the bus refuses the topic '%s': %s\n", kName,
                             topic.c_str(), error.what());
                return kBadInput;
            }
        }
        return requestCommand->parsed() ? runRequest(program, request) : runListen(program, listen);
    });
}
