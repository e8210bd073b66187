#include "tamberline/ModuleService.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <unordered_map>
#include <utility>

#include "tamberline/CrashReport.h"

namespace tamberline {

namespace {

using nlohmann::json;

constexpr const char* kRequestIdKey = "request_id";
// Where the asker wants its answer (a bridge's reply subject); echoed as is, so
// that the bridge sends the answer to that asker only.
constexpr const char* kReplyToKey = "reply_to";
// A park ends at a delivery or a wake; this bound only limits how long a wake
// that raced the start of a park can go unnoticed.
constexpr std::chrono::milliseconds kParkBound{200};
// How often a caller waiting for the serving thread wakes it again, for the same race.
constexpr std::chrono::milliseconds kRewake{1};

json wrapReply(const std::string& source, json reply) {
    if (source.empty()) {
        return reply;
    }
    return json{{"source", source}, {"data", std::move(reply)}};
}

// The length of a request's id: a string's bytes, any other value's JSON text.
size_t requestIdBytes(const json& id) {
    return id.is_string() ? id.get_ref<const std::string&>().size() : id.dump().size();
}

}  // namespace

struct ModuleService::State {
    // One replaceModule call handed to the serving thread.
    struct Job {
        const Replacement* replacement = nullptr;
        std::exception_ptr error;
        // The module swapped out, shut down; its caller destroys it, so that
        // unloading its plugin never holds up the requests.
        std::unique_ptr<HostedModule> retired;
        bool done = false;
    };

    std::shared_ptr<IIO> endpoint;
    // Touched by the serving thread only; once it has ended, under jobMutex. Every
    // call into it, and the swap, also hold moduleMutex, which withModule takes.
    std::unique_ptr<HostedModule> module;
    std::mutex moduleMutex;
    Options options;

    std::atomic<uint64_t> served{0};
    std::atomic<uint64_t> failed{0};
    std::atomic<uint64_t> expiredCount{0};
    std::atomic<uint64_t> replaced{0};
    std::atomic<bool> stopRequested{false};
    std::atomic<bool> jobsWaiting{false};

    // Guards jobs and serving; jobFinished tells callers of replaceModule.
    std::mutex jobMutex;
    std::condition_variable jobFinished;
    std::deque<Job*> jobs;
    bool serving = true;

    std::mutex stopMutex;  // one stop joins the thread, later ones wait for it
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
    void serveNext();
    void answer(const Message& request);
    bool expired(const Message& request) const;
    void runJobs();
    void runJob(Job& job);
    void wait(Job& job);
};

void ModuleService::State::serve() {
    while (!stopRequested.load(std::memory_order_acquire)) {
        if (jobsWaiting.load(std::memory_order_acquire)) {
            runJobs();
        }
        if (pending == 0 && endpoint->waitForMessages(kParkBound) <= 0) {
            continue;
        }
        // One request at a time, so that a swap or a stop comes between two.
        takeRequests();
        serveNext();
    }
    // Jobs posted before serving ended run here; later ones run on their callers.
    // Both under the lock, so that never two threads touch the module at once.
    std::lock_guard<std::mutex> lock(jobMutex);
    serving = false;
    for (Job* job : jobs) {
        runJob(*job);
        job->done = true;
    }
    jobs.clear();
    jobFinished.notify_all();
}

// Everything the endpoint holds, so that each asker's turn comes whatever the
// order of arrival.
void ModuleService::State::takeRequests() {
    while (endpoint->hasMessages() > 0) {
        Message request = endpoint->pullMessage();
        if (expired(request)) {
            expiredCount.fetch_add(1, std::memory_order_relaxed);
            continue;
        }
        queueRequest(std::move(request));
    }
    pendingCount.store(pending, std::memory_order_relaxed);
}

void ModuleService::State::queueRequest(Message request) {
    std::string asker;
    if (request.data.is_object()) {
        const auto replyTo = request.data.find(kReplyToKey);
        if (replyTo != request.data.end() && replyTo->is_string()) {
            asker = replyTo->get<std::string>();
        }
    }
    if (options.maxQueuedRequests > 0 && pending >= options.maxQueuedRequests) {
        shed.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    std::deque<Message>& queue = byAsker[asker];
    if (options.maxQueuedPerAsker > 0 && queue.size() >= options.maxQueuedPerAsker) {
        // The oldest goes: its asker is the nearest to giving up on it.
        queue.pop_front();
        --pending;
        shed.fetch_add(1, std::memory_order_relaxed);
    }
    if (queue.empty()) {
        turns.push_back(asker);
    }
    queue.push_back(std::move(request));
    ++pending;
}

void ModuleService::State::serveNext() {
    while (!turns.empty() && !stopRequested.load(std::memory_order_acquire)) {
        const std::string asker = std::move(turns.front());
        turns.pop_front();
        auto found = byAsker.find(asker);
        Message request = std::move(found->second.front());
        found->second.pop_front();
        if (found->second.empty()) {
            byAsker.erase(found);
        } else {
            turns.push_back(asker);
        }
        --pending;
        pendingCount.store(pending, std::memory_order_relaxed);
        if (expired(request)) {
            expiredCount.fetch_add(1, std::memory_order_relaxed);
            continue;
        }
        answer(request);
        return;
    }
}

// The endpoint stamps each request with its wall-clock time of acceptance.
bool ModuleService::State::expired(const Message& request) const {
    if (options.maxRequestAge.count() <= 0 || request.timestamp == 0) {
        return false;
    }
    const auto now = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                               std::chrono::system_clock::now().time_since_epoch())
                                               .count());
    return now > request.timestamp &&
           now - request.timestamp > static_cast<uint64_t>(options.maxRequestAge.count());
}

void ModuleService::State::answer(const Message& request) {
    json reply;
    json stamp = json::object();
    bool refused = false;
    const bool hasId = request.data.is_object() && request.data.contains(kRequestIdKey);
    const bool idTooLong = hasId && options.maxRequestIdBytes > 0 &&
                           requestIdBytes(request.data[kRequestIdKey]) > options.maxRequestIdBytes;
    try {
        if (idTooLong) {
            throw std::length_error("request_id longer than " +
                                    std::to_string(options.maxRequestIdBytes) + " bytes");
        }
        std::lock_guard<std::mutex> held(moduleMutex);
        const CrashScope inside(options.name.empty() ? std::string_view("module") : options.name,
                                "handling a request on", request.topic);
        try {
            reply = wrapReply(options.replySource, module->process(request.data));
        } catch (...) {
            if (options.stampReply) {
                options.stampReply(stamp);
            }
            throw;
        }
        if (options.stampReply) {
            options.stampReply(stamp);
        }
    } catch (const std::exception& error) {
        reply = {{"error", std::string("request refused: ") + error.what()}};
        refused = true;
    } catch (...) {
        reply = {{"error", "request refused: unknown error"}};
        refused = true;
    }
    if (!reply.is_object() && !reply.is_null()) {
        reply = json{{"data", std::move(reply)}};  // only an object can carry the id
    }
    for (auto& member : stamp.items()) {
        reply[member.key()] = std::move(member.value());
    }
    const auto address = [&](json& answer) {
        if (hasId && !idTooLong) {
            answer[kRequestIdKey] = request.data[kRequestIdKey];
        }
        if (request.data.is_object()) {
            const auto replyTo = request.data.find(kReplyToKey);
            if (replyTo != request.data.end()) {
                answer[kReplyToKey] = *replyTo;
            }
        }
    };
    address(reply);
    if (options.maxReplyBytes > 0) {
        const size_t bytes = reply.dump().size();
        if (bytes > options.maxReplyBytes) {
            reply = {{"error", "request refused: the reply (" + std::to_string(bytes) +
                                   " bytes) is above the payload limit of " +
                                   std::to_string(options.maxReplyBytes) + " bytes"}};
            address(reply);
            refused = true;
        }
    }
    // Counted before the reply leaves, so that a client holding it sees it counted.
    served.fetch_add(1, std::memory_order_relaxed);
    if (refused) {
        failed.fetch_add(1, std::memory_order_relaxed);
    }
    try {
        endpoint->publish(options.replyTopic, reply);
    } catch (const std::exception&) {
        // The endpoint has logged why; nobody gets this answer.
        if (!refused) {
            failed.fetch_add(1, std::memory_order_relaxed);
        }
    }
}

void ModuleService::State::runJobs() {
    std::deque<Job*> taken;
    {
        std::lock_guard<std::mutex> lock(jobMutex);
        taken.swap(jobs);
        jobsWaiting.store(false, std::memory_order_release);
    }
    for (Job* job : taken) {
        runJob(*job);
        std::lock_guard<std::mutex> lock(jobMutex);
        job->done = true;
        jobFinished.notify_all();
    }
}

void ModuleService::State::runJob(Job& job) {
    std::lock_guard<std::mutex> held(moduleMutex);
    try {
        std::unique_ptr<HostedModule> next = (*job.replacement)(*module);
        if (next) {
            std::swap(module, next);
            replaced.fetch_add(1, std::memory_order_relaxed);
            try {
                next->shutdown();
            } catch (...) {
                // The old version is leaving either way; its shutdown cannot undo the swap.
            }
            job.retired = std::move(next);
        }
    } catch (...) {
        job.error = std::current_exception();
    }
}

void ModuleService::State::wait(Job& job) {
    std::unique_lock<std::mutex> lock(jobMutex);
    while (!job.done) {
        lock.unlock();
        endpoint->wake();
        lock.lock();
        jobFinished.wait_for(lock, kRewake, [&] { return job.done; });
    }
}

ModuleService::ModuleService(std::shared_ptr<IIO> endpoint, std::unique_ptr<HostedModule> module,
                             Options options)
    : state(std::make_unique<State>()) {
    if (!endpoint || !module) {
        throw std::invalid_argument("ModuleService needs an endpoint and a module");
    }
    endpoint->subscribe(options.requestTopic);
    state->endpoint = std::move(endpoint);
    state->module = std::move(module);
    state->options = std::move(options);
    state->thread = std::thread([s = state.get()] { s->serve(); });
}

ModuleService::~ModuleService() {
    stop();
    try {
        state->module->shutdown();
    } catch (...) {
        // A destructor reports nothing; the module is destroyed regardless.
    }
}

void ModuleService::stop() {
    std::lock_guard<std::mutex> lock(state->stopMutex);
    state->stopRequested.store(true, std::memory_order_release);
    if (!state->thread.joinable()) {
        return;
    }
    // Woken again until it leaves: a wake just before it parks would be missed.
    while (true) {
        state->endpoint->wake();
        std::unique_lock<std::mutex> jobs(state->jobMutex);
        if (state->jobFinished.wait_for(jobs, kRewake, [&] { return !state->serving; })) {
            break;
        }
    }
    state->thread.join();
}

void ModuleService::replaceModule(const Replacement& replacement) {
    State::Job job;
    job.replacement = &replacement;
    {
        std::lock_guard<std::mutex> lock(state->jobMutex);
        if (state->serving) {
            state->jobs.push_back(&job);
            state->jobsWaiting.store(true, std::memory_order_release);
        } else {
            state->runJob(job);
            job.done = true;
        }
    }
    state->wait(job);
    job.retired.reset();
    if (job.error) {
        std::rethrow_exception(job.error);
    }
}

void ModuleService::withModule(const std::function<void(HostedModule& module)>& call) {
    std::lock_guard<std::mutex> held(state->moduleMutex);
    call(*state->module);
}

json ModuleService::getStats() const {
    return json{
        {"served", state->served.load(std::memory_order_relaxed)},
        {"failed", state->failed.load(std::memory_order_relaxed)},
        {"expired", state->expiredCount.load(std::memory_order_relaxed)},
        {"queued", static_cast<uint64_t>(std::max<int32_t>(0, state->endpoint->hasMessages())) +
                       state->pendingCount.load(std::memory_order_relaxed)},
        {"shed", state->shed.load(std::memory_order_relaxed)},
        {"dropped", std::max<int32_t>(0, state->endpoint->getHealth().droppedMessageCount)},
        {"replaced", state->replaced.load(std::memory_order_relaxed)}};
}

}  // namespace tamberline
