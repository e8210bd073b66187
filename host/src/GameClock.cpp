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

void GameClock::State::drive(Entry& entry, HostedModule& hosted, uint64_t k, double time) {
    entry.module.stamp->tick = k;
    entry.module.stamp->place = 0;
    ITickingModule* ticking = hosted.ticking();
    if (ticking == nullptr) {
        return;
    }
    if (entry.generation != entry.module.stamp->generation) {
        entry.generation = entry.module.stamp->generation;
        adopt(entry, *ticking);
        stillInCharge();
    }
    Context context(entry, k, time, options.settings.maxPublishPerTick, *this);
    if (!entry.subscribed.empty()) {
        entry.module.events->pullMessagesInto(entry.pulled, SIZE_MAX);
        for (const Message& message : entry.pulled) {
            const bool heard = std::any_of(
                entry.patterns.begin(), entry.patterns.end(),
                [&](const TopicPattern& pattern) { return pattern.matches(message.topic); });
            if (!heard) {
                continue;
            }
            ++entry.tickIn;
            try {
                const CrashScope inside(entry.module.name, "handling a message on", message.topic);
                ticking->onMessage(message.topic, message.data, context);
            } catch (const std::exception& error) {
                fault(entry, "onMessage", error.what());
            } catch (...) {
                fault(entry, "onMessage", "unknown error");
            }
            stillInCharge();
        }
        entry.pulled.clear();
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
        stillInCharge();
    }
    entry.tickDropped = context.dropped;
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
    current.k = tick + 1;
    current.time = static_cast<double>(current.k) * step;
    current.reporting = options.settings.reportEveryTicks != 0 &&
                        current.k % options.settings.reportEveryTicks == 0;
    current.next = 0;
    current.late = late;
    finishTick();
}

// The tick in hand from module current.next on: a successor thread comes in here.
void GameClock::State::finishTick() {
    while (current.next < entries.size()) {
        const size_t i = current.next++;
        driveEntry(i);
    }
    const uint64_t k = current.k;
    publishOutboxes();
    tick = k;
    {
        std::lock_guard<std::mutex> lock(statsMutex);
        shownTick = k;
        latenessUs = static_cast<uint64_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(current.late).count());
        if (mode == Mode::Realtime) {
            lateness.add(latenessUs);
        }
        for (Entry& entry : entries) {
            if (!entry.stuck) {
                entry.tickTimes.add(entry.tickMicros);
                entry.messagesIn += entry.tickIn;
                entry.messagesOut += entry.tickOut;
                entry.dropped += entry.tickDropped;
            }
        }
    }
    if (current.reporting) {
        report(k);
    }
    if (options.afterTick) {
        options.afterTick(k);
    }
    if (options.pauseAtTick != 0 && k == options.pauseAtTick) {
        pause();
        options.logger->info("paused after tick {}", k);
    }
}

void GameClock::State::driveEntry(size_t i) {
    Entry& entry = entries[i];
    // Copied before the call: once given up on, this thread reads nothing of the
    // tick in hand, which its successor owns.
    const uint64_t k = current.k;
    const double time = current.time;
    const bool reporting = current.reporting;
    const bool taken = entry.module.service->withModule([&](HostedModule& hosted) {
        const auto started = Clock::now();
        if (entry.stuck) {
            // Cured by a reload: what the thread given up on left is void.
            entry.stuck = false;
            entry.outbox.clear();
            entry.pulled.clear();
        }
        entry.tickIn = 0;
        entry.tickDropped = 0;
        beginCall(i, started);
        drive(entry, hosted, k, time);
        if (reporting) {
            takeHash(entry, hosted);
        }
        endCall();
        entry.tickMicros = static_cast<uint64_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - started).count());
    });
    if (!taken && !entry.stuck) {
        // Stuck in a request: no tick, no hash.
        entry.tickIn = 0;
        entry.tickDropped = 0;
        entry.tickMicros = 0;
        entry.hash.reset();
    }
}

// The barrier: every module is done with the tick; what they published goes
// out in the manifest's order, each module's in the order it was published.
void GameClock::State::publishOutboxes() {
    lastBarrier.clear();
    for (Entry& entry : entries) {
        if (entry.stuck) {
            continue;
        }
        uint64_t out = 0;
        for (auto& [topic, message] : entry.outbox) {
            lastBarrier.push_back({entry.module.name, topic, message});
            try {
                entry.module.events->publish(topic, std::move(message));
                ++out;
            } catch (const std::exception& error) {
                // The endpoint has logged it; the message is gone.
                fault(entry, "publish", error.what());
            }
        }
        entry.outbox.clear();
        entry.tickOut = out;
    }
}

void GameClock::State::report(uint64_t k) {
    json hashes = json::object();
    for (const Entry& entry : entries) {
        if (!entry.stuck && entry.hash) {  // a stuck one's is its left-behind thread's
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

void GameClock::State::run(bool resuming) {
    if (!resuming) {
        schedule.restart(Clock::now());
    }
    while (!stopping.load(std::memory_order_acquire)) {
        if (stepUntil != 0) {
            runStep();
            continue;
        }
        answerControl();
        if (stopping.load(std::memory_order_acquire) || stepUntil != 0) {
            continue;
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
    if (state->options.deferStart) {
        state->finished.store(true, std::memory_order_release);  // until start: nothing to stop
    } else {
        start();
    }
}

GameClock::~GameClock() {
    stop();
    if (state->leftBehind.load(std::memory_order_acquire) > 0) {
        // A thread left to a module still refers to the clock's state.
        state.release();  // NOLINT(bugprone-unused-return-value)
    }
}

void GameClock::stop() {
    std::lock_guard<std::mutex> lock(state->stopMutex);
    state->stopping.store(true, std::memory_order_release);
    // Woken again until it leaves: a wake just before it parks would be missed.
    // A clock thread stuck in a module leaves by the keeper giving up on it.
    while (!state->finished.load(std::memory_order_acquire)) {
        state->options.control->wake();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    state->stopKeeper();
    std::lock_guard<std::mutex> keeper(state->keeperMutex);
    if (state->thread.joinable()) {
        state->thread.join();
    }
}

}  // namespace tamberline::details
