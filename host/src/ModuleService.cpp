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

#include "ModuleServiceState.h"
#include "PluginCall.h"
#include "tamberline/CrashReport.h"

namespace tamberline {

namespace {

using nlohmann::json;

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

}  // namespace

void ModuleService::State::serve() {
    while (!stopRequested.load(std::memory_order_acquire)) {
        if (jobsWaiting.load(std::memory_order_acquire)) {
            sendWaiting();  // a swap may take long
            runJobs();
        }
        if (pending == 0 && waiting && endpoint->hasMessages() <= 0) {
            sendWaiting();  // nothing comes whose in-flight mark would commit it
        }
        if (pending == 0 && endpoint->waitForMessages(kParkBound) <= 0) {
            continue;
        }
        // One request at a time, so that a swap or a stop comes between two.
        takeRequests();
        serveNext();
    }
    sendWaiting();
    // Jobs posted before serving ended run here; later ones run on their callers.
    // Both under the lock, so that never two threads touch the module at once.
    std::lock_guard<std::mutex> lock(jobMutex);
    serving = false;
    for (const auto& job : jobs) {
        if (!job->cancelled) {
            runJob(*job);
        }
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
    bool lateReply = false;  // the watchdog has answered it already
    uint64_t kept = 0;       // the journal's outcome the reply waits for
    const bool hasId = request.data.is_object() && request.data.contains(kRequestIdKey);
    const bool idTooLong = hasId && options.maxRequestIdBytes > 0 &&
                           requestIdBytes(request.data[kRequestIdKey]) > options.maxRequestIdBytes;
    try {
        if (idTooLong) {
            throw std::length_error("request_id longer than " +
                                    std::to_string(options.maxRequestIdBytes) + " bytes");
        }
        const details::HeldModule held(hold);
        if (!held.taken) {
            // Stuck in another holder's call: answered at once, not queued behind it.
            const std::string why = hold.why();
            throw std::runtime_error(why.empty() ? "the module is stuck" : why);
        }
        const CrashScope inside(options.name.empty() ? std::string_view("module") : options.name,
                                "handling a request on", request.topic);
        const int64_t entry = options.journal ? options.journal->begin(request) : 0;
        try {
            beginCall(&request, options.processDeadline);
            json processed = module->process(request.data);
            lateReply = endCall();
            reply = wrapReply(options.replySource, std::move(processed));
        } catch (...) {
            lateReply = lateReply || endCall();
            if (options.stampReply) {
                options.stampReply(stamp);
            }
            kept = options.journal ? options.journal->finish(entry, false) : 0;
            throw;
        }
        if (options.stampReply) {
            options.stampReply(stamp);
        }
        kept = options.journal ? options.journal->finish(entry, true) : 0;
    } catch (const std::exception& error) {
        reply = {{"error", std::string("request refused: ") + error.what()}};
        refused = true;
    } catch (...) {
        reply = {{"error", "request refused: unknown error"}};
        refused = true;
    }
    // This request's in-flight mark is committed: so is the last one's outcome.
    sendWaiting();
    if (lateReply) {
        return;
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
    const size_t replyBound = maxReplyBytes.load(std::memory_order_relaxed);
    if (replyBound > 0) {
        const size_t bytes = reply.dump().size();
        if (bytes > replyBound) {
            reply = {{"error", "request refused: the reply (" + std::to_string(bytes) +
                                   " bytes) is above the payload limit of " +
                                   std::to_string(replyBound) + " bytes"}};
            address(reply);
            refused = true;
        }
    }
    if (kept != 0) {
        json echoed = json::object();
        address(echoed);
        waiting = Waiting{std::move(reply), std::move(echoed), refused, kept};
        if (pending == 0 && endpoint->hasMessages() <= 0) {
            sendWaiting();
        }
        return;
    }
    send(reply, refused);
}

void ModuleService::State::sendWaiting() {
    if (!waiting) {
        return;
    }
    Waiting left = std::move(*waiting);
    waiting.reset();
    try {
        options.journal->settle(left.kept);
    } catch (const std::exception& error) {
        left.reply = {{"error", std::string("request refused: ") + error.what()}};
        left.reply.update(left.echoed);
        left.refused = true;
    }
    send(left.reply, left.refused);
}

void ModuleService::State::send(const json& reply, bool refused) {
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
    std::deque<std::shared_ptr<Job>> taken;
    {
        std::lock_guard<std::mutex> lock(jobMutex);
        taken.swap(jobs);
        jobsWaiting.store(false, std::memory_order_release);
    }
    for (const auto& job : taken) {
        if (!job->cancelled.load()) {
            runJob(*job);
        }
        std::lock_guard<std::mutex> lock(jobMutex);
        job->done = true;
        jobFinished.notify_all();
    }
}

void ModuleService::State::runJob(Job& job) {
    // A stuck module whose call has returned may be replaced: that cures it.
    const details::HeldModule held(hold, true);
    if (!held.taken) {
        job.error = std::make_exception_ptr(std::runtime_error(hold.why()));
        return;
    }
    std::unique_ptr<HostedModule> next;
    beginCall(nullptr, options.callDeadline * 4);
    try {
        next = job.replacement(*module);
    } catch (...) {
        job.error = std::current_exception();
    }
    endCall();
    if (next && job.cancelled.load()) {
        retire(std::move(next));  // its caller has reported the reload as failed
    } else if (next) {
        std::swap(module, next);
        hold.clearStuck();
        replaced.fetch_add(1, std::memory_order_relaxed);
        retire(std::move(next));
    }
}

// Waits for `job`, at most `bound` (0: as long as it takes); false when it
// gave up, the job then cancelled.
bool ModuleService::State::wait(Job& job, std::chrono::milliseconds bound) {
    const auto until = std::chrono::steady_clock::now() + bound;
    std::unique_lock<std::mutex> lock(jobMutex);
    while (!job.done) {
        if (bound.count() > 0 && std::chrono::steady_clock::now() >= until) {
            job.cancelled = true;
            return false;
        }
        lock.unlock();
        endpoint->wake();
        lock.lock();
        jobFinished.wait_for(lock, kRewake, [&] { return job.done; });
    }
    return true;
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
    state->maxReplyBytes = state->options.maxReplyBytes;
    if (state->options.processDeadline.count() > 0 || state->options.callDeadline.count() > 0) {
        state->watchdog = std::thread([s = state.get()] { s->watch(); });
    }
    state->thread = std::thread([s = state.get()] { s->serve(); });
}

ModuleService::~ModuleService() {
    // A stop that gave up already (the host's, within its stop deadline) is not
    // waited for again: the call it found is past every deadline by then.
    bool gaveUp = false;
    {
        std::lock_guard<std::mutex> lock(state->stopMutex);
        gaveUp = state->stopGaveUp;
    }
    const bool stopped =
        stopWithin(gaveUp ? std::chrono::milliseconds(1)
                          : state->options.callDeadline + state->options.processDeadline);
    if (!stopped || (state->hold.stuck() && state->hold.held())) {
        // Still in a call (the serving thread's or another holder's): its thread
        // keeps the state, the module and its plugin.
        {
            std::lock_guard<std::mutex> lock(state->callMutex);
            state->watchdogStop = true;
        }
        state->watchdogWake.notify_all();
        if (state->watchdog.joinable()) {
            state->watchdog.join();
        }
        if (state->thread.joinable()) {
            state->thread.detach();
        }
        state.release();  // NOLINT(bugprone-unused-return-value): left to the stuck thread
        return;
    }
    {
        std::lock_guard<std::mutex> lock(state->callMutex);
        state->watchdogStop = true;
    }
    state->watchdogWake.notify_all();
    if (state->watchdog.joinable()) {
        state->watchdog.join();
    }
    state->retire(std::move(state->module));
}

void ModuleService::stop() {
    stopWithin(std::chrono::milliseconds(0));
}

bool ModuleService::stopWithin(std::chrono::milliseconds deadline) {
    std::lock_guard<std::mutex> lock(state->stopMutex);
    state->stopRequested.store(true, std::memory_order_release);
    if (!state->thread.joinable()) {
        return true;
    }
    const auto until = std::chrono::steady_clock::now() + deadline;
    // Woken again until it leaves: a wake just before it parks would be missed.
    while (true) {
        state->endpoint->wake();
        std::unique_lock<std::mutex> jobs(state->jobMutex);
        if (state->jobFinished.wait_for(jobs, kRewake, [&] { return !state->serving; })) {
            break;
        }
        if (deadline.count() > 0 && std::chrono::steady_clock::now() >= until) {
            state->stopGaveUp = true;
            return false;
        }
    }
    state->thread.join();
    return true;
}

void ModuleService::replaceModule(const Replacement& replacement) {
    auto job = std::make_shared<State::Job>();
    job->replacement = replacement;
    {
        std::lock_guard<std::mutex> lock(state->jobMutex);
        if (state->serving) {
            state->jobs.push_back(job);
            state->jobsWaiting.store(true, std::memory_order_release);
        } else {
            state->runJob(*job);
            job->done = true;
        }
    }
    const std::chrono::milliseconds bound =
        state->options.callDeadline.count() > 0
            ? state->options.processDeadline + state->options.callDeadline * 5
            : std::chrono::milliseconds(0);
    if (!state->wait(*job, bound)) {
        throw std::runtime_error("the module did not come to a pause between two requests within " +
                                 std::to_string(bound.count()) + " ms (it is stuck in a call)");
    }
    if (job->error) {
        std::rethrow_exception(job->error);
    }
}

bool ModuleService::withModule(const std::function<void(HostedModule& module)>& call) {
    const details::HeldModule held(state->hold);
    if (!held.taken) {
        return false;
    }
    call(*state->module);
    return true;
}

void ModuleService::markStuck(const std::string& why) {
    state->timedOut.fetch_add(1, std::memory_order_relaxed);
    state->hold.markStuck(why);
    state->endpoint->wake();
}

void ModuleService::limitReplyBytes(size_t bytes) {
    size_t now = state->maxReplyBytes.load();
    while (bytes > 0 && (now == 0 || bytes < now) &&
           !state->maxReplyBytes.compare_exchange_weak(now, bytes)) {
    }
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
        {"replaced", state->replaced.load(std::memory_order_relaxed)},
        {"stuck", state->stuckNow.load(std::memory_order_relaxed) || state->hold.stuck()},
        {"timed_out", state->timedOut.load(std::memory_order_relaxed)}};
}

}  // namespace tamberline
