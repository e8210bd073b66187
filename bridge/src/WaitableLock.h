// A lock the thread-safety analysis knows that a std::condition_variable can
// wait on: details::Mutex needs std::condition_variable_any, which takes a lock
// of its own on every notify, a cost the bridge's hand-overs (one per message
// while a consumer waits) do not pay. Internal to the bridge library.
#pragma once

#include <mutex>

#include "tamberline/ThreadAnnotations.h"

namespace tamberline::nats_bridge {

class TAMBERLINE_CAPABILITY("mutex") WaitableMutex {
  public:
    void lock() TAMBERLINE_ACQUIRE() { mutex.lock(); }
    void unlock() TAMBERLINE_RELEASE() { mutex.unlock(); }
    std::mutex& native() { return mutex; }

  private:
    std::mutex mutex;
};

// Holds the lock from construction to destruction, but between unlock() and
// lock(). A wait on forWaiting() lets go of it only while blocked, which the
// analysis, seeing none of that, takes as held throughout, as it is for the
// code around the wait; a predicate states that it runs with the lock held.
class TAMBERLINE_SCOPED_CAPABILITY WaitableLock {
  public:
    explicit WaitableLock(WaitableMutex& mutex) TAMBERLINE_ACQUIRE(mutex) : held(mutex.native()) {}
    ~WaitableLock() TAMBERLINE_RELEASE() {}
    WaitableLock(const WaitableLock&) = delete;
    WaitableLock& operator=(const WaitableLock&) = delete;

    void lock() TAMBERLINE_ACQUIRE() { held.lock(); }
    void unlock() TAMBERLINE_RELEASE() { held.unlock(); }
    std::unique_lock<std::mutex>& forWaiting() { return held; }

  private:
    std::unique_lock<std::mutex> held;
};

}  // namespace tamberline::nats_bridge
