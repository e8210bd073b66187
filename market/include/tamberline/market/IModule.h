// IModule is the contract every game module of the market program fulfils: a
// lifecycle (initialize, shutdown), request handling and a metadata report.
// Implementations own their own state; none is required to be thread-safe.
//
// This is the metadata revision of the module interface. The world map module is
// built on another revision (tamberline/terrain/IModule.h); each lives in its own
// inline namespace, so code written against one still says tamberline::IModule,
// and one program can hold modules of both. A file that includes both headers
// names them tamberline::metadata_revision::IModule and
// tamberline::state_revision::IModule.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "tamberline/Export.h"
#include "tamberline/JsonAbi.h"

namespace tamberline {
inline namespace metadata_revision {

class TAMBERLINE_API IModule {
  public:
    virtual ~IModule() = default;

    // Takes a copy of what it keeps of the configuration; may throw what the
    // module's configuration checks throw.
    virtual void initialize(const nlohmann::json& config) = 0;
    // One reply per request, owned by the caller; what it throws is the module's.
    virtual nlohmann::json process(const nlohmann::json& request) = 0;
    // A description the caller owns (see ModuleBase for its members).
    virtual nlohmann::json getMetadata() const = 0;
    // Releases what the module built; it may be initialized again.
    virtual void shutdown() = 0;
    // The module's name.
    virtual std::string getName() const = 0;
};

}  // namespace metadata_revision
}  // namespace tamberline
