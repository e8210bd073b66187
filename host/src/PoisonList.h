// The requests during which the game died (the journal's poisoned ones): a host
// refuses each one sent again, before its module sees it, with the reply the
// first got, so that one request cannot crash the game in a loop. Two requests
// are the same when Journal::poisonKey says so (module, topic, content; their
// request_id and reply_to aside). Internal to the host; thread-safe.
#pragma once

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tamberline/Journal.h"

namespace tamberline::details {

// What a refused request is told, after the service's "request refused: ".
constexpr const char* kStoppedTheModuleReason = "it stopped the module";

class PoisonList {
  public:
    void add(const JournalRequest& request) {
        const std::string key = Journal::poisonKey(request.module, request.topic, request.request);
        std::lock_guard<std::mutex> lock(mutex);
        keys.insert(key);
        empty.store(false, std::memory_order_release);
    }
    void add(const std::vector<JournalRequest>& requests) {
        for (const JournalRequest& request : requests) {
            add(request);
        }
    }
    bool refuses(const std::string& module, const std::string& topic,
                 const nlohmann::json& request) const {
        if (empty.load(std::memory_order_acquire)) {
            return false;  // the usual case, without the key's cost
        }
        const std::string key = Journal::poisonKey(module, topic, request);
        std::lock_guard<std::mutex> lock(mutex);
        return keys.count(key) != 0;
    }

  private:
    mutable std::mutex mutex;
    std::set<std::string> keys;  // guarded by mutex
    std::atomic<bool> empty{true};
};

}  // namespace tamberline::details
