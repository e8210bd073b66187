// Calls into a plugin that may never return. A module's code is not ours: an
// initialize that loops forever must not hold up the host, so such a call runs
// on a thread of its own and its caller waits a bounded time. A thread whose
// call ran past its deadline goes on alone, holding (through what the call
// captured) the module and so its plugin's code, which therefore stays mapped
// for as long as the call runs.
#pragma once

#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tamberline::details {

// A call that did not return within its deadline.
class CallTimedOut : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Runs `call` on a new thread and waits for it at most `deadline` (0: as long
// as it takes, on the caller's thread). Returns true when it returned in time,
// rethrowing what it threw; false when it did not: `abandoned` then runs on
// its thread once `call` returns, to dispose of what only that thread may touch
// now, and `what` names it in callsStillRunning until then. Throws
// std::system_error when no thread can be started.
bool callWithin(const std::string& what, std::chrono::milliseconds deadline,
                std::function<void()> call, std::function<void()> abandoned = {});

// callWithin, throwing CallTimedOut("<what> did not return within N ms") when
// the call ran past its deadline.
void callOrGiveUp(const std::string& what, std::chrono::milliseconds deadline,
                  std::function<void()> call, std::function<void()> abandoned = {});

// What ran past its deadline and has not returned yet, in this process.
std::vector<std::string> callsStillRunning();

}  // namespace tamberline::details
