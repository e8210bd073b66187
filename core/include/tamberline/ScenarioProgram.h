/// @file
/// What the scenario programs (terrain_scenario, market_scenario,
/// routing_scenario) share: their lines, their pauses between steps and their
/// main. Header-only; not part of the bus's interface.
#pragma once

#include <chrono>
#include <exception>
#include <iostream>
#include <string>
#include <thread>

namespace tamberline::scenario {

/// Writes `line` and an end of line to standard output, flushed at once.
inline void say(const std::string& line) {
    std::cout << line << std::endl;
}

/// Sleeps `milliseconds`, to let a step's messages arrive before the next one.
inline void pause(int milliseconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

/// The body of a scenario program's main: says `title`, runs `scenario`, and
/// returns the program's exit status, 0 once it returns, or 1 after
/// "❌ Test failed: <what>" on standard error when it throws.
template <typename Scenario>
int runScenarioMain(const std::string& title, Scenario scenario) {
    say(title);
    try {
        scenario();
    } catch (const std::exception& error) {
        std::cerr << "❌ Test failed: " << error.what() << std::endl;
        return 1;
    }
    return 0;
}

}  // namespace tamberline::scenario
