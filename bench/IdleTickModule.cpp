// A module whose tick does nothing (idle_tick.so): what clock_bench measures the
// clock's own cost with.
#include "tamberline/ModulePluginEntry.h"
#include "tamberline/market/IModule.h"
#include "tamberline/market/ITickingModule.h"

namespace {

class IdleTickModule : public tamberline::metadata_revision::IModule,
                       public tamberline::ITickingModule {
  public:
    void initialize(const nlohmann::json&) override {}
    nlohmann::json process(const nlohmann::json&) override { return {{"ticks", ticks}}; }
    nlohmann::json getMetadata() const override { return nlohmann::json::object(); }
    void shutdown() override {}
    std::string getName() const override { return "idle"; }

    std::vector<std::string> listenTopics() const override { return {}; }
    void onMessage(const std::string&, const nlohmann::json&, tamberline::TickContext&) override {}
    void onTick(tamberline::TickContext&) override { ++ticks; }

  private:
    uint64_t ticks = 0;
};

}  // namespace

TAMBERLINE_MODULE(IdleTickModule, "idle")
