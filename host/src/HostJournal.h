// The host's journal (the manifest's "journal" member): each request a module
// applies is kept with its stamp, marked in flight before the module applies it
// and applied or refused after, and its reply leaves once that outcome is
// durable; every checkpoint_every_ticks ticks (and at a clean stop) a checkpoint
// holds each stateful module's saved state and what the clock carries from one
// tick to the next. A resumed host loads the last checkpoint and applies the
// requests after it again at their stamps (Resume.cpp). A build without SQLite
// has none (HostJournalMissing.cpp). Internal to the host.
#pragma once

#include <chrono>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <spdlog/logger.h>
#include <nlohmann/json.hpp>

#include "GameClock.h"
#include "HostCheckpoint.h"
#include "tamberline/IIO.h"
#include "tamberline/Manifest.h"
#include "tamberline/ModuleHost.h"
#include "tamberline/ModuleService.h"

namespace tamberline::details {

// One hosted module as the journal sees it.
struct JournaledModule {
    std::string name;
    ModuleService* service = nullptr;
    TickStamp* stamp = nullptr;             // null without a clock
    std::string replyTopic;                 // where a refusal of its request in flight goes
    std::chrono::milliseconds deadline{0};  // for its saveState in a checkpoint; 0: none
};

// The text of the reply to a request that was in flight when the host died.
constexpr const char* kStoppedTheModule = "request refused: it stopped the module";

class HostJournal {
  public:
    // Creates the manifest's journal (an existing file is refused) or, with
    // `resume`, opens it and reads where to go on from. Throws
    // JournalRefusedError.
    HostJournal(const Manifest& manifest, const ModuleHostOptions& options,
                std::shared_ptr<spdlog::logger> logger);
    ~HostJournal();

    HostJournal(const HostJournal&) = delete;
    HostJournal& operator=(const HostJournal&) = delete;

    // The hook that keeps module `name`'s requests (its service's journal).
    std::shared_ptr<ModuleService::RequestJournal> hookFor(const std::string& name,
                                                           TickStamp* stamp);
    // The clock's options with the journal's part: its deferred start and the
    // call after each tick (checkpoints, tick marks).
    GameClock::Options clockOptions(GameClock::Options options);

    // Once every module is started, before the clock is made: with resume,
    // restores each module from the journal's last checkpoint (a module without
    // a state there is rebuilt from every request it applied since the start)
    // and returns where the clock goes on from; else returns `given`. Throws
    // JournalRefusedError when the checkpoint does not fit or a module refuses
    // its state.
    std::optional<HostCheckpoint> restore(std::vector<JournaledModule> modules,
                                          std::optional<HostCheckpoint> given);
    // Once the clock is made (not started; null without one): with resume,
    // applies the requests after the checkpoint again at their stamps and runs
    // the ticks the dead host ran (see Resume.cpp).
    void attach(GameClock* clock);
    // Once NATS is joined: answers each request that was in flight when the
    // host died with kStoppedTheModule, from `endpoint`.
    void sendRefusals(IIO& endpoint);
    // The checkpoint of a clean stop, once every service stopped; waits until
    // it is durable.
    void finalCheckpoint();

    // {"path", "sync", "requests", "checkpoints", "commits", "failed", ...} and,
    // after a resume, "resumed": {"tick", "checkpoint_tick", "applied_again",
    // "refused_in_flight"}.
    nlohmann::json stats() const;

    struct Impl;

  private:
    std::unique_ptr<Impl> impl;
};

}  // namespace tamberline::details
