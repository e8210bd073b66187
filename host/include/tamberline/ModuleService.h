// ModuleService serves one hosted module on the bus: it subscribes its endpoint
// to the module's request topic and answers each request on the reply topic, on a
// thread of its own that parks in IIO::waitForMessages rather than polling. A
// reply echoes the request's "request_id"; a request the module throws on is
// answered with {"error": ...}. The service owns the module; the endpoint is
// shared with its creator. Thread-safe: stop, getStats and replaceModule may be
// called from any thread while it serves.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "tamberline/Export.h"
#include "tamberline/HostedModule.h"
#include "tamberline/IIO.h"

namespace tamberline {

class TAMBERLINE_API ModuleService {
  public:
    struct Options {
        std::string requestTopic;
        std::string replyTopic;
    };

    // Subscribes `endpoint` to options.requestTopic (throws what subscribe throws)
    // and starts serving. `module` is initialized already.
    ModuleService(std::shared_ptr<IIO> endpoint, std::unique_ptr<HostedModule> module,
                  Options options);
    // Stops (see stop) and shuts the module down.
    ~ModuleService();

    // Finishes the request in hand, then returns; requests still queued stay on
    // the endpoint. Idempotent.
    void stop();

    // Runs `swap` on the serving thread between two requests, with the current
    // module, while later requests wait on the endpoint; `swap` returns the module
    // to serve from then on (the same one, to keep it). What `swap` throws is
    // rethrown here and the old module keeps serving. Blocks until done.
    void replaceModule(
        const std::function<std::unique_ptr<HostedModule>(std::unique_ptr<HostedModule>)>& swap);

    // {"served", "failed", "queued", ...}: requests answered, answered with an
    // error, and waiting on the endpoint now.
    nlohmann::json getStats() const;

  private:
    struct State;
    std::unique_ptr<State> state;
};

}  // namespace tamberline
