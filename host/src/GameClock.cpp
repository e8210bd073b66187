#include "GameClock.h"

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <exception>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>
#include <utility>

#include "TickSchedule.h"
#include "tamberline/CrashReport.h"
#include "tamberline/JsonDepth.h"
#include "tamberline/TopicPattern.h"
#include "tamberline/market/ITickingModule.h"

namespace tamberline::details {

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr const char* kRequestIdKey = "request_id";
constexpr const char* kReplyToKey = "reply_to";
// How long a paused clock parks between looks at its stop flag; a control
// request or a stop wakes it at once.
constexpr std::chrono::milliseconds kParkBound{200};
// A realtime clock parks on its control endpoint until this close to the next
// tick, then sleeps the rest: the park's wake-up is a millisecond coarse.
constexpr std::chrono::milliseconds kFineWait{2};
// Tick times kept per module for the percentiles.
constexpr size_t kTimesKept = 4096;
// Kinds of errors logged per module; later kinds are only counted.
constexpr size_t kErrorKindsLogged = 32;
// The most ticks one step request runs.
constexpr uint64_t kMaxStep = 10000000;

enum class Mode { Realtime, Fast, Paused };

const char* modeName(Mode mode) {
    switch (mode) {
        case Mode::Realtime:
            return "realtime";
        case Mode::Fast:
            return "fast";
        case Mode::Paused:
            break;
    }
    return "paused";
}

Mode modeOf(const std::string& name) {
    return name == "fast" ? Mode::Fast : name == "paused" ? Mode::Paused : Mode::Realtime;
}

// FNV-1a over the state's JSON text: the text of equal states is equal, since
// objects keep their keys sorted.
std::string stateHash(const json& state) {
    uint64_t hash = 14695981039346656037ull;
    for (const unsigned char byte : state.dump()) {
        hash = (hash ^ byte) * 1099511628211ull;
    }
    char text[17];
    std::snprintf(text, sizeof text, "%016" PRIx64, hash);
    return text;
}

bool holdsLineBreak(const std::string& text) {
    return text.find_first_of("\r\n") != std::string::npos;
}

// The value at `fraction` of the sorted times.
uint64_t percentile(std::vector<uint32_t> times, double fraction) {
    if (times.empty()) {
        return 0;
    }
    const size_t at = std::min(times.size() - 1, static_cast<size_t>(fraction * times.size()));
    std::nth_element(times.begin(), times.begin() + static_cast<std::ptrdiff_t>(at), times.end());
    return times[at];
}

// A ring of the latest microsecond figures.
struct Times {
    std::vector<uint32_t> kept;
    size_t next = 0;

    void add(uint64_t micros) {
        const auto value = static_cast<uint32_t>(std::min<uint64_t>(micros, UINT32_MAX));
        if (kept.size() < kTimesKept) {
            kept.push_back(value);
        } else {
            kept[next] = value;
            next = (next + 1) % kTimesKept;
        }
    }
};

}  // namespace

struct GameClock::State {
    struct Entry {
        ClockedModule module;
        // Clock thread only.
        uint64_t generation = ~uint64_t{0};  // the stamp's generation adopted
        std::vector<TopicPattern> patterns;  // what the module serving now listens to
        std::set<std::string> subscribed;    // every pattern the endpoint took
        std::vector<std::pair<std::string, json>> outbox;
        std::set<std::string> errorKinds;
        bool floodLogged = false;
        std::optional<std::string> hash;  // of this tick's report, when the module has state
        // Under statsMutex.
        uint64_t messagesIn = 0;
        uint64_t messagesOut = 0;
        uint64_t dropped = 0;
        uint64_t tickErrors = 0;
        Times tickTimes;
    };

    // The context of one module's calls in one tick.
    class Context final : public TickContext {
      public:
        Context(Entry& entry, uint64_t tick, double time, uint32_t limit, State& clock)
            : entry_(entry), tick_(tick), time_(time), limit_(limit), clock_(clock) {}

        bool publish(const std::string& topic, const json& message) override {
            if (topic.empty() || holdsLineBreak(topic)) {
                throw std::invalid_argument("a topic must be non-empty and hold no line break");
            }
            requireJsonDepthWithinLimit(message, "Message");
            if (entry_.outbox.size() >= limit_) {
                ++dropped;
                if (!entry_.floodLogged) {
                    entry_.floodLogged = true;
                    clock_.options.logger->warn(
                        "module '{}' published more than {} messages in tick {}: the rest of "
                        "each such tick is dropped and counted",
                        entry_.module.name, limit_, tick_);
                }
                return false;
            }
            entry_.outbox.emplace_back(topic, message);
            return true;
        }
        uint64_t tick() const override { return tick_; }
        double time() const override { return time_; }

        uint64_t dropped = 0;

      private:
        Entry& entry_;
        uint64_t tick_;
        double time_;
        uint32_t limit_;
        State& clock_;
    };

    Options options;
    std::vector<Entry> entries;
    double step = 0.1;  // simulated seconds per tick, from the manifest's rate
    std::atomic<bool> stopping{false};
    std::atomic<bool> finished{false};
    std::thread thread;
    std::mutex stopMutex;

    // Clock thread only.
    Mode mode = Mode::Realtime;
    Mode resumeMode = Mode::Realtime;
    TickSchedule schedule;
    uint64_t tick = 0;
    std::vector<Message> pulled;

    // What stats reads, under statsMutex.
    mutable std::mutex statsMutex;
    uint64_t shownTick = 0;
    Mode shownMode = Mode::Realtime;
    double rateHz = 10;
    uint64_t latenessUs = 0;
    uint64_t skipped = 0;
    Times lateness;

    State(Options given, std::vector<ClockedModule> modules)
        : options(std::move(given)),
          step(1.0 / options.settings.rateHz),
          schedule(std::chrono::duration_cast<TickSchedule::Duration>(
                       std::chrono::duration<double>(1.0 / options.settings.rateHz)),
                   options.settings.maxCatchUpTicks) {
        for (ClockedModule& module : modules) {
            Entry entry;
            entry.module = std::move(module);
            entries.push_back(std::move(entry));
        }
        mode = modeOf(options.settings.mode);
        resumeMode = mode == Mode::Paused ? Mode::Realtime : mode;
        shownMode = mode;
        rateHz = options.settings.rateHz;
    }

    void run();
    void runTick(TickSchedule::Duration late);
    void drive(Entry& entry, HostedModule& hosted, uint64_t k, double time, uint64_t& in,
               uint64_t& dropped);
    void takeHash(Entry& entry, HostedModule& hosted);
    void adopt(Entry& entry, ITickingModule& ticking);
    void fault(Entry& entry, const char* where, const std::string& what);
    void publishOutboxes(std::vector<uint64_t>& out);
    void report(uint64_t k);
    void answerControl();
    json handle(const json& request);
    json status();
    void pause();
    void showMode();
};

void GameClock::State::adopt(Entry& entry, ITickingModule& ticking) {
    entry.patterns.clear();
    std::vector<std::string> topics;
    try {
        topics = ticking.listenTopics();
    } catch (const std::exception& error) {
        fault(entry, "listenTopics", error.what());
    }
    for (const std::string& topic : topics) {
        try {
            entry.patterns.emplace_back(topic);
            if (entry.subscribed.insert(topic).second) {
                entry.module.events->subscribe(topic);
            }
        } catch (const std::exception& error) {
            fault(entry, "listenTopics", "pattern '" + topic + "' refused: " + error.what());
        }
    }
}

// Counted always; logged the first time its kind (where and what) is seen.
void GameClock::State::fault(Entry& entry, const char* where, const std::string& what) {
    {
        std::lock_guard<std::mutex> lock(statsMutex);
        ++entry.tickErrors;
    }
    const std::string kind = std::string(where) + ": " + what;
    if (entry.errorKinds.size() < kErrorKindsLogged && entry.errorKinds.insert(kind).second) {
        options.logger->warn("module '{}' threw in {} (counted; logged once): {}",
                             entry.module.name, where, what);
        if (entry.errorKinds.size() == kErrorKindsLogged) {
            options.logger->warn("module '{}': further kinds of errors are only counted",
                                 entry.module.name);
        }
    }
}

void GameClock::State::drive(Entry& entry, HostedModule& hosted, uint64_t k, double time,
                             uint64_t& in, uint64_t& dropped) {
    entry.module.stamp->tick = k;
    entry.module.stamp->place = 0;
    ITickingModule* ticking = hosted.ticking();
    if (ticking == nullptr) {
        return;
    }
    if (entry.generation != entry.module.stamp->generation) {
        entry.generation = entry.module.stamp->generation;
        adopt(entry, *ticking);
    }
    Context context(entry, k, time, options.settings.maxPublishPerTick, *this);
    if (!entry.subscribed.empty()) {
        entry.module.events->pullMessagesInto(pulled, SIZE_MAX);
        for (const Message& message : pulled) {
            const bool heard = std::any_of(
                entry.patterns.begin(), entry.patterns.end(),
                [&](const TopicPattern& pattern) { return pattern.matches(message.topic); });
            if (!heard) {
                continue;
            }
            ++in;
            try {
                const CrashScope inside(entry.module.name, "handling a message on", message.topic);
                ticking->onMessage(message.topic, message.data, context);
            } catch (const std::exception& error) {
                fault(entry, "onMessage", error.what());
            } catch (...) {
                fault(entry, "onMessage", "unknown error");
            }
        }
        pulled.clear();
    }
    if (entry.module.tickEvery != 0 && k % entry.module.tickEvery == 0) {
        try {
            const CrashScope inside(entry.module.name, "in its tick");
            ticking->onTick(context);
        } catch (const std::exception& error) {
            fault(entry, "onTick", error.what());
        } catch (...) {
            fault(entry, "onTick", "unknown error");
        }
    }
    dropped = context.dropped;
}

// Taken at the end of the module's part of the tick, under the same hold, so that
// the requests it applies after its tick (stamped with this tick) never count.
void GameClock::State::takeHash(Entry& entry, HostedModule& hosted) {
    entry.hash.reset();
    if (!hosted.hasState()) {
        return;
    }
    try {
        entry.hash = stateHash(hosted.saveState());
    } catch (const std::exception& error) {
        fault(entry, "saveState", error.what());
    }
}

void GameClock::State::runTick(TickSchedule::Duration late) {
    const uint64_t k = tick + 1;
    const double time = static_cast<double>(k) * step;
    std::vector<uint64_t> micros(entries.size());
    std::vector<uint64_t> in(entries.size());
    std::vector<uint64_t> dropped(entries.size());
    const bool reporting =
        options.settings.reportEveryTicks != 0 && k % options.settings.reportEveryTicks == 0;
    for (size_t i = 0; i < entries.size(); ++i) {
        Entry& entry = entries[i];
        const auto started = Clock::now();
        entry.module.service->withModule([&](HostedModule& hosted) {
            drive(entry, hosted, k, time, in[i], dropped[i]);
            if (reporting) {
                takeHash(entry, hosted);
            }
        });
        micros[i] = static_cast<uint64_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - started).count());
    }
    std::vector<uint64_t> out(entries.size());
    publishOutboxes(out);
    tick = k;
    {
        std::lock_guard<std::mutex> lock(statsMutex);
        shownTick = k;
        latenessUs = static_cast<uint64_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(late).count());
        if (mode == Mode::Realtime) {
            lateness.add(latenessUs);
        }
        for (size_t i = 0; i < entries.size(); ++i) {
            entries[i].tickTimes.add(micros[i]);
            entries[i].messagesIn += in[i];
            entries[i].messagesOut += out[i];
            entries[i].dropped += dropped[i];
        }
    }
    if (reporting) {
        report(k);
    }
    if (options.pauseAtTick != 0 && k == options.pauseAtTick) {
        pause();
        options.logger->info("paused after tick {}", k);
    }
}

// The barrier: every module is done with the tick; what they published goes
// out in the manifest's order, each module's in the order it was published.
void GameClock::State::publishOutboxes(std::vector<uint64_t>& out) {
    for (size_t i = 0; i < entries.size(); ++i) {
        Entry& entry = entries[i];
        for (auto& [topic, message] : entry.outbox) {
            try {
                entry.module.events->publish(topic, std::move(message));
                ++out[i];
            } catch (const std::exception& error) {
                // The endpoint has logged it; the message is gone.
                fault(entry, "publish", error.what());
            }
        }
        entry.outbox.clear();
    }
}

void GameClock::State::report(uint64_t k) {
    json hashes = json::object();
    for (const Entry& entry : entries) {
        if (entry.hash) {
            hashes[entry.module.name] = *entry.hash;
        }
    }
    try {
        options.control->publish(options.settings.reportTopic,
                                 json{{"tick", k},
                                      {"time", static_cast<double>(k) * step},
                                      {"hashes", std::move(hashes)}});
    } catch (const std::exception&) {
        // The endpoint has logged it; the next report comes as due.
    }
}

void GameClock::State::showMode() {
    std::lock_guard<std::mutex> lock(statsMutex);
    shownMode = mode;
}

void GameClock::State::pause() {
    if (mode != Mode::Paused) {
        resumeMode = mode;
        mode = Mode::Paused;
        showMode();
    }
}

json GameClock::State::status() {
    json reply = json{{"status", "success"}};
    json modules = json::object();
    std::lock_guard<std::mutex> lock(statsMutex);
    for (const Entry& entry : entries) {
        const json service = entry.module.service->getStats();
        modules[entry.module.name] = json{{"tick_us_p50", percentile(entry.tickTimes.kept, 0.5)},
                                          {"tick_us_p99", percentile(entry.tickTimes.kept, 0.99)},
                                          {"messages_in", entry.messagesIn},
                                          {"messages_out", entry.messagesOut},
                                          {"messages_dropped", entry.dropped},
                                          {"served", service.value("served", uint64_t{0})},
                                          {"tick_errors", entry.tickErrors},
                                          {"reloads", entry.module.stamp->generation.load()}};
    }
    reply["tick"] = shownTick;
    reply["time"] = static_cast<double>(shownTick) * step;
    reply["mode"] = modeName(shownMode);
    reply["rate_hz"] = rateHz;
    reply["lateness_us"] = latenessUs;
    reply["ticks_skipped"] = skipped;
    reply["modules"] = std::move(modules);
    return reply;
}

json GameClock::State::handle(const json& request) {
    const auto error = [](const std::string& why) {
        return json{{"status", "error"}, {"error", why}};
    };
    if (!request.is_object() || !request.contains("type") || !request["type"].is_string()) {
        return error(
            "a request is an object with a \"type\" (status, pause, resume, step, "
            "set_rate)");
    }
    const std::string type = request["type"].get<std::string>();
    if (type == "status") {
        return status();
    }
    if (type == "pause") {
        pause();
        return json{{"status", "success"}, {"mode", "paused"}, {"tick", tick}};
    }
    if (type == "resume") {
        if (mode == Mode::Paused) {
            mode = resumeMode;
            schedule.restart(Clock::now());
            showMode();
        }
        return json{{"status", "success"}, {"mode", modeName(mode)}, {"tick", tick}};
    }
    if (type == "step") {
        const auto ticks = request.find("ticks");
        if (ticks == request.end() || !ticks->is_number_integer() || ticks->get<int64_t>() < 1 ||
            ticks->get<uint64_t>() > kMaxStep) {
            return error("step needs \"ticks\": a whole number from 1 to " +
                         std::to_string(kMaxStep));
        }
        pause();
        const uint64_t until = tick + ticks->get<uint64_t>();
        while (tick < until && !stopping.load(std::memory_order_acquire)) {
            runTick(TickSchedule::Duration{0});
        }
        // A pause at a tick of its own may have come on the way; the step stays paused.
        mode = Mode::Paused;
        showMode();
        return json{{"status", "success"}, {"tick", tick}};
    }
    if (type == "set_rate") {
        const auto rate = request.find("rate_hz");
        if (rate == request.end() || !rate->is_number() || !(rate->get<double>() >= 1.0 / 86400) ||
            rate->get<double>() > 1000000) {
            return error("set_rate needs \"rate_hz\": ticks per second from 1/86400 to 1000000");
        }
        const double hz = rate->get<double>();
        schedule.setStep(std::chrono::duration_cast<TickSchedule::Duration>(
                             std::chrono::duration<double>(1.0 / hz)),
                         Clock::now());
        {
            std::lock_guard<std::mutex> lock(statsMutex);
            rateHz = hz;
        }
        return json{{"status", "success"}, {"rate_hz", hz}, {"tick", tick}};
    }
    return error("unknown request type '" + type.substr(0, 64) +
                 "' (status, pause, resume, step, set_rate)");
}

void GameClock::State::answerControl() {
    while (options.control->hasMessages() > 0 && !stopping.load(std::memory_order_acquire)) {
        const Message request = options.control->pullMessage();
        json reply = handle(request.data);
        if (request.data.is_object()) {
            for (const char* echoed : {kRequestIdKey, kReplyToKey}) {
                const auto found = request.data.find(echoed);
                if (found != request.data.end()) {
                    reply[echoed] = *found;
                }
            }
        }
        try {
            options.control->publish(options.settings.replyTopic, std::move(reply));
        } catch (const std::exception&) {
            // The endpoint has logged why; nobody gets this answer.
        }
    }
}

void GameClock::State::run() {
    schedule.restart(Clock::now());
    while (!stopping.load(std::memory_order_acquire)) {
        answerControl();
        if (stopping.load(std::memory_order_acquire)) {
            break;
        }
        if (mode == Mode::Fast) {
            runTick(TickSchedule::Duration{0});
            continue;
        }
        if (mode == Mode::Paused) {
            options.control->waitForMessages(kParkBound);
            continue;
        }
        const auto now = Clock::now();
        const TickSchedule::Decision decision = schedule.poll(now);
        if (decision.skipped != 0) {
            std::lock_guard<std::mutex> lock(statsMutex);
            skipped += decision.skipped;
        }
        if (decision.run) {
            runTick(decision.lateness);
            continue;
        }
        const auto remaining = decision.due - now;
        if (remaining > kFineWait) {
            const auto park = std::chrono::duration_cast<std::chrono::milliseconds>(
                remaining - std::chrono::milliseconds(1));
            options.control->waitForMessages(std::min(park, kParkBound));
        } else {
            std::this_thread::sleep_until(decision.due);
        }
    }
}

GameClock::GameClock(Options options, std::vector<ClockedModule> modules)
    : state(std::make_unique<State>(std::move(options), std::move(modules))) {
    state->options.control->subscribe(state->options.settings.controlTopic);
    // The listened topics are subscribed before the first tick, so that nothing
    // published from then on is missed.
    for (State::Entry& entry : state->entries) {
        entry.module.service->withModule([&](HostedModule& hosted) {
            if (ITickingModule* ticking = hosted.ticking()) {
                entry.generation = entry.module.stamp->generation;
                state->adopt(entry, *ticking);
            }
        });
    }
    state->thread = std::thread([s = state.get()] {
        s->run();
        s->finished.store(true, std::memory_order_release);
    });
}

GameClock::~GameClock() {
    stop();
}

void GameClock::stop() {
    std::lock_guard<std::mutex> lock(state->stopMutex);
    state->stopping.store(true, std::memory_order_release);
    if (!state->thread.joinable()) {
        return;
    }
    // Woken again until it leaves: a wake just before it parks would be missed.
    while (!state->finished.load(std::memory_order_acquire)) {
        state->options.control->wake();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    state->thread.join();
}

json GameClock::stats() const {
    json figures = state->status();
    figures.erase("status");
    std::lock_guard<std::mutex> lock(state->statsMutex);
    figures["lateness_us_p50"] = percentile(state->lateness.kept, 0.5);
    figures["lateness_us_p99"] = percentile(state->lateness.kept, 0.99);
    return figures;
}

}  // namespace tamberline::details
