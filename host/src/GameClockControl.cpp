// The clock between its ticks: its answers to the time-control requests, its
// status and its figures.
#include <algorithm>
#include <string>
#include <utility>

#include "GameClockState.h"

namespace tamberline::details {

namespace {

using clock_parts::Clock;
using clock_parts::Mode;
using clock_parts::modeName;
using clock_parts::percentile;
using nlohmann::json;

constexpr const char* kRequestIdKey = "request_id";
constexpr const char* kReplyToKey = "reply_to";
// The most ticks one step request runs.
constexpr uint64_t kMaxStep = 10000000;

}  // namespace

namespace clock_parts {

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

// The value at `fraction` of the sorted times.
uint64_t percentile(std::vector<uint32_t> times, double fraction) {
    if (times.empty()) {
        return 0;
    }
    const size_t at = std::min(times.size() - 1, static_cast<size_t>(fraction * times.size()));
    std::nth_element(times.begin(), times.begin() + static_cast<std::ptrdiff_t>(at), times.end());
    return times[at];
}

}  // namespace clock_parts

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
                                          {"stuck", service.value("stuck", false)},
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
            "set_rate, checkpoint)");
    }
    const std::string type = request["type"].get<std::string>();
    if (type == "status") {
        return status();
    }
    if (type == "checkpoint") {  // between two ticks: the tick and the last barrier stand still
        std::vector<CheckpointedModule> modules;
        for (const Entry& entry : entries) {
            modules.push_back({&entry.module.name, entry.module.service, entry.module.stamp,
                               entry.module.tickDeadline});
        }
        return checkpointReply(tick, lastBarrier, modules);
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
        // Run by the clock's loop (runStep), which answers once it is done.
        stepUntil = tick + ticks->get<uint64_t>();
        return nullptr;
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
                 "' (status, pause, resume, step, set_rate, checkpoint)");
}

namespace {

void echoIds(const json& request, json& reply) {
    if (request.is_object()) {
        for (const char* echoed : {kRequestIdKey, kReplyToKey}) {
            const auto found = request.find(echoed);
            if (found != request.end()) {
                reply[echoed] = *found;
            }
        }
    }
}

void publishReply(IIO& control, const std::string& topic, json reply) {
    try {
        control.publish(topic, std::move(reply));
    } catch (const std::exception&) {
        // The endpoint has logged why; nobody gets this answer.
    }
}

}  // namespace

// Up to a step request: the requests after it wait for its ticks.
void GameClock::State::answerControl() {
    while (options.control->hasMessages() > 0 && !stopping.load(std::memory_order_acquire)) {
        const Message request = options.control->pullMessage();
        json reply = handle(request.data);
        if (reply.is_null()) {
            stepReply = json{{"status", "success"}};
            echoIds(request.data, stepReply);
            return;
        }
        echoIds(request.data, reply);
        publishReply(*options.control, options.settings.replyTopic, std::move(reply));
    }
}

// The step in hand, resumed by a successor thread when a module's tick was
// given up on meanwhile.
void GameClock::State::runStep() {
    while (tick < stepUntil && !stopping.load(std::memory_order_acquire)) {
        runTick(TickSchedule::Duration{0});
    }
    // A pause at a tick of its own may have come on the way; the step stays paused.
    mode = Mode::Paused;
    showMode();
    stepUntil = 0;
    json reply = std::move(stepReply);
    reply["tick"] = tick;
    publishReply(*options.control, options.settings.replyTopic, std::move(reply));
}

json GameClock::stats() const {
    json figures = state->status();
    figures.erase("status");
    std::lock_guard<std::mutex> lock(state->statsMutex);
    figures["lateness_us_p50"] = percentile(state->lateness.kept, 0.5);
    figures["lateness_us_p99"] = percentile(state->lateness.kept, 0.99);
    if (!state->stuckCalls.empty()) {
        figures["stuck"] = state->stuckCalls;
    }
    return figures;
}

}  // namespace tamberline::details
