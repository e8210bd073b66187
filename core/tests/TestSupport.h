// Helpers shared by the bus tests: unique endpoint ids (a logger name can be
// registered only once per process) and a sink that records what a logger wrote.
#pragma once

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

namespace tamberline::testing {

inline std::string uniqueId(const std::string& stem) {
    static std::atomic<int> counter{0};
    return stem + "-" + std::to_string(counter.fetch_add(1));
}

struct LogLine {
    spdlog::level::level_enum level;
    std::string text;
};

class RecordingSink : public spdlog::sinks::base_sink<std::mutex> {
  public:
    std::vector<LogLine> lines() {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }
    bool contains(spdlog::level::level_enum level, const std::string& text) {
        auto all = lines();
        return std::any_of(all.begin(), all.end(),
                           [&](const LogLine& l) { return l.level == level && l.text == text; });
    }
    size_t count(const std::string& text) {
        auto all = lines();
        return static_cast<size_t>(std::count_if(all.begin(), all.end(),
                                                 [&](const LogLine& l) { return l.text == text; }));
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.clear();
    }

  protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        lines_.push_back({msg.level, std::string(msg.payload.data(), msg.payload.size())});
    }
    void flush_() override {}

  private:
    std::vector<LogLine> lines_;
};

// Attaches a recording sink to the registered logger `name` for the test's duration.
inline std::shared_ptr<RecordingSink> recordLogger(const std::string& name) {
    auto sink = std::make_shared<RecordingSink>();
    sink->set_level(spdlog::level::trace);
    spdlog::get(name)->sinks().push_back(sink);
    return sink;
}

inline std::string endpointLoggerName(const std::string& id) {
    return "IntraIO[" + id + "]";
}

}  // namespace tamberline::testing
