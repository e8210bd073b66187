// What the picture programs share: the error that ends a run with status 2,
// reading a JSON configuration file, output files that appear atomically,
// progress lines for a terminal, and the frame of main(). Not thread-safe; each
// program runs on one thread.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include <cairo.h>
#include <nlohmann/json.hpp>

#include "Palette.h"

namespace CLI {
class App;
}

namespace tamberline::viz {

// Bad options, an unreadable or invalid configuration, or an output that cannot
// be written: the program prints the message and exits with status 2.
class UsageError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// "invalid config <path>: <reason>", or "invalid config: <reason>" when no file
// was given (the module refused its own defaults).
UsageError invalidConfig(const std::string& path, const std::string& reason);

// Parses `path` as a JSON object. Throws UsageError when the file cannot be read,
// is not JSON, is not an object or nests too deeply to be handled safely.
nlohmann::json readConfigObject(const std::string& path);

// A file written under a temporary name in the destination's directory and
// renamed over the destination by commit(), so the destination never holds a
// partial file. A destination that is a symbolic link is written through: its
// target is replaced, never the link. An uncommitted output removes its temporary
// file when destroyed, and also when the run is ended by SIGINT, SIGTERM or SIGHUP
// (the first output installs handlers for those the caller does not ignore).
class AtomicOutput {
  public:
    // Creates the temporary file. Throws UsageError when `path` is (or links to)
    // something other than a regular file, is a link whose target cannot be
    // resolved, or its directory does not accept a new file.
    explicit AtomicOutput(std::string path);
    ~AtomicOutput();
    AtomicOutput(const AtomicOutput&) = delete;
    AtomicOutput& operator=(const AtomicOutput&) = delete;

    // The open temporary file; valid until commit().
    std::FILE* stream() const { return openFile; }
    const std::string& path() const { return destination; }

    // Whether both outputs would replace the same file, however their paths are
    // spelled: the same device and inode, or for a file that does not exist yet the
    // same name in the same directory.
    bool sameFileAs(const AtomicOutput& other) const;

    // Flushes, closes and renames the temporary file to the destination. Throws
    // UsageError (and removes the temporary file) when any step fails.
    void commit();

  private:
    void discard();

    struct Identity {
        dev_t device = 0;
        ino_t inode = 0;
        std::string name;  // empty for an existing file
    };

    std::string destination;  // as given, for messages
    std::string target;       // the file replaced: the destination with a link resolved
    Identity identity;
    std::string temporary;
    std::FILE* openFile = nullptr;
    int pendingSlot = -1;  // where the signal handler finds `temporary`, if anywhere
};

using Surface = std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)>;

// A new RGB24 image of the given size. Throws std::runtime_error when cairo
// cannot create it.
Surface createImage(int width, int height);

// Makes `colour` the source of the next drawing operations.
inline void setSourceColour(cairo_t* cr, Rgb colour) {
    cairo_set_source_rgb(cr, colour.r / 255.0, colour.g / 255.0, colour.b / 255.0);
}

// Encodes `surface` as PNG into `output` (not yet committed). Throws UsageError
// when cairo reports a failure.
void writePng(cairo_surface_t* surface, AtomicOutput& output);

// "<program>: <done>/<total> <unit>" lines on standard error, one per tenth of
// the work, only when standard error is a terminal and the work has at least
// `minimumTotal` steps. Whole lines, so they interleave cleanly with the
// module's own lines on standard output.
class Progress {
  public:
    Progress(std::string program, std::string unit, long long total, long long minimumTotal);
    // Counts one step done and reports when another tenth is complete.
    void advance();

  private:
    std::string program;
    std::string unit;
    long long total;
    long long step;
    long long nextReport;
    long long done = 0;
    bool enabled;
};

// Runs `body` after parsing the command line into `app`, and turns the outcome
// into the exit status: 0 on success (or --help), 2 for a CLI11 parse error or a
// UsageError, 1 for any other exception. Messages go to standard error.
int runTool(CLI::App& app, int argc, char** argv, const std::function<void()>& body);

}  // namespace tamberline::viz
