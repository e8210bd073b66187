#include "HostJournalImpl.h"

#include <functional>
#include <map>
#include <utility>

#include "tamberline/ModuleHost.h"

namespace tamberline::details {

namespace {

using nlohmann::json;

// A module's requests into the journal: marked in flight (durably, so that a
// crash inside the module leaves the mark behind) before the module applies
// each, and its outcome durable before the reply leaves. The stamp is read
// under the module's hold, as the service calls these.
class ModuleHook final : public ModuleService::RequestJournal {
  public:
    ModuleHook(std::shared_ptr<Journal> journal, std::shared_ptr<const PoisonList> poisoned,
               std::string module, TickStamp* stamp)
        : journal(std::move(journal)),
          poisoned(std::move(poisoned)),
          module(std::move(module)),
          stamp(stamp) {}

    int64_t begin(const Message& request) override {
        if (poisoned->refuses(module, request.topic, request.data)) {
            throw std::runtime_error(kStoppedTheModuleReason);  // refused unapplied, unkept
        }
        JournalRequest entry;
        entry.module = module;
        entry.topic = request.topic;
        entry.request = request.data;
        if (stamp != nullptr) {
            entry.tick = static_cast<int64_t>(stamp->tick);
            entry.place = static_cast<int64_t>(stamp->place);
        }
        journal->awaitDurable(journal->begin(entry));
        return entry.sequence;
    }
    uint64_t finish(int64_t entry, bool applied) override {
        return journal->finish(entry, applied);
    }
    void settle(uint64_t ticket) override { journal->awaitDurable(ticket); }

  private:
    std::shared_ptr<Journal> journal;
    std::shared_ptr<const PoisonList> poisoned;
    const std::string module;
    TickStamp* const stamp;
};

// What a journal belongs to: the modules, their configurations and tick
// shares, and the clock's step.
json identityOf(const Manifest& manifest) {
    json modules = json::array();
    for (const ManifestModule& module : manifest.modules) {
        modules.push_back(
            {{"name", module.name}, {"config", module.config}, {"tick_every", module.tickEvery}});
    }
    return {{"modules", std::move(modules)},
            {"rate_hz", manifest.hasClock ? json(manifest.clock.rateHz) : json()}};
}

}  // namespace

HostJournal::HostJournal(const Manifest& manifest, const ModuleHostOptions& hostOptions,
                         std::shared_ptr<spdlog::logger> logger)
    : impl(std::make_unique<Impl>()) {
    const bool resume = hostOptions.resume;
    impl->diedInModule = hostOptions.diedInModule;
    impl->diedOnTopic = hostOptions.diedOnTopic;
    impl->logger = std::move(logger);
    impl->checkpointEvery = manifest.hasClock ? manifest.journal.checkpointEveryTicks : 0;
    impl->resuming = resume;
    impl->clocked = manifest.hasClock;
    impl->path = manifest.journal.path;
    impl->sync = manifest.journal.sync;
    JournalOptions options;
    options.path = manifest.journal.path;
    options.identity = identityOf(manifest);
    try {
        options.sync = parseJournalSync(manifest.journal.sync);
        if (resume) {
            impl->journal = Journal::open(options);
            impl->point = impl->journal->resumePoint();
            impl->poisoned->add(impl->journal->poisoned());
        } else {
            impl->journal = Journal::create(options);
        }
    } catch (const std::exception& error) {
        throw JournalRefusedError(error.what());
    }
}

HostJournal::~HostJournal() = default;

std::shared_ptr<ModuleService::RequestJournal> HostJournal::hookFor(const std::string& name,
                                                                    TickStamp* stamp) {
    return std::make_shared<ModuleHook>(impl->journal, impl->poisoned, name, stamp);
}

GameClock::Options HostJournal::clockOptions(GameClock::Options options) {
    options.deferStart = true;
    options.afterTick = [journal = impl.get()](uint64_t tick) { journal->afterTick(tick); };
    return options;
}

std::optional<HostCheckpoint> HostJournal::restore(std::vector<JournaledModule> hosted,
                                                   std::optional<HostCheckpoint> given) {
    impl->modules = std::move(hosted);
    return impl->resuming ? impl->restoreCheckpoint() : std::move(given);
}

void HostJournal::attach(GameClock* gameClock) {
    impl->clock = gameClock;
    if (impl->resuming) {
        impl->resume();
        impl->point = JournalResumePoint{};
    }
}

void HostJournal::Impl::afterTick(uint64_t tick) {
    if (checkpointEvery != 0 && tick % checkpointEvery == 0) {
        checkpoint(tick);
        return;
    }
    // A fast clock runs thousands of ticks a second: the mark is kept a few
    // times a second at most, a resume running the ticks since by itself.
    const auto now = std::chrono::steady_clock::now();
    if (now - lastMark >= kMarkEvery) {
        lastMark = now;
        journal->markTick(static_cast<int64_t>(tick));
    }
}

std::vector<CheckpointedModule> HostJournal::Impl::checkpointed() const {
    std::vector<CheckpointedModule> each;
    for (const JournaledModule& module : modules) {
        each.push_back({&module.name, module.service, module.stamp, module.deadline});
    }
    return each;
}

// Every module held at once, so that the checkpoint holds exactly the requests
// up to its sequence number: the journal keeps each stateful module's state in
// a row of its own, and the clock's part (HostCheckpoint without the states)
// under "", which names no module.
Journal::Ticket HostJournal::Impl::checkpoint(uint64_t tick) {
    Journal::Ticket ticket = 0;
    HostCheckpoint taken;
    taken.tick = tick;
    if (clock != nullptr) {
        taken.pending = clock->carried();
    }
    const std::optional<std::string> skipped = captureAllHeld(taken, checkpointed(), [&] {
        std::map<std::string, json> states = std::move(taken.states);
        taken.states.clear();
        json clockPart = taken.toJson();
        clockPart.erase("states");
        states[""] = std::move(clockPart);
        ticket = journal->checkpoint(static_cast<int64_t>(tick), states);
        journal->markTick(static_cast<int64_t>(tick));
    });
    // A module stuck past its deadline stays so until a reload: said once, not
    // at every checkpoint it keeps from being taken.
    const bool stuckBefore = skipped && *skipped == "a module is stuck in a call";
    if (stuckBefore && !skipSaid) {
        logger->warn("no checkpoint at tick {}: a module is stuck in a call", tick);
    } else if (skipped && !stuckBefore) {
        logger->warn("no checkpoint at tick {} (a resume goes on from the one before): {}", tick,
                     *skipped);
    }
    skipSaid = skipped.has_value();
    return ticket;
}

void HostJournal::finalCheckpoint() {
    const Journal::Ticket ticket =
        impl->checkpoint(impl->clock != nullptr ? impl->clock->tick() : 0);
    try {
        impl->journal->awaitDurable(ticket);
    } catch (const std::exception& error) {
        impl->logger->warn("the journal's last checkpoint was not kept: {}", error.what());
    }
}

void HostJournal::sendRefusals(IIO& endpoint) {
    for (const JournalRequest& request : impl->refusals) {
        json reply = {{"error", kStoppedTheModule}};
        if (request.request.is_object()) {
            for (const char* echoed : {"request_id", "reply_to"}) {
                const auto found = request.request.find(echoed);
                if (found != request.request.end()) {
                    reply[echoed] = *found;
                }
            }
        }
        try {
            endpoint.publish(impl->modules.at(impl->indexOf(request.module)).replyTopic,
                             std::move(reply));
        } catch (const std::exception&) {
            // The endpoint has logged why; the client's own deadline tells it.
        }
    }
    impl->refusals.clear();
}

json HostJournal::stats() const {
    json stats = impl->journal->getStats();
    stats["path"] = impl->path;
    stats["sync"] = impl->sync;
    if (!impl->resumed.is_null()) {
        stats["resumed"] = impl->resumed;
    }
    return stats;
}

}  // namespace tamberline::details
