// Test support for the picture programs: a scratch directory per test, running
// a program in it with its output captured, and decoding the PNG it wrote.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "TestSupport.h"

namespace tamberline::viz::testing {

// A fresh directory for one test, removed with everything in it at the end.
class ScratchDir {
  public:
    ScratchDir();

    // Where the program runs and writes; holds nothing but what the test and the
    // program put there.
    const std::filesystem::path& work() const { return workDir; }
    // Writes `text` to work()/name and returns the full path.
    std::filesystem::path write(const std::string& name, const std::string& text) const;
    // Names of the entries of work().
    std::set<std::string> entries() const;

  private:
    tamberline::testing::ScratchDir root;  // removed with everything in it
    std::filesystem::path workDir;
};

struct RunResult {
    int status = -1;  // exit status, or -1 when the program did not exit normally
    std::string out;
    std::string err;
};

// Runs `program` with `args` in `dir.work()`, standard output and error captured
// outside it, and waits for it. With `stderrTerminal` standard error is a
// pseudo-terminal instead of a file (its text still lands in `err`).
RunResult runProgram(const std::string& program, const std::vector<std::string>& args,
                     const ScratchDir& dir, bool stderrTerminal = false);

// Starts `program` with `args` in `dir.work()` with standard output a pipe that is
// already full, so the run stalls at its first line of output; waits (at most 30 s)
// until `temporaries` files whose names begin with "." have appeared in the
// directory, sends `signal`, and returns the wait status (-1 when the files never
// appeared; the program is then killed).
int signalWhileStalled(const std::string& program, const std::vector<std::string>& args,
                       const ScratchDir& dir, std::size_t temporaries, int signal);

// One bad invocation of a picture program.
struct FailureCase {
    const char* name;
    std::vector<std::string> args;  // "CONFIG" stands for the path of the config fixture
    std::string config;             // contents of the config fixture
    const char* message;            // part of the message on standard error
};

// Test names and failure messages show the case's name.
void PrintTo(const FailureCase& c, std::ostream* os);

// Writes each of `kept` (name to contents) into a fresh scratch directory, runs
// `program` there with `c.args`, "CONFIG" replaced by the path of `configName`
// holding `c.config`, and expects exit status 2, `c.message` on standard error,
// the directory's entries as they were before the run and every kept file
// unchanged. Failures are reported to the calling test.
void expectFailsWithoutWriting(const std::string& program, const FailureCase& c,
                               const std::string& configName,
                               const std::map<std::string, std::string>& kept);

struct Image {
    int width = 0;
    int height = 0;
    std::vector<uint32_t> pixels;  // 0x00RRGGBB, row-major

    uint32_t at(int x, int y) const { return pixels[static_cast<std::size_t>(y) * width + x]; }
};

// Decodes a PNG with cairo; fails the calling test (and returns an empty image)
// when cairo cannot read it.
Image decodePng(const std::filesystem::path& path);

std::string readFile(const std::filesystem::path& path);

}  // namespace tamberline::viz::testing
