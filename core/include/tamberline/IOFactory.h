// IOFactory names the bus transports, builds endpoint strings, recommends a
// transport, and creates endpoints. Only the in-process transport exists: the
// caller owns a created endpoint alone, and the router gets a handle that does
// not keep it alive; destroying the endpoint removes it from the router.
// All operations are static and safe to call from several threads.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include "tamberline/IIO.h"

namespace tamberline {

class IOFactory {
  public:
    IOFactory() = delete;

    // Catalogue.
    static std::string transportToString(IOType type);
    static std::string toLowercase(const std::string& text);
    // Throws std::invalid_argument for an unknown name.
    static IOType parseTransport(const std::string& name);
    static bool isTransportSupported(const std::string& name);
    static std::vector<std::string> getAvailableTransports();
    static std::string generateEndpoint(IOType type);
    static IOType getRecommendedTransport(int32_t expectedClients, bool distributed,
                                          bool development);
    static std::shared_ptr<spdlog::logger> getFactoryLogger();

    // Creation. An empty instance id is replaced by a generated "intra-<n>" that
    // names no registered endpoint and no id used before in the process (n is
    // below 10000 until nearly all of those are taken, then a longer number).
    // createFromConfig reads the whole configuration before it builds anything,
    // so a refused configuration leaves its id unused.
    static std::unique_ptr<IIO> create(IOType type, const std::string& instanceId = "");
    static std::unique_ptr<IIO> create(const std::string& transportName,
                                       const std::string& instanceId = "");
    static std::unique_ptr<IIO> create(const char* transportName,
                                       const std::string& instanceId = "") {
        return create(std::string(transportName), instanceId);
    }
    static std::unique_ptr<IIO> createWithEndpoint(const std::string& transportName,
                                                   const std::string& endpoint = "",
                                                   const std::string& instanceId = "");
    static std::unique_ptr<IIO> createFromConfig(const nlohmann::json& config,
                                                 const std::string& instanceId = "");
};

}  // namespace tamberline
