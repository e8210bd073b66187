// IModule is the interface a program drives a game module through: lifecycle,
// one JSON request answered by one JSON reply, and a JSON snapshot of its state.
// The module owns all of its state; implementations are used from one thread.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace tamberline {

class IModule {
  public:
    virtual ~IModule() = default;

    virtual void initialize(const nlohmann::json& config) = 0;
    virtual void shutdown() = 0;
    virtual nlohmann::json process(const nlohmann::json& request) = 0;
    virtual nlohmann::json getState() = 0;
    virtual void setState(const nlohmann::json& state) = 0;
    virtual std::string getName() const = 0;
};

}  // namespace tamberline
