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
        if (owner_.try_lock()) {
            if (!stuck_.load(std::memory_order_acquire) || evenIfStuck) {
                return true;
            }
            owner_.unlock();
            return false;
        }
        std::unique_lock<std::mutex> lock(waitMutex_);
        waiters_.fetch_add(1, std::memory_order_seq_cst);
        bool taken = false;
        while (!stuck_.load(std::memory_order_acquire)) {
            if (owner_.try_lock()) {
                taken = true;
                break;
            }
            // Bounded: a release that saw no waiter yet may have come in between.
            freed_.wait_for(lock, std::chrono::milliseconds(1));
        }
        waiters_.fetch_sub(1, std::memory_order_relaxed);
        return taken;
    }

    void release() {
        owner_.unlock();
        if (waiters_.load(std::memory_order_seq_cst) != 0) {
            std::lock_guard<std::mutex> lock(waitMutex_);
            freed_.notify_all();
        }
    }

    // The module is stuck in a call (its holder's, past its deadline): `why`
    // says which. Waiting takers give up at once.
    void markStuck(const std::string& why) {
        {
            std::lock_guard<std::mutex> lock(waitMutex_);
            why_ = why;
            stuck_.store(true, std::memory_order_release);
        }
        freed_.notify_all();
    }

    // No longer stuck: the call returned, or a replacement took over.
    void clearStuck() {
        std::lock_guard<std::mutex> lock(waitMutex_);
        why_.clear();
        stuck_.store(false, std::memory_order_release);
    }

    bool stuck() const { return stuck_.load(std::memory_order_acquire); }

    // Why it is stuck; empty when it is not.
    std::string why() const {
        std::lock_guard<std::mutex> lock(waitMutex_);
        return why_;
    }

    // Whether a holder is in the module now (a look, not a take).
    bool held() {
        if (!owner_.try_lock()) {
            return true;
        }
        owner_.unlock();
        return false;
    }

  private:
    std::mutex owner_;
    mutable std::mutex waitMutex_;
    std::condition_variable freed_;
    std::atomic<int> waiters_{0};
    std::atomic<bool> stuck_{false};
    std::string why_;  // under waitMutex_
};

// Takes a hold for a scope; `taken` says whether it did.
class HeldModule {
  public:
    explicit HeldModule(ModuleHold& hold, bool evenIfStuck = false)
        : hold_(hold), taken(hold.take(evenIfStuck)) {}
    ~HeldModule() {
        if (taken) {
            hold_.release();
        }
    }
    HeldModule(const HeldModule&) = delete;
    HeldModule& operator=(const HeldModule&) = delete;

  private:
    ModuleHold& hold_;

  public:
    const bool taken;
};

}  // namespace tamberline::details
