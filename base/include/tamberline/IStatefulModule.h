// IStatefulModule is an optional extension a module of either interface revision
// may implement beside its IModule, so that a host can carry the module's state
// across a hot reload: the host saves the state from the old instance and
// restores it into the new one after initialize. A host finds it with
// dynamic_cast; a module without it is re-initialized from its configuration.
// Not thread-safe: the host calls it from the thread that drives the module.
#pragma once

#include <nlohmann/json.hpp>

#include "tamberline/Export.h"
#include "tamberline/JsonAbi.h"

namespace tamberline {

class TAMBERLINE_API IStatefulModule {
  public:
    virtual ~IStatefulModule() = default;

    // Everything the module needs to continue exactly where it is, as a JSON value
    // the caller owns. Throws only std::bad_alloc.
    virtual nlohmann::json saveState() const = 0;
    // Takes back what saveState returned (from this build or an earlier one) into an
    // initialized module. Throws std::invalid_argument for a state it cannot take,
    // and then changes nothing.
    virtual void restoreState(const nlohmann::json& state) = 0;
};

}  // namespace tamberline
