// tamberline_host --supervise: the game runs in a child process (this program
// again, without --supervise, never through a shell), which is started again with
// --resume when it dies by a signal, so that a module that crashes costs the game
// a restart from its journal instead of its world. Each death is said in one line
// naming the module, what it was doing (the request's topic) and the signal, read
// from the crash line the child writes into a pipe the supervisor hands it.
// Restarts are bounded: a sixth death within a minute ends the supervisor with
// status 1 and one line. SIGINT and SIGTERM are passed to the child, SIGHUP too
// (a reload); the supervisor ends when the child ends by itself, with its status
// (128 + the signal for one killed while stopping). Part of tamberline_host.
#pragma once

#include <string>
#include <vector>

namespace tamberline::programs {

// The most restarts within kRestartWindowSeconds; one death more stops.
constexpr int kMaxRestarts = 5;
constexpr int kRestartWindowSeconds = 60;

// The variables that hand a supervised child the pipe for its crash line, and,
// after a crash inside a request, where the game died ({"module", "topic"}).
constexpr const char* kCrashReportFdVariable = "TAMBERLINE_CRASH_REPORT_FD";
constexpr const char* kDiedInVariable = "TAMBERLINE_DIED_IN";

// Where the game died, as the supervisor hands it over; empty when not in a request.
struct DiedIn {
    std::string module;
    std::string topic;
};

// Supervises the game: `arguments` are the program's own (argv[1..]) with
// --supervise taken out; `results` becomes the child's standard output (the
// program's own, which ResultOutput moved away). Returns the status to exit with.
int superviseGame(const char* program, const std::vector<std::string>& arguments, int results);

// In a supervised child, early in main: sends the crash line into the pipe the
// supervisor handed over (kCrashReportFdVariable), kept from the child's own
// children, and returns where the game died before (kDiedInVariable); both
// variables are taken out of the environment. Outside a supervisor it does
// nothing and returns nothing.
DiedIn takeSupervisorHandover();

}  // namespace tamberline::programs
