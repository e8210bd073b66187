// The hold on a served module: one caller at a time in its code (the serving
// thread for a request or a reload, a clock for its tick). A holder whose call
// never returns must not take the others with it, so a waiting caller gives up
// as soon as the module is marked stuck rather than waiting on a call that may
// never end. Taking a free hold costs one compare-and-swap, as a mutex does;
// only a contended take parks on the condition variable. Internal to the host.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

namespace tamberline::details {

class ModuleHold {
  public:
    // Takes the hold, waiting while another has it; false, untaken, when the
    // module is stuck (see markStuck), at once: a stuck holder may never let
    // go. With `evenIfStuck` a free hold is taken all the same: a replacement
    // may take over from a stuck module once its call has returned.
    bool take(bool evenIfStuck = false) {
        if (ownerLock.try_lock()) {
            if (!isStuck.load(std::memory_order_acquire) || evenIfStuck) {
                return true;
            }
            ownerLock.unlock();
            return false;
        }
        std::unique_lock<std::mutex> lock(waitMutex);
        waiters.fetch_add(1, std::memory_order_seq_cst);
        bool taken = false;
        while (!isStuck.load(std::memory_order_acquire)) {
            if (ownerLock.try_lock()) {
                taken = true;
                break;
            }
            // Bounded: a release that saw no waiter yet may have come in between.
            freedSignal.wait_for(lock, std::chrono::milliseconds(1));
        }
        waiters.fetch_sub(1, std::memory_order_relaxed);
        return taken;
    }

    void release() {
        ownerLock.unlock();
        if (waiters.load(std::memory_order_seq_cst) != 0) {
            std::lock_guard<std::mutex> lock(waitMutex);
            freedSignal.notify_all();
        }
    }

    // The module is stuck in a call (its holder's, past its deadline): `why`
    // says which. Waiting takers give up at once.
    void markStuck(const std::string& why) {
        {
            std::lock_guard<std::mutex> lock(waitMutex);
            stuckReason = why;
            isStuck.store(true, std::memory_order_release);
        }
        freedSignal.notify_all();
    }

    // No longer stuck: the call returned, or a replacement took over.
    void clearStuck() {
        std::lock_guard<std::mutex> lock(waitMutex);
        stuckReason.clear();
        isStuck.store(false, std::memory_order_release);
    }

    bool stuck() const { return isStuck.load(std::memory_order_acquire); }

    // Why it is stuck; empty when it is not.
    std::string why() const {
        std::lock_guard<std::mutex> lock(waitMutex);
        return stuckReason;
    }

    // Whether a holder is in the module now (a look, not a take).
    bool held() {
        if (!ownerLock.try_lock()) {
            return true;
        }
        ownerLock.unlock();
        return false;
    }

  private:
    std::mutex ownerLock;
    mutable std::mutex waitMutex;
    std::condition_variable freedSignal;
    std::atomic<int> waiters{0};
    std::atomic<bool> isStuck{false};
    std::string stuckReason;  // under waitMutex
};

// Takes a hold for a scope; `taken` says whether it did.
class HeldModule {
  public:
    explicit HeldModule(ModuleHold& hold, bool evenIfStuck = false)
        : moduleHold(hold), taken(hold.take(evenIfStuck)) {}
    ~HeldModule() {
        if (taken) {
            moduleHold.release();
        }
    }
    HeldModule(const HeldModule&) = delete;
    HeldModule& operator=(const HeldModule&) = delete;

  private:
    ModuleHold& moduleHold;

  public:
    const bool taken;
};

}  // namespace tamberline::details
