// Helpers shared by the fuzz targets: bounded JSON parsing of the fuzz bytes,
// checked execution of one step, and the single way a target reports a broken
// invariant (abort, so libFuzzer keeps the input and the regression run fails).
// Header-only and stateless; each target runs on one thread.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include <nlohmann/json.hpp>

#include "tamberline/JsonDepth.h"

namespace tamberline::fuzz {

// Deeper documents are dropped before they reach the code under test. The limit
// lies well beyond the nesting the bus and the modules accept (kMaxJsonDepth of
// JsonDepth.h), so their refusal is exercised, and well inside what the JSON
// library's recursive copy and serialisation can do on a thread's stack.
constexpr int kMaxParsedDepth = 2048;
// Macros let short inputs build large values (see expandMacros); these bound
// the work they can ask for.
constexpr size_t kMaxExpandedText = size_t{1} << 22;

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
// JSON or that nests containers deeper than kMaxParsedDepth.
inline std::optional<nlohmann::json> parseBounded(const uint8_t* data, size_t size) {
    struct TooDeep {};
    using Json = nlohmann::json;
    const Json::parser_callback_t limitDepth = [](int depth, Json::parse_event_t event, Json&) {
        const bool opens =
            event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start;
        if (opens && depth >= kMaxParsedDepth) {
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

// Replaces, anywhere in `value`, an object {"!nest": n, "in": v} by v inside n
// arrays and an object {"!repeat": n, "text": s} by s written n times, so that
// deep values and long texts need only a few input bytes. The nesting of the
// result stays within kMaxParsedDepth and all repeated text within
// kMaxExpandedText; `depth` is the nesting of `value` itself, `budget` the text
// still allowed.
inline void expandMacros(nlohmann::json& value, size_t depth, size_t& budget) {
    const auto count = [&](const char* key) -> size_t {
        const nlohmann::json& n = value.at(key);
        return n.is_number_unsigned() ? n.get<size_t>() : 0;
    };
    const auto maxDepth = static_cast<size_t>(kMaxParsedDepth);
    if (value.is_object() && value.size() == 2 && value.contains("!nest") && value.contains("in")) {
        const size_t room = maxDepth > depth ? maxDepth - depth : 0;
        const size_t levels = std::min(count("!nest"), room);
        nlohmann::json inner = std::move(value.at("in"));
        expandMacros(inner, depth + levels, budget);
        for (size_t i = 0; i < levels; ++i) {
            inner = nlohmann::json::array({std::move(inner)});
        }
        value = std::move(inner);
    } else if (value.is_object() && value.size() == 2 && value.contains("!repeat") &&
               value.contains("text") && value.at("text").is_string()) {
        const std::string unit = value.at("text").get<std::string>();
        std::string text;
        for (size_t i = count("!repeat"); i > 0 && unit.size() <= budget && !unit.empty(); --i) {
            text += unit;
            budget -= unit.size();
        }
        value = text;
    } else if (value.is_structured()) {
        for (nlohmann::json& child : value) {
            expandMacros(child, depth + 1, budget);
        }
    }
}

// A value nested deeper than the modules accept may be refused with an invalid
// argument, whatever else the module documents.
inline bool isDepthRefusal(const std::exception& e, const nlohmann::json& value) {
    return dynamic_cast<const std::invalid_argument*>(&e) != nullptr &&
           tamberline::exceedsJsonDepth(value);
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

// The refusal of a module called `name` asked before it was initialized (or
// after it was shut down).
inline bool isNotInitializedRefusal(const std::exception& e, const std::string& name) {
    return typeid(e) == typeid(std::runtime_error) &&
           std::string(e.what()) == "Module " + name + " not initialized";
}

// Runs `check`, which reads a reply with the JSON library: whatever it throws
// means the reply lacks a member or has one of the wrong kind, a finding.
template <typename Check>
void requireReplyShape(Check&& check, const nlohmann::json& request, const nlohmann::json& reply) {
    try {
        check(request, reply);
    } catch (const std::exception& e) {
        finding(std::string("malformed reply (") + e.what() + "): " + reply.dump());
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

// Module targets read their input as one JSON document, its macros expanded
// (expandMacros): a single request (also used as the configuration), or an
// array [configuration, step, ...] of at most `maxSteps` steps, where a step is
// a request, "!shutdown" or "!initialize". A configuration or request nested
// deeper than the modules accept may also be refused with an invalid argument.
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
void initializeChecked(Module& module, const nlohmann::json& config,
                       const ModuleChecks<Module>& checks) {
    runStep(
        "initialize", [&] { module.initialize(config); },
        [&](const std::exception& e) {
            return checks.isDescribedInitFailure(e) || isDepthRefusal(e, config);
        });
}

template <typename Module>
void runScriptStep(Module& module, const nlohmann::json& config, const nlohmann::json& step,
                   const ModuleChecks<Module>& checks) {
    if (step == "!shutdown") {
        runStep(
            "shutdown", [&] { module.shutdown(); }, nothingDescribed);
    } else if (step == "!initialize") {
        initializeChecked(module, config, checks);
    } else {
        // Requests read their members before changing anything, so a refusal changes nothing.
        const std::string before = checks.snapshot(module);
        nlohmann::json reply;
        const auto described = [&](const std::exception& e) {
            return checks.isDescribedRequestFailure(e) || isDepthRefusal(e, step);
        };
        if (runStep(
                "process", [&] { reply = module.process(step); }, described)) {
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
    std::optional<nlohmann::json> document = parseBounded(data, size);
    if (!document) {
        return 0;
    }
    size_t budget = kMaxExpandedText;
    expandMacros(*document, 0, budget);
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
    initializeChecked(module, config, checks);
    for (const nlohmann::json& step : steps) {
        runScriptStep(module, config, step, checks);
    }
    checks.checkStillUsable(module);
    return 0;
}

}  // namespace tamberline::fuzz
