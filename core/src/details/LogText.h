// Helpers for the bus's own log lines: text that comes from callers (topics,
// patterns, instance ids, payload text, error messages) is clipped to a fixed
// length, so one oversized topic cannot turn a log line into megabytes; and a
// logger is asked once per operation whether any of its lines can go anywhere.
// Internal to the core library; the functions are pure and safe from any thread.
#pragma once

#include <cstddef>
#include <string_view>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

namespace tamberline::details {

// Longest caller text written into one log line, in bytes.
constexpr std::size_t kMaxLoggedText = 256;

// Caller text as a log argument: written unchanged up to kMaxLoggedText bytes,
// otherwise cut there (never inside a UTF-8 sequence) and followed by a mark
// with the full length, e.g. "abc… (10485760 bytes)".
struct LogText {
    std::string_view kept;
    std::size_t fullSize;
};

inline LogText clip(std::string_view text) {
    if (text.size() <= kMaxLoggedText) {
        return {text, text.size()};
    }
    std::size_t cut = kMaxLoggedText;
    // Back off over continuation bytes so that the kept part stays valid UTF-8.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0U) == 0x80U) {
        --cut;
    }
    return {text.substr(0, cut), text.size()};
}

// A logger's answer to "would a line of this level go anywhere?", asked once
// per operation: a disabled line then costs a comparison instead of a call
// into the logging library per line.
class LogGate {
  public:
    explicit LogGate(const spdlog::logger& logger)
        : asked(logger), backtraceOn(logger.should_backtrace()) {}

    // An inline read of the level; the backtrace is the call asked only once.
    bool on(spdlog::level::level_enum level) const {
        return backtraceOn || asked.should_log(level);
    }

  private:
    const spdlog::logger& asked;
    bool backtraceOn;
};

}  // namespace tamberline::details

template <>
struct fmt::formatter<tamberline::details::LogText> : fmt::formatter<std::string_view> {
    template <typename FormatContext>
    auto format(const tamberline::details::LogText& text, FormatContext& context) const
        -> decltype(context.out()) {
        auto out = fmt::formatter<std::string_view>::format(text.kept, context);
        if (text.fullSize > text.kept.size()) {
            out = fmt::format_to(out, "… ({} bytes)", text.fullSize);
        }
        return out;
    }
};
