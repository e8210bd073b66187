// A bus participant for the bridge's tests, benchmark and peer program: it
// registers with the router under its own id, queues what the router delivers,
// and lets its owner wait for the next message instead of polling. Publishing
// goes straight to the router under the same id. Thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tamberline/IIO.h"
#include "tamberline/IntraIOManager.h"

namespace tamberline::testing {

class BusInbox : public IIntraIODelivery {
  public:
    // Registers a new inbox with the router, with one route per pattern.
    // Messages on `countedTopic` (when not empty) are only counted, except one
    // whose value is {"end": true}, which is queued: a flood then costs the
    // receiver no wake-up per message.
    static std::shared_ptr<BusInbox> join(const std::string& id,
                                          const std::vector<std::string>& patterns,
                                          const std::string& countedTopic = "") {
        auto inbox = std::make_shared<BusInbox>(id, countedTopic);
        IntraIOManager& router = IntraIOManager::getInstance();
        router.registerInstance(id, inbox);
        for (const std::string& pattern : patterns) {
            router.registerSubscription(id, pattern, false);
        }
        return inbox;
    }

    BusInbox(std::string instanceId, std::string counted)
        : id(std::move(instanceId)), countedTopic(std::move(counted)) {}

    void leave() { IntraIOManager::getInstance().removeInstance(id); }

    // The messages counted on `countedTopic` since the last call.
    uint64_t takeCount() { return counted.exchange(0); }

    void deliverMessage(const std::string& topic, const nlohmann::json& data, bool) override {
        if (!countedTopic.empty() && topic == countedTopic &&
            !(data.is_object() && data.value("end", false))) {
            counted.fetch_add(1);
            return;
        }
        std::lock_guard<std::mutex> lock(mutex);
        messages.push_back(Message{topic, data, 0});
        arrived.notify_all();
    }
    const std::string& getInstanceId() const override { return id; }

    void publish(const std::string& topic, const nlohmann::json& data) {
        IntraIOManager::getInstance().routeMessage(id, topic, data);
    }

    // The next message, or nullopt after `timeout`.
    std::optional<Message> next(std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(mutex);
        if (!arrived.wait_for(lock, timeout, [&] { return !messages.empty(); })) {
            return std::nullopt;
        }
        Message message = std::move(messages.front());
        messages.pop_front();
        return message;
    }

  private:
    const std::string id;
    const std::string countedTopic;
    std::atomic<uint64_t> counted{0};
    std::mutex mutex;
    std::condition_variable arrived;
    std::deque<Message> messages;  // guarded by mutex
};

}  // namespace tamberline::testing
