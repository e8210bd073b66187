#include "HostCheckpoint.h"

#include <memory>
#include <stdexcept>
#include <utility>

#include "GameClock.h"
#include "PluginCall.h"
#include "tamberline/CrashReport.h"

namespace tamberline::details {

namespace {

using nlohmann::json;

[[noreturn]] void refuse(const std::string& why) {
    throw std::invalid_argument("the checkpoint " + why);
}

bool isWholeNumber(const json& value) {
    return value.is_number_unsigned() || (value.is_number_integer() && value.get<int64_t>() >= 0);
}

template <typename Kind>
const json& member(const json& value, const char* name, Kind kind, const char* expected) {
    const auto found = value.find(name);
    if (found == value.end() || !kind(*found)) {
        refuse(std::string("needs \"") + name + "\": " + expected);
    }
    return *found;
}

void requireKnown(const std::map<std::string, bool>& modules, const std::string& name,
                  const char* where) {
    if (modules.count(name) == 0) {
        refuse(std::string("names module '") + name.substr(0, 128) + "' in \"" + where +
               "\", which the manifest does not hold");
    }
}

}  // namespace

json HostCheckpoint::toJson() const {
    json carried = json::array();
    for (const CarriedMessage& message : pending) {
        carried.push_back(
            {{"module", message.module}, {"topic", message.topic}, {"message", message.message}});
    }
    return {
        {"tick", tick}, {"places", places}, {"states", states}, {"pending", std::move(carried)}};
}

HostCheckpoint HostCheckpoint::fromJson(const json& value,
                                        const std::map<std::string, bool>& modules) {
    if (!value.is_object()) {
        refuse("is not an object");
    }
    HostCheckpoint checkpoint;
    checkpoint.tick = member(value, "tick", isWholeNumber, "a whole number").get<uint64_t>();
    for (const auto& item :
         member(
             value, "places", [](const json& v) { return v.is_object(); }, "an object")
             .items()) {
        requireKnown(modules, item.key(), "places");
        if (!isWholeNumber(item.value())) {
            refuse("has a place of module '" + item.key() + "' that is no whole number");
        }
        checkpoint.places[item.key()] = item.value().get<uint64_t>();
    }
    for (const auto& item :
         member(
             value, "states", [](const json& v) { return v.is_object(); }, "an object")
             .items()) {
        requireKnown(modules, item.key(), "states");
        if (!modules.at(item.key())) {
            refuse("holds a state of module '" + item.key() + "', which carries none");
        }
        checkpoint.states[item.key()] = item.value();
    }
    for (const auto& [name, stateful] : modules) {
        if (stateful && checkpoint.states.count(name) == 0) {
            refuse("holds no state of module '" + name + "'");
        }
    }
    for (const json& message : member(
             value, "pending", [](const json& v) { return v.is_array(); }, "an array")) {
        if (!message.is_object() || !message.value("module", json()).is_string() ||
            !message.value("topic", json()).is_string() || !message.contains("message")) {
            refuse("has a pending message that is not {\"module\", \"topic\", \"message\"}");
        }
        CarriedMessage carried{message["module"], message["topic"], message["message"]};
        requireKnown(modules, carried.module, "pending");
        if (carried.topic.empty()) {
            refuse("has a pending message without a topic");
        }
        checkpoint.pending.push_back(std::move(carried));
    }
    return checkpoint;
}

void captureHeld(HostCheckpoint& checkpoint, const CheckpointedModule& module, HostedModule& held) {
    if (held.hasState()) {
        const CrashScope inside(*module.name, "saving its state for a checkpoint");
        try {
            checkpoint.states[*module.name] = held.saveState();
        } catch (const std::exception& error) {
            throw std::runtime_error("module '" + *module.name +
                                     "' could not save its state: " + error.what());
        }
    }
    checkpoint.places[*module.name] = module.stamp != nullptr ? module.stamp->place : 0;
}

void captureModules(HostCheckpoint& checkpoint, const std::vector<CheckpointedModule>& modules) {
    for (const CheckpointedModule& module : modules) {
        const bool held = module.service->withModule(
            [&](HostedModule& hosted) { captureHeld(checkpoint, module, hosted); });
        if (!held) {
            throw std::runtime_error("module '" + *module.name + "' is stuck in a call");
        }
    }
}

// One module's state and place on a thread of its own, which holds the module:
// past the module's deadline the caller leaves that thread in the module, marks
// the module stuck (nobody else takes it until a reload replaces it) and goes on.
static void captureWithin(HostCheckpoint& checkpoint, const CheckpointedModule& module) {
    if (module.deadline.count() <= 0) {
        captureModules(checkpoint, {module});
        return;
    }
    // The call's thread may outlive this checkpoint: it writes a copy of its own.
    auto part = std::make_shared<HostCheckpoint>();
    const std::string& name = *module.name;
    const bool returned =
        callWithin("saveState of module '" + name + "' (a checkpoint)", module.deadline,
                   [part, module] { captureModules(*part, {module}); });
    if (!returned) {
        const std::string why =
            "the module is stuck in its saveState for a checkpoint, which "
            "did not return within " +
            std::to_string(module.deadline.count()) + " ms";
        module.service->markStuck(why);
        throw std::runtime_error("saveState of module '" + name + "' did not return within " +
                                 std::to_string(module.deadline.count()) +
                                 " ms; the module is stuck");
    }
    for (auto& [key, state] : part->states) {
        checkpoint.states[key] = std::move(state);
    }
    for (const auto& [key, place] : part->places) {
        checkpoint.places[key] = place;
    }
}

json checkpointReply(uint64_t tick, const std::vector<CarriedMessage>& lastBarrier,
                     const std::vector<CheckpointedModule>& modules) {
    HostCheckpoint taken;
    taken.tick = tick;
    taken.pending = lastBarrier;
    try {
        for (const CheckpointedModule& module : modules) {
            captureWithin(taken, module);
        }
    } catch (const std::exception& error) {
        return json{{"status", "error"}, {"error", std::string("no checkpoint: ") + error.what()}};
    }
    return json{{"status", "success"}, {"checkpoint", taken.toJson()}};
}

HostCheckpoint restoreModules(const json& value, const std::vector<CheckpointedModule>& modules,
                              bool clocked) {
    std::map<std::string, bool> stateful;
    for (const CheckpointedModule& module : modules) {
        module.service->withModule(
            [&](HostedModule& hosted) { stateful[*module.name] = hosted.hasState(); });
    }
    const HostCheckpoint checkpoint = HostCheckpoint::fromJson(value, stateful);
    if (!clocked && (checkpoint.tick != 0 || !checkpoint.pending.empty())) {
        refuse("is of a game with a clock; this manifest has none");
    }
    for (const CheckpointedModule& module : modules) {
        module.service->withModule([&](HostedModule& hosted) {
            const auto state = checkpoint.states.find(*module.name);
            if (state != checkpoint.states.end()) {
                const CrashScope inside(*module.name, "restoring its state from a checkpoint");
                try {
                    hosted.restoreState(state->second);
                } catch (const std::exception& error) {
                    throw std::runtime_error("module '" + *module.name +
                                             "' refused the checkpoint's state: " + error.what());
                }
            }
            if (module.stamp != nullptr) {
                const auto place = checkpoint.places.find(*module.name);
                module.stamp->tick = checkpoint.tick;
                module.stamp->place = place != checkpoint.places.end() ? place->second : 0;
            }
        });
    }
    return checkpoint;
}

}  // namespace tamberline::details
