#include "tamberline/ConsoleOutput.h"

#include <iostream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "tamberline/Error.h"

namespace tamberline {
namespace {

// The destination is replaced as a whole and read as a whole: a writer copies the
// pointer under the lock and calls the callback outside it, so a callback may set a
// new destination and two writers never wait on each other's callback.
struct Destination {
    std::mutex mutex;
    std::shared_ptr<const ConsoleOutput> current =
        std::make_shared<const ConsoleOutput>();  // guarded by mutex
};

// Never destroyed: modules may write during static teardown.
Destination& destination() {
    static Destination* held = new Destination;
    return *held;
}

std::shared_ptr<const ConsoleOutput> current() {
    Destination& held = destination();
    std::lock_guard<std::mutex> lock(held.mutex);
    return held.current;
}

}  // namespace

void setConsoleOutput(const ConsoleOutput& output) {
    if (output.destination == ConsoleOutput::Destination::Callback && !output.callback) {
        throw InvalidArgument("Console output: the Callback destination needs a callback");
    }
    auto replacement = std::make_shared<const ConsoleOutput>(output);
    Destination& held = destination();
    std::lock_guard<std::mutex> lock(held.mutex);
    held.current.swap(replacement);
    // The old destination is released here or by the last writer still using it.
}

ConsoleOutput getConsoleOutput() {
    return *current();
}

void writeConsoleLine(ConsoleStream stream, const std::string& line) {
    const auto output = current();
    switch (output->destination) {
        case ConsoleOutput::Destination::StandardStreams:
            (stream == ConsoleStream::Error ? std::cerr : std::cout) << line << std::endl;
            break;
        case ConsoleOutput::Destination::Callback:
            output->callback(stream, line);
            break;
        case ConsoleOutput::Destination::Off:
            break;
    }
}

}  // namespace tamberline
