// What a journaled game needs of its clock: a start of its own, ticks run by a
// resume before it, and the messages its last barrier sent.
#include <mutex>
#include <string>
#include <thread>

#include "GameClockState.h"

namespace tamberline::details {

void GameClock::start() {
    std::lock_guard<std::mutex> lock(state->stopMutex);
    if (state->started || state->stopping.load(std::memory_order_acquire)) {
        return;
    }
    state->started = true;
    state->finished.store(false, std::memory_order_release);
    state->startKeeper();
    std::lock_guard<std::mutex> keeper(state->keeperMutex);
    state->thread = std::thread([s = state.get()] { s->lead(false); });
}

void GameClock::runTicks(uint64_t count) {
    for (uint64_t i = 0; i < count; ++i) {
        state->runTick(TickSchedule::Duration{0});
    }
}

uint64_t GameClock::tick() const {
    return state->tick;
}

std::vector<CarriedMessage> GameClock::carried() const {
    return state->lastBarrier;
}

}  // namespace tamberline::details
