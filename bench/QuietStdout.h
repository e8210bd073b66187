// QuietStdout parks standard output on /dev/null for its lifetime: building an
// endpoint prints its start banner before its level can be set, and a benchmark
// that builds many would bury its results under them. Not thread-safe; one at a
// time, on the thread that runs the benchmark.
#pragma once

#include <cstdio>

#include <fcntl.h>
#include <unistd.h>

namespace tamberline::bench {

class QuietStdout {
  public:
    QuietStdout() {
        std::fflush(stdout);
        saved = dup(STDOUT_FILENO);
        const int devNull = open("/dev/null", O_WRONLY);
        if (saved >= 0 && devNull >= 0) {
            dup2(devNull, STDOUT_FILENO);
        }
        if (devNull >= 0) {
            close(devNull);
        }
    }
    ~QuietStdout() {
        std::fflush(stdout);
        if (saved >= 0) {
            dup2(saved, STDOUT_FILENO);
            close(saved);
        }
    }
    QuietStdout(const QuietStdout&) = delete;
    QuietStdout& operator=(const QuietStdout&) = delete;

  private:
    int saved = -1;
};

}  // namespace tamberline::bench
