// The clock's keeper: a module's part of a tick that overruns its deadline
// cannot be interrupted (it is the module's code), so the keeper leaves the
// clock thread inside it and starts another that finishes the tick without
// that module and goes on with the game. The thread left behind, should its
// call ever return, leaves at once (clock_parts::Abandoned) and touches only
// what belongs to its stuck module.
//
// The clock thread pays for this with a store when it enters a module's part
// and a compare-and-swap when it leaves it; the keeper looks every quarter of
// the shortest deadline.
#include <algorithm>
#include <exception>
#include <string>
#include <system_error>

#include "GameClockState.h"

namespace tamberline::details {

namespace {

// The call the running clock thread entered last; the keeper moves callSeq on
// past it when it gives up, which this thread then sees.
thread_local uint64_t tlCall = 0;

int64_t sinceEpochNs(clock_parts::Clock::time_point at) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
}

}  // namespace

void GameClock::State::lead(bool resuming) {
    try {
        if (resuming) {
            finishTick();
        }
        run(resuming);
        finished.store(true, std::memory_order_release);
    } catch (const clock_parts::Abandoned&) {
        // Given up on: the keeper has handed the clock on. The last touch.
        leftBehind.fetch_sub(1, std::memory_order_acq_rel);
    }
}

void GameClock::State::beginCall(size_t i, Clock::time_point started) {
    if (keeperLook.count() == 0) {
        return;
    }
    callEntry.store(i, std::memory_order_relaxed);
    callStartNs.store(sinceEpochNs(started), std::memory_order_relaxed);
    tlCall = callSeq.load(std::memory_order_relaxed) + 1;
    callSeq.store(tlCall, std::memory_order_release);
}

void GameClock::State::endCall() {
    if (keeperLook.count() == 0) {
        return;
    }
    uint64_t expected = tlCall;
    if (!callSeq.compare_exchange_strong(expected, tlCall + 1, std::memory_order_acq_rel)) {
        throw clock_parts::Abandoned{};
    }
}

// Between the module's calls within its part of a tick: a thread given up on
// makes no further call into it.
void GameClock::State::stillInCharge() const {
    if (keeperLook.count() != 0 && callSeq.load(std::memory_order_relaxed) != tlCall) {
        throw clock_parts::Abandoned{};
    }
}

void GameClock::State::startKeeper() {
    std::chrono::milliseconds shortest{0};
    for (const Entry& entry : entries) {
        if (entry.module.tickDeadline.count() > 0 &&
            (shortest.count() == 0 || entry.module.tickDeadline < shortest)) {
            shortest = entry.module.tickDeadline;
        }
    }
    if (shortest.count() == 0) {
        return;
    }
    keeperLook = std::clamp<std::chrono::milliseconds>(shortest / 4, std::chrono::milliseconds(1),
                                                       std::chrono::milliseconds(250));
    keeper = std::thread([this] { keep(); });
}

void GameClock::State::stopKeeper() {
    if (!keeper.joinable()) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(keeperMutex);
        keeperStop = true;
    }
    keeperWake.notify_all();
    keeper.join();
}

void GameClock::State::keep() {
    std::unique_lock<std::mutex> lock(keeperMutex);
    while (!keeperStop) {
        keeperWake.wait_for(lock, keeperLook);
        const uint64_t seq = callSeq.load(std::memory_order_acquire);
        if (keeperStop || (seq & 1) == 0) {
            continue;
        }
        const size_t i = callEntry.load(std::memory_order_acquire);
        const int64_t started = callStartNs.load(std::memory_order_acquire);
        const std::chrono::milliseconds deadline = entries[i].module.tickDeadline;
        const auto ran = std::chrono::nanoseconds(sinceEpochNs(Clock::now()) - started);
        if (deadline.count() == 0 || ran < deadline) {
            continue;
        }
        uint64_t expected = seq;
        // Fails when the call ended meanwhile, or another began: nothing to give up.
        if (callSeq.compare_exchange_strong(expected, seq + 1, std::memory_order_acq_rel)) {
            giveUp(i);
        }
    }
}

// Under keeperMutex, the thread in charge left in module `i`'s call: what it
// wrote before entering it (the tick in hand) is ours to read now.
void GameClock::State::giveUp(size_t i) {
    Entry& entry = entries[i];
    entry.stuck = true;
    leftBehind.fetch_add(1, std::memory_order_acq_rel);
    const std::string tickText = std::to_string(current.k);
    const std::string deadlineText = std::to_string(entry.module.tickDeadline.count());
    {
        std::lock_guard<std::mutex> stats(statsMutex);
        stuckCalls.push_back("module '" + entry.module.name + "' in its part of tick " + tickText);
    }
    entry.module.service->markStuck("the module is stuck in its part of tick " + tickText +
                                    ", which did not return within " + deadlineText + " ms");
    options.logger->error(
        "module '{}' did not finish its part of tick {} within {} ms: it is stuck, takes no more "
        "ticks and its requests are refused until a reload; the clock goes on without it",
        entry.module.name, tickText, deadlineText);
    thread.detach();
    if (stopping.load(std::memory_order_acquire)) {
        finished.store(true, std::memory_order_release);
        return;
    }
    try {
        thread = std::thread([this] { lead(true); });
    } catch (const std::system_error& error) {
        options.logger->error("the clock cannot go on: no thread for it ({})", error.what());
        finished.store(true, std::memory_order_release);
    }
}

}  // namespace tamberline::details
