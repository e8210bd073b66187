#include "PluginCall.h"

#include <atomic>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <utility>

namespace tamberline::details {

namespace {

std::mutex runningMutex;
std::multiset<std::string>& running() {
    static auto* names = new std::multiset<std::string>();  // outlives every detached thread
    return *names;
}

// What the caller and the call's thread share; whichever leaves last frees it.
struct Call {
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    bool givenUp = false;
    std::exception_ptr error;
    std::function<void()> run;
    std::function<void()> abandoned;
    std::string what;
};

}  // namespace

bool callWithin(const std::string& what, std::chrono::milliseconds deadline,
                std::function<void()> call, std::function<void()> abandoned) {
    if (deadline.count() <= 0) {
        call();
        return true;
    }
    auto shared = std::make_shared<Call>();
    shared->run = std::move(call);
    shared->abandoned = std::move(abandoned);
    shared->what = what;
    std::thread([shared] {
        std::exception_ptr error;
        try {
            shared->run();
        } catch (...) {
            error = std::current_exception();
        }
        std::unique_lock<std::mutex> lock(shared->mutex);
        shared->done = true;
        // Moved, not copied: this thread lets go of the exception under the
        // mutex, so that no count of it is dropped here after the caller has it.
        shared->error = std::move(error);
        if (!shared->givenUp) {
            shared->finished.notify_all();
            return;
        }
        lock.unlock();
        {
            std::lock_guard<std::mutex> names(runningMutex);
            running().erase(running().find(shared->what));
        }
        if (shared->abandoned) {
            try {
                shared->abandoned();
            } catch (...) {
                // Nobody waits for it any more; what it disposes of is gone either way.
            }
        }
    }).detach();
    std::unique_lock<std::mutex> lock(shared->mutex);
    if (!shared->finished.wait_for(lock, deadline, [&] { return shared->done; })) {
        shared->givenUp = true;
        std::lock_guard<std::mutex> names(runningMutex);
        running().insert(shared->what);
        return false;
    }
    if (shared->error) {
        std::rethrow_exception(shared->error);
    }
    return true;
}

void callOrGiveUp(const std::string& what, std::chrono::milliseconds deadline,
                  std::function<void()> call, std::function<void()> abandoned) {
    if (!callWithin(what, deadline, std::move(call), std::move(abandoned))) {
        throw CallTimedOut(what + " did not return within " + std::to_string(deadline.count()) +
                           " ms");
    }
}

std::vector<std::string> callsStillRunning() {
    std::lock_guard<std::mutex> names(runningMutex);
    return {running().begin(), running().end()};
}

}  // namespace tamberline::details
