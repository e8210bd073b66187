// The clock's state, shared by its tick loop (GameClock.cpp) and its answers to
// the time-control requests (GameClockControl.cpp). Internal to the host.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "GameClock.h"
#include "TickSchedule.h"
#include "tamberline/JsonDepth.h"
#include "tamberline/TopicPattern.h"
#include "tamberline/market/ITickingModule.h"

namespace tamberline::details {

namespace clock_parts {

using Clock = std::chrono::steady_clock;

// Tick times kept per module for the percentiles.
constexpr size_t kTimesKept = 4096;

enum class Mode { Realtime, Fast, Paused };

const char* modeName(Mode mode);
Mode modeOf(const std::string& name);

// The value at `fraction` of the sorted times.
uint64_t percentile(std::vector<uint32_t> times, double fraction);

inline bool holdsLineBreak(const std::string& text) {
    return text.find_first_of("\r\n") != std::string::npos;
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

// Thrown on a clock thread the keeper gave up on, once the module's call it was
// in returns: the thread leaves, touching nothing its successor owns.
struct Abandoned {};

}  // namespace clock_parts

struct GameClock::State {
    using json = nlohmann::json;
    using Clock = clock_parts::Clock;
    using Mode = clock_parts::Mode;
    using Times = clock_parts::Times;

    struct Entry {
        ClockedModule module;
        // Clock thread only; while `stuck`, the thread that was given up on in
        // the module's call owns them instead, and the clock leaves them be.
        uint64_t generation = ~uint64_t{0};  // the stamp's generation adopted
        std::vector<TopicPattern> patterns;  // what the module serving now listens to
        std::set<std::string> subscribed;    // every pattern the endpoint took
        std::vector<std::pair<std::string, json>> outbox;
        std::vector<Message> pulled;
        std::set<std::string> errorKinds;
        bool floodLogged = false;
        std::optional<std::string> hash;  // of this tick's report, when the module has state
        uint64_t tickMicros = 0;          // this tick's figures
        uint64_t tickIn = 0;
        uint64_t tickOut = 0;
        uint64_t tickDropped = 0;
        // Set by the keeper when it gives up on the module's part of a tick,
        // before a successor thread starts; cleared by the clock once a reload
        // has cured the module (its hold is then the clock's again).
        bool stuck = false;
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
            if (topic.empty() || clock_parts::holdsLineBreak(topic)) {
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

    // The tick in hand, kept here rather than on the clock thread's stack so
    // that a successor can finish it: module `next` on.
    struct TickRun {
        uint64_t k = 0;
        double time = 0;
        bool reporting = false;
        size_t next = 0;
        TickSchedule::Duration late{0};
    };

    Options options;
    std::vector<Entry> entries;
    double step = 0.1;  // simulated seconds per tick, from the manifest's rate
    std::atomic<bool> stopping{false};
    std::atomic<bool> finished{false};  // the clock thread now in charge has left
    std::mutex stopMutex;

    // Clock thread only (the one in charge: a successor takes them over).
    Mode mode = Mode::Realtime;
    Mode resumeMode = Mode::Realtime;
    TickSchedule schedule;
    uint64_t tick = 0;
    bool started = false;                     // start() ran (under stopMutex)
    std::vector<CarriedMessage> lastBarrier;  // what the last tick published, for a checkpoint
    TickRun current;
    uint64_t stepUntil = 0;  // a step request's last tick; 0: none in hand
    json stepReply;          // what its answer echoes

    // The call into a module the clock thread is in, for the keeper: `callSeq`
    // is odd during one. The clock ends a call by moving it on by compare and
    // swap, the keeper gives up on one the same way, so only one of them wins.
    std::atomic<uint64_t> callSeq{0};
    std::atomic<int64_t> callStartNs{0};  // steady clock
    std::atomic<size_t> callEntry{0};

    // The keeper watches the calls against their modules' tick deadlines; on
    // one past its deadline it leaves that thread to the module and starts
    // another that goes on with the game. Under keeperMutex.
    std::mutex keeperMutex;
    std::condition_variable keeperWake;
    bool keeperStop = false;
    // Threads left to a module, not yet back: while one is, the state outlives the clock.
    std::atomic<int> leftBehind{0};
    std::thread thread;  // the clock thread in charge
    std::thread keeper;
    std::chrono::milliseconds keeperLook{0};  // 0: no module has a deadline, no keeper

    // What stats reads, under statsMutex.
    mutable std::mutex statsMutex;
    uint64_t shownTick = 0;
    Mode shownMode = Mode::Realtime;
    double rateHz = 10;
    uint64_t latenessUs = 0;
    uint64_t skipped = 0;
    Times lateness;
    std::vector<std::string> stuckCalls;  // what the keeper gave up on

    State(Options given, std::vector<ClockedModule> modules);

    void lead(bool resuming);
    void run(bool resuming);
    void runTick(TickSchedule::Duration late);
    void finishTick();
    void driveEntry(size_t i);
    void drive(Entry& entry, HostedModule& hosted, uint64_t k, double time);
    void takeHash(Entry& entry, HostedModule& hosted);
    void beginCall(size_t i, Clock::time_point started);
    void endCall();
    void stillInCharge() const;
    void startKeeper();
    void stopKeeper();
    void keep();
    void giveUp(size_t i);
    void runStep();
    void adopt(Entry& entry, ITickingModule& ticking);
    void fault(Entry& entry, const char* where, const std::string& what);
    void publishOutboxes();
    void report(uint64_t k);
    void answerControl();
    json handle(const json& request);
    json status();
    void pause();
    void showMode();
};

}  // namespace tamberline::details
