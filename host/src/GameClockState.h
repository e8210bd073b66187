// The clock's state, shared by its tick loop (GameClock.cpp) and its answers to
// the time-control requests (GameClockControl.cpp). Internal to the host.
#pragma once

#include <atomic>
#include <chrono>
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

}  // namespace clock_parts

struct GameClock::State {
    using json = nlohmann::json;
    using Clock = clock_parts::Clock;
    using Mode = clock_parts::Mode;
    using Times = clock_parts::Times;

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
    std::vector<CarriedMessage> lastBarrier;  // what the last tick published, for a checkpoint

    // What stats reads, under statsMutex.
    mutable std::mutex statsMutex;
    uint64_t shownTick = 0;
    Mode shownMode = Mode::Realtime;
    double rateHz = 10;
    uint64_t latenessUs = 0;
    uint64_t skipped = 0;
    Times lateness;

    State(Options given, std::vector<ClockedModule> modules);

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

}  // namespace tamberline::details
