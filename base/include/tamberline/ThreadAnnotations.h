// Lock rules the compiler checks: Clang's thread-safety analysis
// (-Wthread-safety) reads these attributes and refuses code that touches a
// guarded member without its lock, or calls a function without the lock it
// requires. Other compilers see nothing: every macro expands to nothing.
//
// The analysis knows a lock only through types that say they are one, and the
// standard library's mutexes and guards do not say so (with libstdc++), so the
// locks of tamberline are the annotated types below (or classes annotated the
// same way), and their guards are details::LockGuard, details::SharedLockGuard
// and details::UniqueLock.
#pragma once

#include <mutex>

#if defined(__clang__)
// One attribute of the analysis, for clang.
#define TAMBERLINE_THREAD_ANNOTATION(attribute) __attribute__((attribute))
#else
// Nothing: only clang checks the attributes.
#define TAMBERLINE_THREAD_ANNOTATION(attribute)
#endif

// A class whose objects are locks ("mutex" in the analysis' messages).
#define TAMBERLINE_CAPABILITY(name) TAMBERLINE_THREAD_ANNOTATION(capability(name))
// A class whose objects hold a lock for their lifetime.
#define TAMBERLINE_SCOPED_CAPABILITY TAMBERLINE_THREAD_ANNOTATION(scoped_lockable)
// A member read or written only with the lock held.
#define TAMBERLINE_GUARDED_BY(lock) TAMBERLINE_THREAD_ANNOTATION(guarded_by(lock))
// A pointer member whose target is read or written only with the lock held.
#define TAMBERLINE_PT_GUARDED_BY(lock) TAMBERLINE_THREAD_ANNOTATION(pt_guarded_by(lock))
// A function its caller calls with the lock(s) held exclusively.
#define TAMBERLINE_REQUIRES(...) TAMBERLINE_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// A function its caller calls with the lock(s) held, at least shared.
#define TAMBERLINE_REQUIRES_SHARED(...) \
    TAMBERLINE_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
// A function its caller calls without the lock(s): it takes them itself.
#define TAMBERLINE_EXCLUDES(...) TAMBERLINE_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// A function that takes the lock(s) exclusively (none named: the object itself).
#define TAMBERLINE_ACQUIRE(...) TAMBERLINE_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
// A function that takes the lock(s) shared (none named: the object itself).
#define TAMBERLINE_ACQUIRE_SHARED(...) \
    TAMBERLINE_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
// A function that lets go of the lock(s) held exclusively.
#define TAMBERLINE_RELEASE(...) TAMBERLINE_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
// A function that lets go of the lock(s) held shared.
#define TAMBERLINE_RELEASE_SHARED(...) \
    TAMBERLINE_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
// A function that lets go of the lock(s) however they are held.
#define TAMBERLINE_RELEASE_GENERIC(...) \
    TAMBERLINE_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
// A function that takes the lock when it returns `result`.
#define TAMBERLINE_TRY_ACQUIRE(...) \
    TAMBERLINE_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
// A function the analysis skips: its locking is beyond what the analysis follows
// (say why where it is used).
#define TAMBERLINE_NO_THREAD_SAFETY_ANALYSIS TAMBERLINE_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace tamberline::details {

// Neither copied nor assigned: a lock, or a guard whose copy would let go twice.
class Pinned {
  public:
    Pinned() = default;
    Pinned(const Pinned&) = delete;
    Pinned& operator=(const Pinned&) = delete;
};

// std::mutex, as a lock the analysis knows.
class TAMBERLINE_CAPABILITY("mutex") Mutex : Pinned {
  public:
    void lock() TAMBERLINE_ACQUIRE() { native.lock(); }
    bool try_lock() TAMBERLINE_TRY_ACQUIRE(true) { return native.try_lock(); }
    void unlock() TAMBERLINE_RELEASE() { native.unlock(); }

  private:
    std::mutex native;
};

// std::lock_guard for any annotated lock.
template <typename Lockable>
class TAMBERLINE_SCOPED_CAPABILITY LockGuard : Pinned {
  public:
    explicit LockGuard(Lockable& lock) TAMBERLINE_ACQUIRE(lock) : held(lock) { held.lock(); }
    ~LockGuard() TAMBERLINE_RELEASE() { held.unlock(); }

  private:
    Lockable& held;
};

// std::shared_lock for an annotated reader-writer lock (lock_shared, unlock_shared).
template <typename Lockable>
class TAMBERLINE_SCOPED_CAPABILITY SharedLockGuard : Pinned {
  public:
    explicit SharedLockGuard(Lockable& lock) TAMBERLINE_ACQUIRE_SHARED(lock) : held(lock) {
        held.lock_shared();
    }
    ~SharedLockGuard() TAMBERLINE_RELEASE() { held.unlock_shared(); }

  private:
    Lockable& held;
};

// std::unique_lock for any annotated lock: let go of and taken again in its
// scope, and what std::condition_variable_any waits with.
template <typename Lockable>
class TAMBERLINE_SCOPED_CAPABILITY UniqueLock : Pinned {
  public:
    explicit UniqueLock(Lockable& lock) TAMBERLINE_ACQUIRE(lock) : held(lock) {
        held.lock();
        owns = true;
    }
    ~UniqueLock() TAMBERLINE_RELEASE() {
        if (owns) {
            held.unlock();
        }
    }
    void lock() TAMBERLINE_ACQUIRE() {
        held.lock();
        owns = true;
    }
    void unlock() TAMBERLINE_RELEASE() {
        owns = false;
        held.unlock();
    }

  private:
    Lockable& held;
    bool owns = false;
};

}  // namespace tamberline::details
