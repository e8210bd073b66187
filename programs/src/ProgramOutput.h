// For the bridge's programs: their standard output carries results only. The
// bus writes its own console log lines to standard output, so the programs move
// those to standard error and keep the original standard output for themselves.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <string>

namespace tamberline::programs {

class ResultOutput {
  public:
    // Call before anything creates a logger.
    ResultOutput() {
        std::fflush(stdout);
        const int original = ::dup(STDOUT_FILENO);
        if (original >= 0 && ::dup2(STDERR_FILENO, STDOUT_FILENO) >= 0) {
            results = ::fdopen(original, "w");
        }
        if (results == nullptr) {
            results = stdout;
        }
    }
    ~ResultOutput() {
        if (results != stdout) {
            std::fclose(results);
        }
    }
    ResultOutput(const ResultOutput&) = delete;
    ResultOutput& operator=(const ResultOutput&) = delete;

    // The descriptor of the original standard output (a child process that
    // writes results of its own gets it as its standard output).
    int descriptor() const { return ::fileno(results); }

    // Writes one line and flushes it.
    void line(const std::string& text) {
        std::fputs(text.c_str(), results);
        std::fputc('\n', results);
        std::fflush(results);
    }

  private:
    std::FILE* results = nullptr;
};

}  // namespace tamberline::programs
