// What the tests of tamberline_host over NATS share: the example world's
// manifest with this build's plugins, a client on this process's bus bridged to
// a host's prefix, and a host whose output is read all along.
#pragma once

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "BusInbox.h"
#include "NatsServerProcess.h"
#include "NatsWireClient.h"
#include "TestSupport.h"
#include "tamberline/IntraIOManager.h"
#include "tamberline/NatsBridge.h"

namespace hosttest {

using namespace std::chrono_literals;

// examples/world.json, its plugins those of this build.
inline nlohmann::json boundedWorldManifest() {
    std::ifstream in(std::string(HOST_SOURCE_DIR) + "/examples/world.json");
    nlohmann::json manifest = nlohmann::json::parse(in);
    for (nlohmann::json& module : manifest["modules"]) {
        const std::string name = module["name"];
        module["plugin"] = name == "globalmap" ? HOST_GLOBALMAP_PLUGIN : HOST_ECONOMY_PLUGIN;
    }
    return manifest;
}

// The same with the map alone: a host that serves beside one with the market.
inline nlohmann::json mapOnlyManifest() {
    nlohmann::json manifest = boundedWorldManifest();
    manifest["modules"].erase(1);
    return manifest;
}

// The largest resident size a process had, from /proc, in bytes.
inline uint64_t peakResidentBytes(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) {
            return std::stoull(line.substr(6)) * 1024;
        }
    }
    return 0;
}

// The reply to `request` that carries its id, or nullopt after a minute. It is
// sent again when the server says nobody listened (the host may still be
// subscribing, or its interest crossing the routes), so that it is served
// once; with `resend`, also each time that long passed without the answer (a
// flood may have made the server drop it).
inline std::optional<tamberline::testing::NatsWireClient::Reply> askUntilAnswered(
    tamberline::testing::NatsWireClient& client, const std::string& topic,
    const nlohmann::json& request, std::chrono::milliseconds resend = 0ms) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    client.send(topic, request);
    while (std::chrono::steady_clock::now() < deadline) {
        auto reply = client.next(resend > 0ms ? resend : 1000ms);
        if (!reply && resend > 0ms) {
            client.send(topic, request);
        } else if (reply && reply->noResponders) {
            std::this_thread::sleep_for(50ms);
            client.send(topic, request);
        } else if (reply && reply->data.is_object() &&
                   reply->data.value("request_id", nlohmann::json()) == request["request_id"]) {
            return reply;
        }
    }
    return std::nullopt;
}

// A client on the bus of this test process, bridged to the host's prefix.
struct Asker {
    Asker(const std::string& url, const std::string& prefix, const std::string& name,
          bool privateReplies = false,
          std::vector<std::string> modules = {"globalmap", "economy"}) {
        tamberline::IntraIOManager::getInstance().setLogLevel(spdlog::level::warn);
        tamberline::NatsBridgeOptions options;
        options.servers = {url};
        options.subjectPrefix = prefix;
        options.instanceId = tamberline::testing::uniqueId(name + "-bridge");
        for (const std::string& module : modules) {
            options.exportPatterns.push_back(module + ":request");
            options.importPatterns.push_back(module + ":response");
        }
        if (privateReplies) {
            options.privateReplyPatterns = options.importPatterns;
        }
        bridge = std::make_unique<tamberline::NatsBridge>(options);
        inbox = tamberline::testing::BusInbox::join(tamberline::testing::uniqueId(name),
                                                    options.importPatterns);
    }
    ~Asker() { inbox->leave(); }
    // Asks until answered: the host may still be connecting.
    std::optional<nlohmann::json> askUntilAnswered(const std::string& topic,
                                                   nlohmann::json request) {
        for (int attempt = 0; attempt < 100; ++attempt) {
            inbox->publish(topic, request);
            if (auto reply = inbox->next(200ms)) {
                return reply->data;
            }
        }
        return std::nullopt;
    }

    std::unique_ptr<tamberline::NatsBridge> bridge;
    std::shared_ptr<tamberline::testing::BusInbox> inbox;
};

// A host whose standard error is read among its lines all along, so that its
// log never fills the pipe.
class LoggedHost {
  public:
    LoggedHost(const std::vector<std::string>& args, const std::string& directory,
               const std::string& program = HOST_PROGRAM) {
        std::vector<std::string> shell = {"-c", "exec \"$@\" 2>&1", "sh", program};
        shell.insert(shell.end(), args.begin(), args.end());
        process = std::make_unique<tamberline::testing::ChildProcess>("/bin/sh", shell, directory);
        reader = std::thread([this] {
            while (auto line = process->readLine(120s)) {
                std::lock_guard<std::mutex> lock(mutex);
                lines.push_back(*line);
                changed.notify_all();
            }
            std::lock_guard<std::mutex> lock(mutex);
            ended = true;
            changed.notify_all();
        });
    }
    ~LoggedHost() {
        if (reader.joinable()) {
            process->stop(SIGKILL);
            reader.join();
        }
    }
    // Whether `times` lines holding `text` came within `timeout`; false as soon
    // as the output ends without them.
    bool waitFor(const std::string& text, std::chrono::milliseconds timeout, size_t times = 1) {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait_for(lock, timeout, [&] { return ended || said(text) >= times; });
        return said(text) >= times;
    }
    pid_t pid() const { return process->pid(); }
    // Waits for the end of the process: its status, or -1 after `timeout`.
    int wait(std::chrono::milliseconds timeout) {
        const int status = process->wait(timeout);
        if (status != -1 && reader.joinable()) {
            reader.join();
        }
        return status;
    }
    // Everything it wrote so far, one line after the other.
    std::string output() {
        std::lock_guard<std::mutex> lock(mutex);
        std::string all;
        for (const std::string& line : lines) {
            all += line + "\n";
        }
        return all;
    }
    // Stops the host with SIGTERM: its stop line's statistics.
    nlohmann::json stop() {
        EXPECT_EQ(process->stop(SIGTERM), 0);
        reader.join();
        const std::string head = "tamberline_host stopped ";
        for (const std::string& line : lines) {
            if (line.rfind(head, 0) == 0) {
                return nlohmann::json::parse(line.substr(head.size()));
            }
        }
        ADD_FAILURE() << "no stop line";
        return nlohmann::json::object();
    }

  private:
    size_t said(const std::string& text) const {
        return static_cast<size_t>(std::count_if(
            lines.begin(), lines.end(),
            [&](const std::string& line) { return line.find(text) != std::string::npos; }));
    }

    std::unique_ptr<tamberline::testing::ChildProcess> process;
    std::thread reader;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> lines;
    bool ended = false;
};

}  // namespace hosttest
