// What a process that dies by a signal inside a module says first: one line on
// standard error naming the module and what it was doing, for instance
//
//   tamberline_host: module 'economy' died handling a request on 'economy:request' (SIGSEGV)
//
// after which the process dies by the same signal, as it would have (a supervisor
// or a shell sees the same status). A CrashScope marks the calling thread as
// inside a module for its lifetime; installCrashReport installs the handler of
// SIGSEGV, SIGBUS, SIGFPE, SIGILL and SIGABRT that writes the line. The handler
// only reads a fixed table and calls write(2), so it is async-signal-safe, and it
// runs on a stack of its own in every thread that entered a scope, so a module
// that overflowed its stack is still named.
//
// Thread safety: scopes may be entered on any number of threads at once (up to
// kCrashReportThreads threads are named; more are served, not named). Scopes do
// not nest: an inner scope replaces the outer one's text until it ends.
#pragma once

#include <string_view>

#include "tamberline/Export.h"

namespace tamberline {

/// How many threads the crash report can name at once.
constexpr int kCrashReportThreads = 256;

/// Marks the calling thread as inside `module`, doing `activity` on `subject` (e.g.
/// "handling a request on" 'economy:request'; no subject: the activity alone),
/// until destroyed. All three are copied (clipped to a few hundred bytes). Never
/// throws.
class TAMBERLINE_API CrashScope {
  public:
    /// Enters the scope on the calling thread.
    CrashScope(std::string_view module, std::string_view activity,
               std::string_view subject = {}) noexcept;
    /// Leaves it: a death after this names nothing.
    ~CrashScope();
    CrashScope(const CrashScope&) = delete;
    CrashScope& operator=(const CrashScope&) = delete;

  private:
    int slot;
};

/// Installs the handlers; `program` begins each line (copied; clipped). Call once,
/// early, on the main thread. Returns false when sigaction failed.
TAMBERLINE_API bool installCrashReport(std::string_view program) noexcept;

/// Writes the line to `fd` instead of standard error (a pipe a supervisor reads
/// and says it from; -1: standard error again). Call early, as installCrashReport.
TAMBERLINE_API void redirectCrashReport(int fd) noexcept;

}  // namespace tamberline
