// The one way the tests and benchmarks run another program: started from an
// argument vector (no shell unless the test names one), its standard output and
// error piped to the test, written to files or handed a descriptor, waited for
// within a bound, signalled or killed, and its end read as an exit status or a
// signal. Each object owns its process and kills it when destroyed. Not
// thread-safe.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tamberline::testing {

// Where one of a child's standard streams goes.
struct ChildStream {
    enum class Kind {
        Inherit,     // the test's own stream
        Pipe,        // read by the test (ChildProcess::readLine, readToEnd)
        File,        // `path`, created or truncated
        Descriptor,  // `descriptor` of the test (a full pipe, a pseudo-terminal), left open
    };
    Kind kind = Kind::Inherit;
    std::string path;
    int descriptor = -1;

    static ChildStream inherit() { return {}; }
    static ChildStream pipe() { return {Kind::Pipe, "", -1}; }
    static ChildStream file(std::string path) { return {Kind::File, std::move(path), -1}; }
    static ChildStream fromDescriptor(int descriptor) { return {Kind::Descriptor, "", descriptor}; }
};

struct ChildOptions {
    std::string workingDirectory;  // empty: the test's
    ChildStream out = ChildStream::pipe();
    ChildStream err = ChildStream::inherit();

    // Both standard output and error piped to the test.
    static ChildOptions piped(std::string workingDirectory = "") {
        return {std::move(workingDirectory), ChildStream::pipe(), ChildStream::pipe()};
    }
};

class ChildProcess {
  public:
    // Starts `program` with `args`; its standard output is piped to this object,
    // its standard error is inherited. Throws std::runtime_error when it cannot start.
    ChildProcess(const std::string& program, const std::vector<std::string>& args,
                 const std::string& workingDirectory = "");
    // Starts `program` with `args`, its streams as `options` say. A program named
    // without a '/' is looked for on $PATH. One that cannot be run exits with
    // status 127 (126 when the working directory or a stream's file cannot be opened).
    ChildProcess(const std::string& program, const std::vector<std::string>& args,
                 const ChildOptions& options);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // The next line of standard output without its end of line, or nullopt at
    // end of output or after `timeout`.
    std::optional<std::string> readLine(std::chrono::milliseconds timeout);
    // Reads the piped streams until both have ended; false when `timeout` passed first.
    bool readToEnd(std::chrono::milliseconds timeout);
    // What the piped standard output and error wrote and no readLine took yet.
    const std::string& out() const { return outText; }
    const std::string& err() const { return errText; }

    // Sends `signal` (nothing once the process has ended).
    void signal(int signal);
    // Sends `signal` and waits for the exit; returns the exit status (128 + the
    // signal for a process killed by one), or -1 when it had to be killed after `grace`.
    int stop(int signal, std::chrono::milliseconds grace = std::chrono::seconds(5));
    // Waits for the process to end by itself; the exit status (128 + the signal
    // for a process killed by one), or -1 after `timeout`.
    int wait(std::chrono::milliseconds timeout);
    pid_t pid() const { return child; }

    // Once wait or stop saw the end: the exit status when the process exited,
    // otherwise -1; the signal that ended it, otherwise 0; the status as waitpid
    // gave it (WIFSIGNALED and the like read it).
    int exitCode() const;
    int termSignal() const;
    int rawStatus() const { return waitStatus.value_or(-1); }

  private:
    // Reads whatever a piped stream has ready within `timeout`; false once none
    // is left open or nothing came in time.
    bool pump(std::chrono::milliseconds timeout);

    pid_t child = -1;
    int output = -1;  // the read end of standard output's pipe, or -1
    int errors = -1;  // the read end of standard error's pipe, or -1
    std::string outText;
    std::string errText;
    std::optional<int> waitStatus;
};

// What a program run to its end left.
struct ChildRun {
    int status = -1;  // exit status, or -1 when it did not exit normally (or did not end)
    int signal = 0;   // the signal that ended it, 0 when it exited
    std::string out;  // standard output, when piped
    std::string err;  // standard error, when piped
};

// Runs `program` with `args` to its end, by default with both standard output and
// error piped; one that has not ended after `timeout` is killed (status -1, signal
// SIGKILL).
ChildRun runChild(const std::string& program, const std::vector<std::string>& args,
                  const ChildOptions& options = ChildOptions::piped(),
                  std::chrono::milliseconds timeout = std::chrono::minutes(5));

// Runs `program` with `args` in `workingDirectory` to its end, both its streams
// piped; throws std::runtime_error with the command and its standard error
// unless it exits with status 0.
void runOrThrow(const std::string& program, const std::vector<std::string>& args,
                const std::string& workingDirectory = "");

}  // namespace tamberline::testing
