// A game module as a plugin: a scoreboard that adds points to players and lists
// them. Its scores are its state, so a rebuilt plugin takes over where it was.
#include <map>
#include <string>

#include "tamberline/ModulePluginEntry.h"
#include "tamberline/market/IStatefulModule.h"
#include "tamberline/market/ModuleBase.h"

class Scoreboard : public tamberline::ModuleBase, public tamberline::IStatefulModule {
  public:
    Scoreboard() : ModuleBase("Scoreboard") {}

    nlohmann::json process(const nlohmann::json& request) override {
        if (request.value("type", "") == "add") {
            scores[request.at("player").get<std::string>()] += request.value("points", 1);
        }
        return {{"scores", scores}, {"edition", 1}};
    }

    nlohmann::json saveState() const override { return scores; }
    void restoreState(const nlohmann::json& state) override {
        scores = state.get<std::map<std::string, int>>();
    }

  private:
    std::map<std::string, int> scores;
};

TAMBERLINE_MODULE(Scoreboard, "Scoreboard")
