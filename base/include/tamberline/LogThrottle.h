// The rate limit of tamberline's repeated lines (a queue that drops, a flood of
// refused frames, a chunk generated per request): the first lines of a burst are
// written, the rest of the interval's are only counted, and the next line written
// says how many it stands for. A flood is so counted in full but logged modestly.
// Internal to tamberline's libraries; not part of the API.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "tamberline/ThreadAnnotations.h"

namespace tamberline::details {

// Decides which events of one kind get a line. Not thread-safe: its owner's lock
// guards it (or ThrottledWarning's own).
class LogThrottle {
  public:
    using Clock = std::chrono::steady_clock;

    // Up to `burst` lines (at least one) each `interval`.
    explicit LogThrottle(uint32_t burst = 1, Clock::duration interval = std::chrono::seconds(1))
        : burstLimit(burst == 0 ? 1 : burst), window(interval) {}

    // Whether the event at `now` gets its line; when it does, `heldBack` is the
    // number of events since the last line that got none. An event that gets no
    // line is counted.
    bool admit(Clock::time_point now, uint64_t& heldBack) noexcept {
        if (!started || now - windowStart >= window) {
            started = true;
            windowStart = now;
            admitted = 0;
        }
        if (admitted >= burstLimit) {
            ++unreported;
            return false;
        }
        ++admitted;
        heldBack = unreported;
        unreported = 0;
        return true;
    }

  private:
    uint32_t burstLimit;
    Clock::duration window;
    Clock::time_point windowStart;
    uint32_t admitted = 0;
    uint64_t unreported = 0;
    bool started = false;
};

// A warning repeated from any thread: at most one line a second, which counts the
// events since the last one ("<text> (<n> more such events since the last report)").
// The text is made only when it is written, so a suppressed event costs the thread it
// happens on (often a publisher's) no formatting.
class ThrottledWarning {
  public:
    // `logger` is an spdlog logger (any type with warn(format, args...)).
    template <typename Logger, typename MakeText>
    void warn(Logger& logger, const MakeText& makeText) {
        LockGuard<Mutex> lock(mutex);
        uint64_t heldBack = 0;
        if (!throttle.admit(LogThrottle::Clock::now(), heldBack)) {
            return;
        }
        const std::string text = makeText();
        if (heldBack > 0) {
            logger.warn("{} ({} more such events since the last report)", text, heldBack);
        } else {
            logger.warn("{}", text);
        }
    }

  private:
    Mutex mutex;
    LogThrottle throttle TAMBERLINE_GUARDED_BY(mutex);
};

}  // namespace tamberline::details
