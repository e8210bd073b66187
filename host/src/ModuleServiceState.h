// The state of a ModuleService, shared by its serving (ModuleService.cpp) and
// its watch over the calls into the module (ModuleServiceCalls.cpp). Internal
// to the host.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>

#include "ModuleHold.h"
#include "tamberline/ModuleService.h"

namespace tamberline {

struct ModuleService::State {
    static constexpr const char* kRequestIdKey = "request_id";
    // Where the asker wants its answer (a bridge's reply subject); echoed as is,
    // so that the bridge sends the answer to that asker only.
    static constexpr const char* kReplyToKey = "reply_to";

    // The length of a request's id: a string's bytes, any other value's JSON text.
    static size_t requestIdBytes(const nlohmann::json& id) {
        return id.is_string() ? id.get_ref<const std::string&>().size() : id.dump().size();
    }

    // One replaceModule call handed to the serving thread; shared, since a
    // caller that gives up on it leaves it to the serving thread.
    struct Job {
        Replacement replacement;
        std::exception_ptr error;
        bool done = false;
        // Its caller gave up: whatever it makes is discarded. Set under jobMutex,
        // read by runJob, which may run under it.
        std::atomic<bool> cancelled{false};
    };

    std::shared_ptr<IIO> endpoint;
    // Touched by the serving thread only; once it has ended, under jobMutex. Every
    // call into it, and the swap, also take the hold, which withModule takes.
    std::unique_ptr<HostedModule> module;
    details::ModuleHold hold;
    Options options;

    std::atomic<uint64_t> served{0};
    std::atomic<uint64_t> failed{0};
    std::atomic<uint64_t> expiredCount{0};
    std::atomic<uint64_t> replaced{0};
    // options.maxReplyBytes, lowered by limitReplyBytes.
    std::atomic<size_t> maxReplyBytes{0};
    std::atomic<bool> stopRequested{false};
    std::atomic<bool> jobsWaiting{false};

    // Guards jobs and serving; jobFinished tells callers of replaceModule.
    std::mutex jobMutex;
    std::condition_variable jobFinished;
    std::deque<std::shared_ptr<Job>> jobs;
    bool serving = true;

    // The call into the module in hand, watched by the watchdog thread against
    // its deadline; under callMutex. While the module is stuck (a call past its
    // deadline) the watchdog answers what comes with errors; the serving thread
    // takes the requests back once the call returns.
    std::mutex callMutex;
    std::condition_variable watchdogWake;
    bool inCall = false;
    uint64_t callNumber = 0;
    std::chrono::steady_clock::time_point callEnds;
    std::chrono::milliseconds callAllowed{0};
    const Message* callRequest = nullptr;  // the request in hand; null for a replacement
    bool stuck = false;
    bool watchdogStop = false;
    std::atomic<bool> stuckNow{false};
    std::atomic<uint64_t> timedOut{0};
    std::thread watchdog;

    std::mutex stopMutex;     // one stop joins the thread, later ones wait for it
    bool stopGaveUp = false;  // a stop's deadline passed (under stopMutex)
    std::thread thread;

    // Requests taken from the endpoint, one queue per asker (its "reply_to";
    // requests naming none share one), served in turn so that one asker's
    // flood delays each other asker by one request at most. Serving thread only.
    std::unordered_map<std::string, std::deque<Message>> byAsker;
    std::deque<std::string> turns;  // askers with requests waiting, next first
    size_t pending = 0;
    std::atomic<uint64_t> pendingCount{0};  // pending, for getStats
    std::atomic<uint64_t> shed{0};

    void serve();
    void takeRequests();
    void queueRequest(Message request);
    // A journaled reply waiting for its outcome to be committed: the next
    // request's in-flight mark commits both at once, or it is committed alone
    // before the serving thread parks. Serving thread only.
    struct Waiting {
        nlohmann::json reply;
        nlohmann::json echoed;  // the request's "request_id" and "reply_to"
        bool refused = false;
        uint64_t kept = 0;
    };
    std::optional<Waiting> waiting;

    void serveNext();
    void answer(const Message& request);
    void sendWaiting();
    void send(const nlohmann::json& reply, bool refused);
    bool expired(const Message& request) const;
    void runJobs();
    void runJob(Job& job);
    bool wait(Job& job, std::chrono::milliseconds bound);
    void beginCall(const Message* request, std::chrono::milliseconds deadline);
    bool endCall();
    void watch();
    void refuseWhileStuck();
    void publishRefusal(const Message& request, const std::string& why);
    void retire(std::unique_ptr<HostedModule> module);
};

}  // namespace tamberline
