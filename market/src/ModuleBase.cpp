#include "tamberline/market/ModuleBase.h"

#include <utility>

#include "tamberline/JsonField.h"
#include "tamberline/ModuleBaseSteps.h"

namespace tamberline {
inline namespace metadata_revision {

ModuleBase::ModuleBase(std::string name) : name(std::move(name)) {}

std::string ModuleBase::getName() const {
    return name;
}

nlohmann::json ModuleBase::getMetadata() const {
    return nlohmann::json{{"name", name},
                          {"version", "1.0.0"},
                          {"initialized", initialized},
                          {"type", "game_module"}};
}

void ModuleBase::initialize(const nlohmann::json& newConfig) {
    details::ModuleBaseSteps<ModuleBase>::initialize(*this, newConfig);
}

void ModuleBase::onInitialize(const nlohmann::json&) {}

template <typename T>
T ModuleBase::getField(const nlohmann::json& source, const std::string& key,
                       const T& defaultValue) const {
    return jsonFieldOr(source, key, defaultValue);
}

// The template body lives in this source file, so another type needs its own instantiation here to
// link.
template std::string ModuleBase::getField<std::string>(const nlohmann::json&, const std::string&,
                                                       const std::string&) const;
template double ModuleBase::getField<double>(const nlohmann::json&, const std::string&,
                                             const double&) const;

void ModuleBase::shutdown() {
    details::ModuleBaseSteps<ModuleBase>::shutdown(*this);
}

void ModuleBase::onShutdown() {}

}  // namespace metadata_revision
}  // namespace tamberline
