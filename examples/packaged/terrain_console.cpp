// Asks for the world map's component alone and takes the map's console lines: the
// console output is set in the base library, which the component must bring along.
#include <cstdio>
#include <string>

#include <tamberline/ConsoleOutput.h>
#include <tamberline/GlobalMapModule.h>

int main() {
    int lines = 0;
    tamberline::ConsoleOutput console;
    console.destination = tamberline::ConsoleOutput::Destination::Callback;
    console.callback = [&lines](tamberline::ConsoleStream, const std::string& line) {
        ++lines;
        std::printf("taken: %s\n", line.c_str());
    };
    tamberline::setConsoleOutput(console);
    tamberline::GlobalMapModule map;
    map.initialize(tamberline::GlobalMapModule::scenarioConfig());
    map.shutdown();
    return lines > 0 ? 0 : 1;
}
