// IModule is the contract every game module of the market program fulfils: a
// lifecycle (initialize, shutdown), request handling and a metadata report.
// Implementations own their own state; none is required to be thread-safe.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace tamberline {

class IModule {
  public:
    virtual ~IModule() = default;

    virtual void initialize(const nlohmann::json& config) = 0;
    virtual nlohmann::json process(const nlohmann::json& request) = 0;
    virtual nlohmann::json getMetadata() const = 0;
    virtual void shutdown() = 0;
    virtual std::string getName() const = 0;
};

}  // namespace tamberline
