// The sample game (examples/game.json) as the tests and benchmarks run it, and
// the host tests' module that dies on a request beside it.
#pragma once

#include <fstream>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

namespace tamberline::testing {

// The manifest at `manifest` (examples/game.json), each module's plugin taken
// from `modulesDir`, this build's modules folder.
inline nlohmann::json sampleGame(const std::string& manifest, const std::string& modulesDir) {
    std::ifstream in(manifest);
    nlohmann::json game = nlohmann::json::parse(in);
    for (nlohmann::json& module : game["modules"]) {
        module["plugin"] = modulesDir + "/" + module["name"].get<std::string>() + ".so";
    }
    return game;
}

// The module "fragile" (host/tests/fixtures/FragileModule.cpp, built as
// `plugin`), which dies on {"type": "crash"}, on fragile:request and fragile:response.
inline nlohmann::json fragileModule(const std::string& plugin,
                                    nlohmann::json config = nlohmann::json::object()) {
    return {{"name", "fragile"},
            {"plugin", plugin},
            {"config", std::move(config)},
            {"request_topic", "fragile:request"},
            {"reply_topic", "fragile:response"},
            {"tick_every", 0}};
}

}  // namespace tamberline::testing
