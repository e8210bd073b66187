// GameClock runs a hosted game in ticks, on a thread of its own: each tick it
// takes the modules in the manifest's order and, holding each one as its service
// allows between two requests (ModuleService::withModule), hands it the messages
// that arrived on its listened topics and, when the module takes part in that
// tick, its tick call. What the modules publish meanwhile is held and sent, in
// the same order, once every module is done: the barrier. Then, every
// report_every_ticks ticks, a tick report with a hash of each stateful module's
// saved state. Between ticks it answers the time-control requests of its control
// topic. A module that overruns its tick deadline is left behind, stuck, and
// the others go on. Internal to the host.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <spdlog/logger.h>
#include <nlohmann/json.hpp>

#include "HostCheckpoint.h"
#include "tamberline/IIO.h"
#include "tamberline/Manifest.h"
#include "tamberline/ModuleService.h"

namespace tamberline::details {

// Where a module's requests stand among its ticks: the last tick the clock ran
// for it and how many requests it applied since. Guarded by the module's hold
// (withModule), which both the clock and the service's stampReply take.
struct TickStamp {
    uint64_t tick = 0;
    uint64_t place = 0;
    // Raised by each swap of the module (under the hold), so that the clock reads
    // the new version's listened topics; read from anywhere for the status.
    std::atomic<uint64_t> generation{0};

    // Adds {"stamp": {"tick", "place"}} to a reply and counts the request.
    void stampReply(nlohmann::json& reply) {
        reply["stamp"] = nlohmann::json{{"tick", tick}, {"place", place}};
        ++place;
    }
};

// One module as the clock drives it.
struct ClockedModule {
    std::string name;
    ModuleService* service = nullptr;
    TickStamp* stamp = nullptr;
    uint32_t tickEvery = 1;
    // The module's second endpoint: it hears the listened topics and sends what
    // the module publishes (so a module never hears its own messages).
    std::shared_ptr<IIO> events;
    // The module's part of one tick (its messages, its tick and, on a report
    // tick, its state's hash) that runs longer is given up on: the module is
    // stuck (see ModuleService::markStuck), takes no more ticks until a reload
    // cures it, and the clock goes on on another thread. 0: no deadline.
    std::chrono::milliseconds tickDeadline{0};
};

class GameClock {
  public:
    struct Options {
        ManifestClock settings;
        uint64_t pauseAtTick = 0;      // pause once this tick is done; 0: never
        std::shared_ptr<IIO> control;  // subscribed to the control topic here
        std::shared_ptr<spdlog::logger> logger;
        // Where the game goes on from: its tick and the last barrier's messages
        // (the modules' states and places are restored by then).
        std::optional<HostCheckpoint> start{};
        // A journal's: called on the clock thread after each tick's barrier and
        // report (a checkpoint may read carried() there).
        std::function<void(uint64_t tick)> afterTick = nullptr;
        // The thread starts with start(), so that runTicks may run ticks first.
        bool deferStart = false;
    };

    GameClock(Options options, std::vector<ClockedModule> modules);
    ~GameClock();

    GameClock(const GameClock&) = delete;
    GameClock& operator=(const GameClock&) = delete;

    // Starts the thread of a clock made with deferStart; idempotent.
    void start();
    // Before start: runs `count` ticks on the caller (a resume, between the
    // requests it applies again).
    void runTicks(uint64_t count);
    // The tick the clock stands at, and what the last tick's barrier sent (which
    // the modules hear in the next): on the clock thread, before start or once
    // stopped.
    uint64_t tick() const;
    std::vector<CarriedMessage> carried() const;

    // Ends the thread between two ticks (a module's part of the tick in hand
    // is waited for up to its tick deadline); idempotent.
    void stop();
    // The clock's figures: tick, time, mode, rate_hz, ticks_skipped, lateness,
    // per module its tick figures and, when the clock gave up on a module's
    // tick, "stuck": what it gave up on. Any thread.
    nlohmann::json stats() const;

  private:
    struct State;
    std::unique_ptr<State> state;
};

}  // namespace tamberline::details
