// A resumed host's way back to where the dead one stood: each module the last
// checkpoint holds a state of takes that state, every other one is rebuilt from
// its configuration and each request it applied since the start; the clock
// stands at the checkpoint's tick with what its last barrier sent waiting for
// the modules again; then the requests applied after the checkpoint are applied
// again at their stamps (ticks run between them as they ran then), their replies
// not sent. A request that was in flight when the host died is not applied
// again: it is marked refused, and answered once NATS is joined (sendRefusals).
#include <algorithm>
#include <exception>
#include <utility>

#include "HostJournalImpl.h"
#include "tamberline/CrashReport.h"
#include "tamberline/ModuleHost.h"
#include "tamberline/StampOrder.h"

namespace tamberline::details {

using nlohmann::json;

size_t HostJournal::Impl::indexOf(const std::string& module) const {
    for (size_t i = 0; i < modules.size(); ++i) {
        if (modules[i].name == module) {
            return i;
        }
    }
    return modules.size();
}

std::optional<HostCheckpoint> HostJournal::Impl::restoreCheckpoint() {
    const auto clockPart = point.states.find("");
    if (clockPart == point.states.end()) {
        return std::nullopt;  // died before its first checkpoint: every request is replayed
    }
    json whole = clockPart->second;
    whole["states"] = json::object();
    for (const auto& [module, state] : point.states) {
        if (!module.empty()) {
            whole["states"][module] = state;
        }
    }
    std::optional<HostCheckpoint> restored;
    try {
        restored = restoreModules(whole, checkpointed(), clocked);
    } catch (const std::exception& error) {
        throw JournalRefusedError(path + ": its checkpoint of tick " + std::to_string(point.tick) +
                                  " does not fit this game: " + error.what());
    }
    // A module that keeps no state is rebuilt from every request it applied.
    std::set<std::string> rebuilt;
    for (const JournaledModule& module : modules) {
        if (restored->states.count(module.name) == 0) {
            rebuilt.insert(module.name);
        }
    }
    if (!rebuilt.empty()) {
        appliedAgain += replay(journal->appliedThrough(point.afterSeq, rebuilt), false);
    }
    return restored;
}

void HostJournal::Impl::apply(const JournalRequest& request, size_t module, bool stamped) {
    const JournaledModule& target = modules[module];
    target.service->withModule([&](HostedModule& hosted) {
        try {
            const CrashScope inside(target.name, "handling a request again on", request.topic);
            hosted.process(request.request);
        } catch (const std::exception& error) {
            // It was applied the first time: a module that refuses it now is not
            // deterministic, and its state differs from the dead host's.
            logger->warn("module '{}' threw on request {} of the journal, applied again: {}",
                         target.name, request.sequence, error.what());
        }
        if (stamped && target.stamp != nullptr) {
            target.stamp->place = static_cast<uint64_t>(request.place) + 1;
        }
    });
}

size_t HostJournal::Impl::replay(const std::vector<JournalRequest>& requests, bool stamped) {
    std::vector<std::pair<RequestStamp, const JournalRequest*>> order;
    order.reserve(requests.size());
    for (const JournalRequest& request : requests) {
        const size_t module = indexOf(request.module);
        if (module < modules.size()) {
            order.emplace_back(RequestStamp{static_cast<uint64_t>(request.tick), module,
                                            static_cast<uint64_t>(request.place)},
                               &request);
        }
    }
    if (stamped && clock != nullptr) {
        sortByStamp(order, [](const auto& item) { return item.first; });
    }
    for (const auto& [stamp, request] : order) {
        if (stamped && clock != nullptr && stamp.tick > clock->tick()) {
            clock->runTicks(stamp.tick - clock->tick());
        }
        apply(*request, stamp.module, stamped);
    }
    return order.size();
}

void HostJournal::Impl::resume() {
    size_t again = appliedAgain;
    again += replay(point.applied, true);
    // The ticks the dead host ran after its last request, with none to apply.
    uint64_t standing = static_cast<uint64_t>(point.standing);
    for (const JournalRequest& request : point.inFlight) {
        standing = std::max(standing, static_cast<uint64_t>(request.tick));
    }
    if (clock != nullptr && standing > clock->tick()) {
        clock->runTicks(standing - clock->tick());
    }
    for (const JournalRequest& request : point.inFlight) {
        // The one its module died on is poisoned; the others were only cut off.
        if (request.module == diedInModule && request.topic == diedOnTopic) {
            journal->poison(request.sequence);
            poisoned->add(request);
        } else {
            journal->finish(request.sequence, false);
        }
        const size_t module = indexOf(request.module);
        if (module < modules.size() && modules[module].stamp != nullptr) {
            TickStamp& stamp = *modules[module].stamp;
            modules[module].service->withModule([&](HostedModule&) {
                if (stamp.tick == static_cast<uint64_t>(request.tick)) {
                    stamp.place = std::max(stamp.place, static_cast<uint64_t>(request.place) + 1);
                }
            });
        }
        refusals.push_back(request);
    }
    const uint64_t tick = clock != nullptr ? clock->tick() : 0;
    resumed = {{"tick", tick},
               {"checkpoint_tick", point.tick},
               {"applied_again", again},
               {"refused_in_flight", refusals.size()}};
    // The next resume starts here rather than replaying all of this again.
    journal->awaitDurable(checkpoint(tick));
}

}  // namespace tamberline::details
