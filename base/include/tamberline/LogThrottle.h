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
        : burst_(burst == 0 ? 1 : burst), interval_(interval) {}

    // Whether the event at `now` gets its line; when it does, `heldBack` is the
    // number of events since the last line that got none. An event that gets no
    // line is counted.
    bool admit(Clock::time_point now, uint64_t& heldBack) noexcept {
        if (!started_ || now - windowStart_ >= interval_) {
            started_ = true;
            windowStart_ = now;
            admitted_ = 0;
        }
        if (admitted_ >= burst_) {
            ++heldBack_;
            return false;
        }
        ++admitted_;
        heldBack = heldBack_;
        heldBack_ = 0;
        return true;
    }

  private:
    uint32_t burst_;
    Clock::duration interval_;
    Clock::time_point windowStart_;
    uint32_t admitted_ = 0;
    uint64_t heldBack_ = 0;
    bool started_ = false;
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
        LockGuard<Mutex> lock(mutex_);
        uint64_t heldBack = 0;
        if (!throttle_.admit(LogThrottle::Clock::now(), heldBack)) {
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
    Mutex mutex_;
    LogThrottle throttle_ TAMBERLINE_GUARDED_BY(mutex_);
};

}  // namespace tamberline::details
