// What the host's tests share: quiet endpoints, a client that asks a service and
// reads its replies, two small modules (one of each revision) and a bounded wait.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "TestSupport.h"
#include "tamberline/IOFactory.h"
#include "tamberline/IntraIO.h"
#include "tamberline/IntraIOManager.h"
#include "tamberline/Logging.h"
#include "tamberline/market/IModule.h"
#include "tamberline/terrain/IModule.h"

namespace hosttest {

using nlohmann::json;

inline std::shared_ptr<tamberline::IIO> endpoint(const std::string& stem) {
    static const bool quiet = [] {
        tamberline::LogSettings settings;
        settings.consoleLevel = spdlog::level::warn;
        settings.fileLevel = spdlog::level::off;
        tamberline::setLogSettings(settings);
        tamberline::IntraIOManager::getInstance().setLogLevel(spdlog::level::warn);
        return true;
    }();
    (void)quiet;
    std::shared_ptr<tamberline::IIO> io =
        tamberline::IOFactory::create("intra", tamberline::testing::uniqueId(stem));
    if (auto* intra = dynamic_cast<tamberline::IntraIO*>(io.get())) {
        intra->setLogLevel(spdlog::level::warn);
    }
    return io;
}

// Asks on `requestTopic`, reads what comes back on `replyTopic`.
class Client {
  public:
    Client(std::string requestTopic, const std::string& replyTopic)
        : requests(std::move(requestTopic)), io(endpoint("client")) {
        io->subscribe(replyTopic);
    }
    void send(const json& request) { io->publish(requests, request); }
    // The next reply, or nullopt when none came within `timeout`.
    std::optional<json> next(std::chrono::milliseconds timeout) {
        if (io->waitForMessages(timeout) <= 0 && io->hasMessages() <= 0) {
            return std::nullopt;
        }
        return io->pullMessage().data;
    }

  private:
    std::string requests;
    std::shared_ptr<tamberline::IIO> io;
};

// Counts the requests it answered; the count is its state.
class Counter : public tamberline::state_revision::IModule {
  public:
    explicit Counter(std::string version) : version(std::move(version)) {}
    void initialize(const json&) override {}
    void shutdown() override {}
    json process(const json& request) override {
        if (!request.is_object()) {
            throw std::invalid_argument("not an object");
        }
        if (request.value("type", "") == "fail") {
            throw std::runtime_error("asked to fail");
        }
        if (request.value("type", "") == "sleep") {  // holds up the requests behind
            std::this_thread::sleep_for(std::chrono::milliseconds(request.value("ms", 0)));
        }
        return {{"version", version}, {"count", ++count}};
    }
    json getState() override { return {{"count", count}}; }
    void setState(const json& state) override { count = state.at("count").get<int>(); }
    std::string getName() const override { return "counter"; }

  private:
    std::string version;
    int count = 0;
};

// A module of the metadata revision without state.
class Ledger : public tamberline::metadata_revision::IModule {
  public:
    void initialize(const json&) override {}
    json process(const json& request) override {
        if (request.value("type", "") == "fail") {
            throw std::runtime_error("ledger closed");
        }
        return {{"entries", 0}};
    }
    json getMetadata() const override { return json::object(); }
    void shutdown() override {}
    std::string getName() const override { return "ledger"; }
};

using tamberline::testing::waitUntil;

}  // namespace hosttest
