// A ModuleService's watch over the calls into its module: the watchdog that
// answers a request past its deadline and the requests behind it, and the
// module's retirement within the call deadline.
#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <string>

#include "ModuleServiceState.h"
#include "PluginCall.h"

namespace tamberline {

namespace {

using nlohmann::json;

}  // namespace

// The serving thread enters a call; the watchdog notices when it overstays,
// without a wake-up per request.
void ModuleService::State::beginCall(const Message* request, std::chrono::milliseconds deadline) {
    if (deadline.count() <= 0) {
        return;
    }
    std::lock_guard<std::mutex> lock(callMutex);
    inCall = true;
    ++callNumber;
    callAllowed = deadline;
    callEnds = std::chrono::steady_clock::now() + deadline;
    callRequest = request;
}

// True when the call overstayed: the watchdog has answered its request already.
bool ModuleService::State::endCall() {
    std::lock_guard<std::mutex> lock(callMutex);
    if (!inCall) {
        return false;
    }
    inCall = false;
    callRequest = nullptr;
    const bool wasStuck = stuck;
    stuck = false;
    stuckNow.store(false, std::memory_order_relaxed);
    if (wasStuck) {
        hold.clearStuck();
    }
    return wasStuck;
}

void ModuleService::State::publishRefusal(const Message& request, const std::string& why) {
    json reply = {{"error", "request refused: " + why}};
    if (request.data.is_object()) {
        const auto id = request.data.find(kRequestIdKey);
        if (id != request.data.end() &&
            (options.maxRequestIdBytes == 0 || requestIdBytes(*id) <= options.maxRequestIdBytes)) {
            reply[kRequestIdKey] = *id;
        }
        const auto replyTo = request.data.find(kReplyToKey);
        if (replyTo != request.data.end()) {
            reply[kReplyToKey] = *replyTo;
        }
    }
    served.fetch_add(1, std::memory_order_relaxed);
    failed.fetch_add(1, std::memory_order_relaxed);
    try {
        endpoint->publish(options.replyTopic, reply);
    } catch (const std::exception&) {
        // The endpoint has logged why; nobody gets this answer.
    }
}

// Under callMutex, while the serving thread is held in the call: what waits,
// taken or not, is answered now, so that no client waits on a stuck module.
void ModuleService::State::refuseWhileStuck() {
    const std::string why = "the module is stuck in a call that did not return within " +
                            std::to_string(callAllowed.count()) + " ms";
    for (auto& [asker, queue] : byAsker) {
        for (const Message& request : queue) {
            publishRefusal(request, why);
        }
    }
    byAsker.clear();
    turns.clear();
    pending = 0;
    pendingCount.store(0, std::memory_order_relaxed);
    while (endpoint->hasMessages() > 0) {
        publishRefusal(endpoint->pullMessage(), why);
    }
}

void ModuleService::State::watch() {
    std::unique_lock<std::mutex> lock(callMutex);
    while (!watchdogStop) {
        if (stuck) {
            refuseWhileStuck();
            watchdogWake.wait_for(lock, std::chrono::milliseconds(10));
            continue;
        }
        if (!inCall) {
            // Calls begin without telling: look again within half the shortest deadline.
            const auto look = std::max<std::chrono::milliseconds>(
                std::chrono::milliseconds(1),
                std::min(options.processDeadline.count() > 0 ? options.processDeadline
                                                             : options.callDeadline,
                         options.callDeadline.count() > 0 ? options.callDeadline
                                                          : options.processDeadline) /
                    2);
            watchdogWake.wait_for(lock, look);
            continue;
        }
        const uint64_t number = callNumber;
        if (watchdogWake.wait_until(
                lock, callEnds, [&] { return watchdogStop || !inCall || callNumber != number; })) {
            continue;
        }
        stuck = true;
        stuckNow.store(true, std::memory_order_relaxed);
        timedOut.fetch_add(1, std::memory_order_relaxed);
        // Another holder (a clock) waiting for the module gives up on it.
        hold.markStuck("the module is stuck in a call that did not return within " +
                       std::to_string(callAllowed.count()) + " ms");
        if (callRequest != nullptr) {
            publishRefusal(*callRequest, "no answer within " + std::to_string(callAllowed.count()) +
                                             " ms; the module is stuck");
        }
    }
}

// Shuts a module down and destroys it within the call deadline; past it the
// call's thread finishes alone and takes the module (and its plugin) with it.
void ModuleService::State::retire(std::unique_ptr<HostedModule> leaving) {
    auto holder = std::make_shared<std::unique_ptr<HostedModule>>(std::move(leaving));
    const auto dispose = [holder] {
        try {
            (*holder)->shutdown();
        } catch (...) {
            // It is leaving either way; its shutdown cannot keep it.
        }
        holder->reset();
    };
    if (!details::callWithin("shutdown of module '" + options.requestTopic + "'",
                             options.callDeadline, dispose)) {
        timedOut.fetch_add(1, std::memory_order_relaxed);
    }
}

}  // namespace tamberline
