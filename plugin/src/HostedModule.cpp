#include "tamberline/HostedModule.h"

#include <functional>
#include <stdexcept>
#include <utility>

#include "HostedModuleFactory.h"
#include "PluginThreads.h"
#include "tamberline/IStatefulModule.h"

namespace tamberline {

namespace {

template <typename Interface>
using ModuleOwner = std::unique_ptr<Interface, std::function<void(Interface*)>>;

std::logic_error noState(const std::string& name) {
    return std::logic_error("Module " + name + " offers no state to carry across a reload");
}

// What both revisions share: the module, how it is deleted, and whatever must outlive
// it (the plugin its code lives in). Members are destroyed in reverse order, so the
// module goes before the plugin that holds its code. A plugin's lifecycle calls run
// under its thread mark (see PluginThreads.h); a module made in the host has none.
template <typename Interface>
class HostedBase : public HostedModule {
  public:
    HostedBase(ModuleOwner<Interface> owned, std::shared_ptr<const void> keepAlive,
               const std::string* mark)
        : alive(std::move(keepAlive)), threadMark(mark), module(std::move(owned)) {
        if (!module) {
            throw std::invalid_argument("HostedModule::wrap: no module");
        }
        asTicking = dynamic_cast<ITickingModule*>(module.get());
    }
    ITickingModule* ticking() override { return asTicking; }
    std::string name() const override { return module->getName(); }
    void initialize(const nlohmann::json& config) override {
        const details::ThreadMarkScope marked(threadMark);
        module->initialize(config);
    }
    nlohmann::json process(const nlohmann::json& request) override {
        return module->process(request);
    }
    void shutdown() override {
        const details::ThreadMarkScope marked(threadMark);
        module->shutdown();
    }

  protected:
    std::shared_ptr<const void> alive;
    const std::string* threadMark;  // the plugin's, which alive holds; null for none
    ModuleOwner<Interface> module;
    ITickingModule* asTicking = nullptr;
};

// The state revision carries its state through its own getState/setState.
class StateRevisionModule final : public HostedBase<state_revision::IModule> {
  public:
    using HostedBase::HostedBase;
    unsigned revision() const override { return TAMBERLINE_STATE_REVISION; }
    bool hasState() const override { return true; }
    nlohmann::json saveState() override {
        const details::ThreadMarkScope marked(threadMark);
        return module->getState();
    }
    void restoreState(const nlohmann::json& state) override {
        const details::ThreadMarkScope marked(threadMark);
        module->setState(state);
    }
};

// The metadata revision has no state calls; a module may add them with IStatefulModule.
class MetadataRevisionModule final : public HostedBase<metadata_revision::IModule> {
  public:
    MetadataRevisionModule(ModuleOwner<metadata_revision::IModule> owned,
                           std::shared_ptr<const void> keepAlive, const std::string* mark)
        : HostedBase(std::move(owned), std::move(keepAlive), mark),
          asStateful(dynamic_cast<IStatefulModule*>(module.get())) {}
    unsigned revision() const override { return TAMBERLINE_METADATA_REVISION; }
    bool hasState() const override { return asStateful != nullptr; }
    nlohmann::json saveState() override {
        if (asStateful == nullptr) {
            throw noState(name());
        }
        const details::ThreadMarkScope marked(threadMark);
        return asStateful->saveState();
    }
    void restoreState(const nlohmann::json& state) override {
        if (asStateful == nullptr) {
            throw noState(name());
        }
        const details::ThreadMarkScope marked(threadMark);
        asStateful->restoreState(state);
    }

  private:
    IStatefulModule* asStateful;
};

template <typename Interface>
ModuleOwner<Interface> deletedBy(Interface* module, void (*destroy)(void*),
                                 const std::string* mark) {
    return ModuleOwner<Interface>(module, [destroy, mark](Interface* doomed) {
        const details::ThreadMarkScope marked(mark);
        destroy(doomed);
    });
}

template <typename Interface>
ModuleOwner<Interface> deletedNormally(std::unique_ptr<Interface> module) {
    return ModuleOwner<Interface>(module.release(), std::default_delete<Interface>());
}

}  // namespace

std::unique_ptr<HostedModule> HostedModule::wrap(std::unique_ptr<state_revision::IModule> module) {
    return std::make_unique<StateRevisionModule>(deletedNormally(std::move(module)), nullptr,
                                                 nullptr);
}

std::unique_ptr<HostedModule> HostedModule::wrap(
    std::unique_ptr<metadata_revision::IModule> module) {
    return std::make_unique<MetadataRevisionModule>(deletedNormally(std::move(module)), nullptr,
                                                    nullptr);
}

namespace details {

// The entry's create returned a pointer to the revision's IModule, as a void*; its
// destroy takes that same pointer back.
std::unique_ptr<HostedModule> wrapPluginModule(void* module, unsigned revision,
                                               void (*destroy)(void*),
                                               std::shared_ptr<const void> plugin,
                                               const std::string* threadMark) {
    if (revision == TAMBERLINE_STATE_REVISION) {
        return std::make_unique<StateRevisionModule>(
            deletedBy(static_cast<state_revision::IModule*>(module), destroy, threadMark),
            std::move(plugin), threadMark);
    }
    return std::make_unique<MetadataRevisionModule>(
        deletedBy(static_cast<metadata_revision::IModule*>(module), destroy, threadMark),
        std::move(plugin), threadMark);
}

}  // namespace details

}  // namespace tamberline
