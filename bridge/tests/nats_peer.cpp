// The other process of the bridge's tests and benchmark. Through a bridge it
// imports the given patterns and answers each imported message on "echo:" + its
// topic with the same value (exported for topics with up to one line break); messages on "flood"
// are only counted until one with
// {"end": true} arrives, which is answered on "echo:flood-count" with the count
// and the bridge's statistics. With --raw it also answers raw NATS messages
// (<prefix>_raw.ping -> <prefix>_raw.pong, <prefix>_raw.flood counted until
// <prefix>_raw.end, answered on <prefix>_raw.count). Prints "ready" once
// subscribed; runs until SIGTERM or SIGINT. --max-pending bounds the NATS
// client's queue, --max-import-queued the bridge's import queues (both bounds).
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include <nats/nats.h>

#include "BusInbox.h"
#include "ProgramOutput.h"
#include "tamberline/IntraIOManager.h"
#include "tamberline/NatsBridge.h"

namespace {

std::atomic<bool> stopRequested{false};

void requestStop(int) {
    stopRequested = true;
}

struct RawEcho {
    natsConnection* connection = nullptr;
    std::string prefix;
    std::atomic<uint64_t> flooded{0};
};

void onRaw(natsConnection* nc, natsSubscription*, natsMsg* msg, void* closure) {
    auto* raw = static_cast<RawEcho*>(closure);
    const std::string subject = natsMsg_GetSubject(msg);
    if (subject == raw->prefix + "_raw.ping") {
        natsConnection_Publish(nc, (raw->prefix + "_raw.pong").c_str(), natsMsg_GetData(msg),
                               natsMsg_GetDataLength(msg));
        natsConnection_FlushTimeout(nc, 1000);  // no wait for the client's flusher
    } else if (subject == raw->prefix + "_raw.flood") {
        raw->flooded.fetch_add(1);
    } else if (subject == raw->prefix + "_raw.end") {
        const std::string count = std::to_string(raw->flooded.exchange(0));
        natsConnection_PublishString(nc, (raw->prefix + "_raw.count").c_str(), count.c_str());
    }
    natsMsg_Destroy(msg);
}

void serveRaw(RawEcho& raw, const std::string& url) {
    natsConnection_ConnectTo(&raw.connection, url.c_str());
    natsSubscription* subscription = nullptr;
    natsConnection_Subscribe(&subscription, raw.connection, (raw.prefix + "_raw.*").c_str(), onRaw,
                             &raw);
    natsSubscription_SetPendingLimits(subscription, -1, -1);
    natsConnection_Flush(raw.connection);
}

}  // namespace

int main(int argc, char** argv) {
    tamberline::programs::ResultOutput out;
    tamberline::NatsBridgeOptions options;
    options.servers.clear();
    options.exportPatterns = {"echo:*", "echo:*\n*"};
    bool raw = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const std::string value = i + 1 < argc ? argv[i + 1] : "";
        if (arg == "--nats") {
            options.servers.push_back(value);
        } else if (arg == "--prefix") {
            options.subjectPrefix = value;
        } else if (arg == "--import") {
            options.importPatterns.push_back(value);
        } else if (arg == "--export") {
            options.exportPatterns.push_back(value);
        } else if (arg == "--max-pending") {
            options.maxPendingMessages = std::stoi(value);
        } else if (arg == "--max-import-queued") {
            options.maxImportQueued = options.maxImportQueuedPerOrigin = std::stoul(value);
        } else if (arg == "--raw") {
            raw = true;
            continue;
        }
        ++i;
    }
    signal(SIGTERM, requestStop);
    signal(SIGINT, requestStop);
    tamberline::IntraIOManager::getInstance().setLogLevel(spdlog::level::warn);

    options.instanceId = "peer-bridge";
    tamberline::NatsBridge bridge(options);
    auto inbox = tamberline::testing::BusInbox::join("peer", options.importPatterns, "flood");
    RawEcho rawEcho;
    rawEcho.prefix = options.subjectPrefix;
    if (raw) {
        serveRaw(rawEcho, options.servers.front());
    }
    out.line("ready");

    while (!stopRequested) {
        auto message = inbox->next(std::chrono::milliseconds(50));
        if (!message) {
            continue;
        }
        if (message->topic != "flood") {
            inbox->publish("echo:" + message->topic, message->data);
        } else {
            inbox->publish("echo:flood-count",
                           {{"count", inbox->takeCount() + 1}, {"stats", bridge.getStats()}});
        }
    }
    inbox->leave();
    if (rawEcho.connection != nullptr) {
        natsConnection_Destroy(rawEcho.connection);
    }
    return 0;
}
