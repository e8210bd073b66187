// Almanac is a game module built as a plugin (almanac.so): the game loads it at run
// time and could swap it for a rebuilt one without restarting. It names the season of
// a turn and counts the questions it answered, which it carries across a reload.
#include <string>

#include <tamberline/ModulePluginEntry.h>
#include <tamberline/market/IStatefulModule.h>
#include <tamberline/market/ModuleBase.h>
#include <nlohmann/json.hpp>

namespace {

class Almanac : public tamberline::metadata_revision::ModuleBase,
                public tamberline::IStatefulModule {
  public:
    Almanac() : ModuleBase("Almanac") {}

    nlohmann::json process(const nlohmann::json& request) override {
        static const char* const seasons[] = {"spring", "summer", "autumn", "winter"};
        const int turn = request.value("turn", 0);
        ++answered;
        return {{"season", seasons[((turn % 4) + 4) % 4]}, {"answered", answered}};
    }

    nlohmann::json saveState() const override { return {{"answered", answered}}; }
    void restoreState(const nlohmann::json& state) override {
        answered = state.at("answered").get<int>();
    }

  private:
    int answered = 0;
};

}  // namespace

TAMBERLINE_MODULE(Almanac, "Almanac")
