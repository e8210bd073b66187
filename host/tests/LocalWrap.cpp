// Stand-in for HostedModule::wrap until the plugin library provides it.
#include <stdexcept>

#include "tamberline/HostedModule.h"

namespace tamberline {
namespace {
// Adapts either module revision to the one HostedModule interface. Each wrap overload takes
// ownership of a module and moves it into a Wrapped, whose calls go straight through to that
// module, exceptions included. The revision is fixed at compile time, and hasState tells a caller
// beforehand whether saveState and restoreState will work, since both throw std::logic_error for
// revision 2.
template <typename Module, unsigned Revision>
class Wrapped : public HostedModule {
  public:
    explicit Wrapped(std::unique_ptr<Module> m) : module(std::move(m)) {}
    std::string name() const override { return module->getName(); }
    unsigned revision() const override { return Revision; }
    void initialize(const nlohmann::json& c) override { module->initialize(c); }
    nlohmann::json process(const nlohmann::json& r) override { return module->process(r); }
    void shutdown() override { module->shutdown(); }
    bool hasState() const override { return Revision == 1; }
    nlohmann::json saveState() override {
        // The branch not taken is never instantiated, so a module type of revision 2 compiles here
        // without having a getState.
        if constexpr (Revision == 1) {
            return module->getState();
        } else {
            throw std::logic_error("no state");
        }
    }
    void restoreState(const nlohmann::json& s) override {
        if constexpr (Revision == 1) {
            module->setState(s);
        } else {
            throw std::logic_error("no state");
        }
    }

  private:
    std::unique_ptr<Module> module;
};
}  // namespace
std::unique_ptr<HostedModule> HostedModule::wrap(std::unique_ptr<state_revision::IModule> m) {
    return std::make_unique<Wrapped<state_revision::IModule, 1>>(std::move(m));
}
std::unique_ptr<HostedModule> HostedModule::wrap(std::unique_ptr<metadata_revision::IModule> m) {
    return std::make_unique<Wrapped<metadata_revision::IModule, 2>>(std::move(m));
}
}  // namespace tamberline
