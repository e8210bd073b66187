#include "HostCheckpoint.h"

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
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

namespace {

// What the threads of one captureAllHeld share with it, under `mutex`;
// whichever leaves last frees it.
struct Holders {
    std::mutex mutex;
    std::condition_variable changed;
    size_t held = 0;     // threads in their module
    size_t refused = 0;  // threads whose module was stuck already
    size_t toSave = SIZE_MAX;
    size_t saved = 0;  // modules saved, in order
    std::string error;
    bool release = false;
    std::vector<HostCheckpoint> parts;
};

void holdAndSave(const std::shared_ptr<Holders>& shared, const CheckpointedModule& module,
                 size_t index) {
    const bool taken = module.service->withModule([&](HostedModule& hosted) {
        std::unique_lock<std::mutex> lock(shared->mutex);
        ++shared->held;
        shared->changed.notify_all();
        shared->changed.wait(lock, [&] { return shared->release || shared->toSave == index; });
        if (shared->release) {
            return;
        }
        lock.unlock();
        std::string error;
        try {
            captureHeld(shared->parts[index], module, hosted);
        } catch (const std::exception& thrown) {
            error = thrown.what();
        }
        lock.lock();
        shared->error = error;
        shared->saved = index + 1;
        shared->changed.notify_all();
        shared->changed.wait(lock, [&] { return shared->release; });
    });
    if (!taken) {
        std::lock_guard<std::mutex> lock(shared->mutex);
        ++shared->refused;
        shared->changed.notify_all();
    }
}

}  // namespace

std::optional<std::string> captureAllHeld(HostCheckpoint& checkpoint,
                                          const std::vector<CheckpointedModule>& modules,
                                          const std::function<void()>& whileHeld) {
    auto shared = std::make_shared<Holders>();
    shared->parts.resize(modules.size());
    std::vector<std::thread> threads;
    std::optional<size_t> hung;
    // Whatever happens, the holders let go and are joined (one left in its call, detached).
    const auto letGo = [&] {
        {
            std::lock_guard<std::mutex> lock(shared->mutex);
            shared->release = true;
        }
        shared->changed.notify_all();
        for (size_t i = 0; i < threads.size(); ++i) {
            if (hung == i) {
                threads[i].detach();
            } else {
                threads[i].join();
            }
        }
    };
    std::optional<std::string> why;
    try {
        // Taken one after the other in the manifest's order, so that two such
        // checkpoints never wait on each other.
        std::unique_lock<std::mutex> lock(shared->mutex);
        for (size_t i = 0; i < modules.size() && shared->refused == 0; ++i) {
            lock.unlock();
            threads.emplace_back(holdAndSave, shared, modules[i], i);
            lock.lock();
            shared->changed.wait(lock, [&] { return shared->held + shared->refused == i + 1; });
        }
        if (shared->refused != 0) {
            why = "a module is stuck in a call";
        }
        for (size_t i = 0; !why && i < modules.size(); ++i) {
            shared->toSave = i;
            shared->changed.notify_all();
            const auto done = [&] { return shared->saved == i + 1; };
            if (modules[i].deadline.count() <= 0) {
                shared->changed.wait(lock, done);
            } else if (!shared->changed.wait_for(lock, modules[i].deadline, done)) {
                hung = i;
                const std::string allowed = std::to_string(modules[i].deadline.count());
                modules[i].service->markStuck(
                    "the module is stuck in its saveState for a checkpoint, which did not "
                    "return within " +
                    allowed + " ms");
                why = "saveState of module '" + *modules[i].name + "' did not return within " +
                      allowed + " ms; the module is stuck";
            }
            if (!why && !shared->error.empty()) {
                why = shared->error;
            }
        }
        if (!why) {
            for (HostCheckpoint& part : shared->parts) {
                checkpoint.states.merge(part.states);
                checkpoint.places.merge(part.places);
            }
            lock.unlock();
            whileHeld();
        }
    } catch (...) {
        letGo();
        throw;
    }
    letGo();
    return why;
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
