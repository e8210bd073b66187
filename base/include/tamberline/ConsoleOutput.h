// Where the console lines of the modules and of the hot-reload host go: the map's
// "[GlobalMapModule] ..." lines, the market's start line and the reload host's
// progress and failure lines. They are not log lines of the bus (see Logging.h for
// those); a host that owns its output chooses for both before it creates anything.
//
// The default writes each line to standard output (or, for the reload host's
// failures, standard error) and flushes it, as a console program expects. A host may
// turn them off or take them itself through a callback:
//
//   tamberline::ConsoleOutput output;
//   output.destination = tamberline::ConsoleOutput::Destination::Callback;
//   output.callback = [](tamberline::ConsoleStream, const std::string& line) { ... };
//   tamberline::setConsoleOutput(output);
//
// One destination serves the whole process (every library of tamberline linked into
// it, static or shared, shares this one library). Safe to use from any thread.
#pragma once

#include <functional>
#include <string>

#include "tamberline/Export.h"

namespace tamberline {

// The standard stream a line belongs on: ordinary progress, or a failure.
enum class ConsoleStream { Output, Error };

// Receives one line, without its end of line. Called on the thread that writes the
// line, possibly from several threads at once; it may call setConsoleOutput. What it
// throws reaches the caller of the module operation that wrote the line.
using ConsoleCallback = std::function<void(ConsoleStream stream, const std::string& line)>;

// The destination of the console lines; see setConsoleOutput.
struct ConsoleOutput {
    // Where the lines go.
    enum class Destination {
        StandardStreams,  // std::cout or std::cerr, each line ended and flushed
        Off,              // nothing is written anywhere
        Callback          // every line goes to `callback`
    };
    // Standard streams unless the host says otherwise.
    Destination destination = Destination::StandardStreams;
    // Used only with Destination::Callback; must then be set.
    ConsoleCallback callback;
};

// Replaces the destination of every console line written from now on.
// @throws InvalidArgument (a std::invalid_argument, tamberline/Error.h) when the
// destination is Callback and no callback is set; the destination is then unchanged.
// @throws std::bad_alloc when it cannot be copied.
TAMBERLINE_API void setConsoleOutput(const ConsoleOutput& output);

// A copy of the destination in force. Throws std::bad_alloc only when it cannot be
// copied.
TAMBERLINE_API ConsoleOutput getConsoleOutput();

// Writes one console line (without its end of line) to the destination in force.
// Used by the modules and the reload host; a host may use it for lines of its own.
// Throws what the callback throws, and std::bad_alloc.
TAMBERLINE_API void writeConsoleLine(ConsoleStream stream, const std::string& line);

}  // namespace tamberline
