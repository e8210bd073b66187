// IModule is the interface a program drives a game module through: lifecycle,
// one JSON request answered by one JSON reply, and a JSON snapshot of its state.
// The module owns all of its state; implementations are used from one thread.
//
// This is the state revision of the module interface. The market module is built
// on another revision (tamberline/market/IModule.h); each lives in its own inline
// namespace, so code written against one still says tamberline::IModule, and one
// program can hold modules of both. A file that includes both headers names them
// tamberline::state_revision::IModule and tamberline::metadata_revision::IModule.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace tamberline {
inline namespace state_revision {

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

}  // namespace state_revision
}  // namespace tamberline
