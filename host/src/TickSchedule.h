// TickSchedule decides when the ticks of a realtime clock start: tick k is due one
// step after tick k-1 was due, whatever the wall clock did. A clock that falls
// behind runs the due ticks back to back, at most 1 + maxCatchUp of them after a
// stall, and skips (and counts) the rest: those ticks are not run later, the
// schedule moves on. Pure arithmetic on the times it is given, so that its choices
// can be checked without a real clock. Not thread-safe.
#pragma once

#include <chrono>
#include <cstdint>

namespace tamberline::details {

class TickSchedule {
  public:
    using Clock = std::chrono::steady_clock;
    using Duration = std::chrono::nanoseconds;

    // What poll found.
    struct Decision {
        bool run = false;         // a tick is due: run it now
        Clock::time_point due{};  // when that tick, or else the next one, is due
        Duration lateness{0};     // how late the tick starts (run only)
        uint64_t skipped = 0;     // ticks skipped by this poll
    };

    TickSchedule(Duration step, uint32_t maxCatchUp) : period(step), catchUpLimit(maxCatchUp) {}

    // The first tick is due one step after `now`; also after a pause, so that the
    // paused time is never caught up.
    void restart(Clock::time_point now) { nextTick = now + period; }

    // A new step from now on: the next tick is due one new step after `now`.
    void setStep(Duration step, Clock::time_point now) {
        period = step;
        restart(now);
    }

    Duration step() const { return period; }

    // Whether a tick should start at `now`; when it should, the tick is taken as
    // run. Ticks more than maxCatchUp behind the one due are skipped first.
    Decision poll(Clock::time_point now) {
        Decision decision;
        if (now < nextTick) {
            decision.due = nextTick;
            return decision;
        }
        const uint64_t due = static_cast<uint64_t>((now - nextTick) / period) + 1;
        if (due > uint64_t{catchUpLimit} + 1) {
            decision.skipped = due - (uint64_t{catchUpLimit} + 1);
            nextTick += period * static_cast<int64_t>(decision.skipped);
            skippedCount += decision.skipped;
        }
        decision.run = true;
        decision.due = nextTick;
        decision.lateness = now - nextTick;
        nextTick += period;
        return decision;
    }

    // Ticks skipped since construction.
    uint64_t skipped() const { return skippedCount; }

  private:
    Duration period;
    uint32_t catchUpLimit;
    Clock::time_point nextTick{};
    uint64_t skippedCount = 0;
};

}  // namespace tamberline::details
