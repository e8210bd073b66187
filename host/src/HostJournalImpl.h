// What HostJournal holds, shared by its two files. Internal to the host.
#pragma once

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "HostJournal.h"
#include "PoisonList.h"
#include "tamberline/Journal.h"

namespace tamberline::details {

// How often a running clock's tick is marked in the journal at most.
constexpr std::chrono::milliseconds kMarkEvery{50};

struct HostJournal::Impl {
    std::shared_ptr<spdlog::logger> logger;
    std::shared_ptr<Journal> journal;
    std::string path;
    std::string sync;
    uint64_t checkpointEvery = 0;
    bool resuming = false;
    bool clocked = false;      // the manifest has a clock
    JournalResumePoint point;  // with resume, until attach
    std::vector<JournalRequest> refusals;
    // The requests the game died on, refused when sent again; shared with the hooks.
    std::shared_ptr<PoisonList> poisoned = std::make_shared<PoisonList>();
    std::string diedInModule, diedOnTopic;  // with resume: where the dead host died
    std::vector<JournaledModule> modules;
    GameClock* clock = nullptr;
    nlohmann::json resumed;  // what the resume did; null without one
    size_t appliedAgain = 0;

    std::chrono::steady_clock::time_point lastMark{};
    bool skipSaid = false;  // the last checkpoint was skipped, and said so

    void afterTick(uint64_t tick);
    Journal::Ticket checkpoint(uint64_t tick);
    // Resume.cpp:
    std::vector<CheckpointedModule> checkpointed() const;
    std::optional<HostCheckpoint> restoreCheckpoint();
    void resume();
    size_t replay(const std::vector<JournalRequest>& requests, bool stamped);
    void apply(const JournalRequest& request, size_t module, bool stamped);
    size_t indexOf(const std::string& module) const;
};

}  // namespace tamberline::details
