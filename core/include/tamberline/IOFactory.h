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

#include <spdlog/common.h>
#include <spdlog/fwd.h>
#include <nlohmann/json.hpp>

#include "tamberline/Export.h"
#include "tamberline/IIO.h"
#include "tamberline/JsonAbi.h"
#include "tamberline/Logging.h"

namespace tamberline {

class TAMBERLINE_API IOFactory {
  public:
    IOFactory() = delete;

    // Catalogue. None of these create anything or throw, except where stated.
    // "intra", "local" or "network"; "unknown" for any other value.
    static std::string transportToString(IOType type);
    // ASCII letters lowered, every other byte kept.
    static std::string toLowercase(const std::string& text);
    // The transport a name stands for, ignoring case ("net" and "tcp" are "network").
    // @throws InvalidArgument (a std::invalid_argument) naming the available
    // transports for any other name.
    static IOType parseTransport(const std::string& name);
    // True when create can make an endpoint of the transport the name stands for
    // ("intra" only: "local" and "network" are known names, not implemented yet).
    static bool isTransportSupported(const std::string& name);
    // The same for a transport.
    static bool isTransportSupported(IOType type);
    // {"intra", "local", "network"}.
    static std::vector<std::string> getAvailableTransports();
    // An endpoint string on the loopback host: "intra://localhost",
    // "tcp://localhost:<8000-9000>" or "/tmp/tamberline_<n>".
    static std::string generateEndpoint(IOType type);
    // INTRA for development or at most one client, NETWORK when distributed or for
    // more than ten clients, LOCAL otherwise; a transport create cannot make yet
    // (LOCAL, NETWORK) gives way to INTRA, and the debug lines say so.
    static IOType getRecommendedTransport(int32_t expectedClients, bool distributed,
                                          bool development);
    // The factory's logger "IOFactory", built on first use from the log settings in
    // force then (tamberline/Logging.h) and shared by every caller.
    static std::shared_ptr<spdlog::logger> getFactoryLogger();

    // Creation. Each returns a new endpoint the caller owns alone; the router keeps
    // a handle that does not keep it alive, and destroying it unregisters it. An
    // empty instance id is replaced by a generated "intra-<n>" that names no
    // registered endpoint and no id used before in the process (n is below 10000
    // until nearly all of those are taken, then a longer number). createFromConfig
    // reads the whole configuration before it builds anything, so a refused
    // configuration leaves its id unused. When one throws, nothing is registered:
    // @throws InvalidArgument (a std::invalid_argument) for an unknown transport name
    // and for "local" and "network" (not implemented).
    // @throws LoggerExistsError (a spdlog::spdlog_ex) while an endpoint of that id
    // lives in this process (a gone endpoint's id is free again).
    // @throws LogFileError (a spdlog::spdlog_ex) when the endpoints' log file cannot
    // be opened.
    // @throws RuntimeError (a std::runtime_error) when no free id is found for an
    // empty one.
    static std::unique_ptr<IIO> create(IOType type, const std::string& instanceId = "");
    // As above, the transport named ("intra", "local", "network"; case ignored).
    static std::unique_ptr<IIO> create(const std::string& transportName,
                                       const std::string& instanceId = "");
    // As above, for a name given as text.
    static std::unique_ptr<IIO> create(const char* transportName,
                                       const std::string& instanceId = "") {
        return create(std::string(transportName), instanceId);
    }
    // As create; the endpoint string (generated when empty) is only logged.
    static std::unique_ptr<IIO> createWithEndpoint(const std::string& transportName,
                                                   const std::string& endpoint = "",
                                                   const std::string& instanceId = "");
    // Reads "type" (required) and "instance_id" (used when instanceId is empty) and
    // logs the other options; throws as create does, and:
    // @throws InvalidArgument (a std::invalid_argument) when "type" is missing or
    // the configuration is not an object, and for a member of the wrong kind
    // ("Invalid JSON in IO config: ..."; the JSON library's own errors never escape).
    static std::unique_ptr<IIO> createFromConfig(const nlohmann::json& config,
                                                 const std::string& instanceId = "");
};

}  // namespace tamberline
