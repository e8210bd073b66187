// Helpers shared by the fuzz targets: bounded JSON parsing of the fuzz bytes,
// checked execution of one step, and the single way a target reports a broken
// invariant (abort, so libFuzzer keeps the input and the regression run fails).
// Header-only and stateless; each target runs on one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <optional>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include <nlohmann/json.hpp>

namespace tamberline::fuzz {

// Deeper documents are dropped before they reach the code under test: the
// JSON library serialises recursively, and that recursion is not what we probe.
constexpr int kMaxJsonDepth = 32;

[[noreturn]] inline void finding(const std::string& what) {
    std::fprintf(stderr, "FUZZ FINDING: %s\n", what.c_str());
    std::fflush(stderr);
    std::abort();
}

// `what` is text, or a callable that builds the text: checks on hot paths pass a
// callable so that nothing is formatted while the invariant holds.
template <typename What>
void require(bool condition, What&& what) {
    if (condition) {
        return;
    }
    if constexpr (std::is_invocable_v<What>) {
        finding(what());
    } else {
        finding(std::string(what));
    }
}

// Parses the bytes as one JSON document. Returns nothing for text that is not
// JSON or that nests containers deeper than kMaxJsonDepth.
inline std::optional<nlohmann::json> parseBounded(const uint8_t* data, size_t size) {
    struct TooDeep {};
    using Json = nlohmann::json;
    const Json::parser_callback_t limitDepth = [](int depth, Json::parse_event_t event, Json&) {
        const bool opens =
            event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start;
        if (opens && depth >= kMaxJsonDepth) {
            throw TooDeep{};
        }
        return true;
    };
    try {
        Json parsed = Json::parse(data, data + size, limitDepth, /*allow_exceptions=*/false);
        if (parsed.is_discarded()) {
            return std::nullopt;
        }
        return parsed;
    } catch (const TooDeep&) {
        return std::nullopt;
    }
}

// For steps that must not throw at all.
inline bool nothingDescribed(const std::exception&) {
    return false;
}

// Runs one step of a target. Returns true when it completed; false when it threw
// an exception that `described` accepts. Any other exception is a finding.
template <typename Step, typename Described>
bool runStep(const std::string& label, Step&& step, Described&& described) {
    try {
        step();
        return true;
    } catch (const std::exception& e) {
        if (!described(e)) {
            finding(label + ": undescribed exception " + typeid(e).name() + ": " + e.what());
        }
        return false;
    } catch (...) {
        finding(label + ": exception outside the standard hierarchy");
    }
}

// The modules write their progress to standard output; the fuzz runs discard it.
inline void silenceStandardOutput() {
    static bool silenced = false;
    if (!silenced) {
        std::cout.rdbuf(nullptr);
        silenced = true;
    }
}

// A module that has been shut down must refuse `request` with its described error.
template <typename Module, typename Described>
void requireRefusedAfterShutdown(Module& module, const nlohmann::json& request,
                                 Described&& described) {
    module.shutdown();
    require(!runStep(
                "request after shutdown", [&] { module.process(request); }, described),
            "a shut-down module answered a request");
}

// Module targets read their input as one JSON document: a single request (also
// used as the configuration), or an array [configuration, step, ...] of at most
// `maxSteps` steps, where a step is a request, "!shutdown" or "!initialize".
// `ModuleChecks` supplies what differs per module: the failures the module may
// raise, a snapshot of its state, the shape of a good reply, and a known-good run
// that proves the module is still usable afterwards.
template <typename Module>
struct ModuleChecks {
    bool (*isDescribedInitFailure)(const std::exception&);
    bool (*isDescribedRequestFailure)(const std::exception&);
    std::string (*snapshot)(Module&);
    void (*checkReplyShape)(const nlohmann::json& request, const nlohmann::json& reply);
    void (*checkStillUsable)(Module&);
};

template <typename Module>
void runScriptStep(Module& module, const nlohmann::json& config, const nlohmann::json& step,
                   const ModuleChecks<Module>& checks) {
    if (step == "!shutdown") {
        runStep(
            "shutdown", [&] { module.shutdown(); }, nothingDescribed);
    } else if (step == "!initialize") {
        runStep(
            "initialize", [&] { module.initialize(config); }, checks.isDescribedInitFailure);
    } else {
        // Requests read their members before changing anything, so a refusal changes nothing.
        const std::string before = checks.snapshot(module);
        nlohmann::json reply;
        if (runStep(
                "process", [&] { reply = module.process(step); },
                checks.isDescribedRequestFailure)) {
            checks.checkReplyShape(step, reply);
        } else {
            require(checks.snapshot(module) == before, "a refused request changed the module");
        }
    }
}

template <typename Module>
int runModuleScript(const uint8_t* data, size_t size, size_t maxSteps,
                    const ModuleChecks<Module>& checks) {
    silenceStandardOutput();
    const std::optional<nlohmann::json> document = parseBounded(data, size);
    if (!document) {
        return 0;
    }
    const bool scripted = document->is_array() && !document->empty();
    const nlohmann::json& config = scripted ? document->front() : *document;
    std::vector<nlohmann::json> steps;
    if (scripted) {
        for (size_t i = 1; i < document->size() && steps.size() < maxSteps; ++i) {
            steps.push_back((*document)[i]);
        }
    } else {
        steps.push_back(*document);
    }

    Module module;
    runStep(
        "initialize", [&] { module.initialize(config); }, checks.isDescribedInitFailure);
    for (const nlohmann::json& step : steps) {
        runScriptStep(module, config, step, checks);
    }
    checks.checkStillUsable(module);
    return 0;
}

}  // namespace tamberline::fuzz
