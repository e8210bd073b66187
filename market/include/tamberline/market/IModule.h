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

namespace tamberline {
inline namespace metadata_revision {

class IModule {
  public:
    virtual ~IModule() = default;

    virtual void initialize(const nlohmann::json& config) = 0;
    virtual nlohmann::json process(const nlohmann::json& request) = 0;
    virtual nlohmann::json getMetadata() const = 0;
    virtual void shutdown() = 0;
    virtual std::string getName() const = 0;
};

}  // namespace metadata_revision
}  // namespace tamberline
