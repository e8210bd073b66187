#include "GameClock.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <exception>
#include <utility>

#include "GameClockState.h"
#include "tamberline/CrashReport.h"

namespace tamberline::details {

namespace {

using clock_parts::Clock;
using clock_parts::Mode;
using nlohmann::json;

// How long a paused clock parks between looks at its stop flag; a control
// request or a stop wakes it at once.
constexpr std::chrono::milliseconds kParkBound{200};
// A realtime clock parks on its control endpoint until this close to the next
// tick, then sleeps the rest: the park's wake-up is a millisecond coarse.
constexpr std::chrono::milliseconds kFineWait{2};
// Kinds of errors logged per module; later kinds are only counted.
constexpr size_t kErrorKindsLogged = 32;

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

}  // namespace

GameClock::State::State(Options given, std::vector<ClockedModule> modules)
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
    mode = clock_parts::modeOf(options.settings.mode);
    resumeMode = mode == Mode::Paused ? Mode::Realtime : mode;
    shownMode = mode;
    rateHz = options.settings.rateHz;
}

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
    lastBarrier.clear();
    for (size_t i = 0; i < entries.size(); ++i) {
        Entry& entry = entries[i];
        for (auto& [topic, message] : entry.outbox) {
            lastBarrier.push_back({entry.module.name, topic, message});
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
    if (const std::optional<HostCheckpoint>& start = state->options.start) {
        // The listened topics are subscribed: the last barrier's messages, sent
        // again by their publishers, are heard in the next tick.
        state->tick = state->shownTick = start->tick;
        state->lastBarrier = start->pending;
        for (const CarriedMessage& carried : start->pending) {
            for (State::Entry& entry : state->entries) {
                if (entry.module.name == carried.module) {
                    entry.module.events->publish(carried.topic, carried.message);
                }
            }
        }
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

}  // namespace tamberline::details
