#include "tamberline/IOFactory.h"

#include <cctype>
#include <random>
#include <stdexcept>
#include <unordered_set>

#include "details/BusLogger.h"
#include "details/LogText.h"
#include "tamberline/Error.h"
#include "tamberline/IntraIO.h"
#include "tamberline/IntraIOManager.h"
#include "tamberline/Logging.h"

namespace tamberline {
namespace {

using details::clip;

// Endpoint strings name the local machine by its loopback host name.
constexpr const char* kLoopbackHost = "localhost";

using Json = nlohmann::json;

// Reads a configuration member as a signed 32-bit integer the way the JSON
// library's typed read does (integers keep their low 32 bits, booleans give 0 or
// 1, floating numbers are truncated toward zero), except that a floating number
// whose truncation does not fit 32 bits is refused instead of being converted.
int32_t readInt32(const Json& value) {
    if (value.is_number_float()) {
        const double number = value.get<double>();
        if (!(number > -2147483649.0 && number < 2147483648.0)) {
            throw Json::type_error::create(
                302, "number " + value.dump() + " does not fit a 32-bit integer", &value);
        }
        return static_cast<int32_t>(number);
    }
    if (value.is_number_unsigned()) {
        return static_cast<int32_t>(value.get<uint64_t>());
    }
    return value.get<int32_t>();
}

std::string endpointLoggerName(const std::string& instanceId) {
    return "IntraIO[" + instanceId + "]";
}

// An id is free when no endpoint is registered under it and no endpoint ever
// took it: an endpoint's logger stays registered after the endpoint is gone.
bool isInstanceIdFree(const std::string& id, const std::unordered_set<std::string>& registered) {
    return registered.count(id) == 0 && findBusLogger(endpointLoggerName(id)) == nullptr;
}

// "intra-" and a number below 10000, drawn again while the id is taken. When
// draw after draw finds the four-digit ids taken (thousands of endpoints made in
// one process), the number is drawn from the whole 32-bit range instead.
std::string generateInstanceId() {
    constexpr int kFourDigitDraws = 64;
    constexpr int kMaxDraws = 1 << 16;
    const std::vector<std::string> ids = IntraIOManager::getInstance().getInstanceIds();
    const std::unordered_set<std::string> registered(ids.begin(), ids.end());
    std::random_device device;
    for (int draw = 0; draw < kMaxDraws; ++draw) {
        const auto number = static_cast<uint32_t>(device());
        const std::string id =
            "intra-" + std::to_string(draw < kFourDigitDraws ? number % 10000u : number);
        if (isInstanceIdFree(id, registered)) {
            return id;
        }
    }
    throw RuntimeError("No free instance id found after " + std::to_string(kMaxDraws) + " draws");
}

// Builds an endpoint under a generated id. Building it registers the id's logger,
// which claims the id for good; should another thread have claimed the same id
// since it was drawn, the id is drawn again.
std::unique_ptr<IntraIO> buildWithGeneratedId(spdlog::logger& logger) {
    for (;;) {
        const std::string id = generateInstanceId();
        logger.debug("🔧 Generated instanceId: '{}'", clip(id));
        try {
            return std::make_unique<IntraIO>(id);
        } catch (const spdlog::spdlog_ex&) {
            if (findBusLogger(endpointLoggerName(id)) == nullptr) {
                throw;
            }
        }
    }
}

// Reads the members every transport reads after it is built, so that a member of
// the wrong kind refuses the configuration before an endpoint takes its id.
void validateConfigOptions(const Json& config) {
    if (config.contains("buffer_size")) {
        (void)readInt32(config["buffer_size"]);
    }
    if (config.contains("compression")) {
        (void)config["compression"].get<bool>();
    }
}

void logConfigOptions(const std::shared_ptr<spdlog::logger>& logger, const Json& config,
                      IOType createdType) {
    if (createdType == NETWORK) {
        if (config.contains("host")) {
            logger->info("🔧 Network config: host '{}'", clip(config["host"].get<std::string>()));
        }
        if (config.contains("port")) {
            logger->info("🔧 Network config: port {}", readInt32(config["port"]));
        }
        if (config.contains("protocol")) {
            logger->info("🔧 Network config: protocol '{}'",
                         clip(config["protocol"].get<std::string>()));
        }
        if (config.contains("timeout")) {
            logger->info("🔧 Network config: timeout {}ms", readInt32(config["timeout"]));
        }
    } else if (createdType == LOCAL) {
        if (config.contains("socket_path")) {
            logger->info("🔧 Local config: socket path '{}'",
                         clip(config["socket_path"].get<std::string>()));
        }
    }
    if (config.contains("buffer_size")) {
        logger->info("🔧 IO config: buffer size {} bytes", readInt32(config["buffer_size"]));
    }
    if (config.contains("compression")) {
        logger->info("🔧 IO config: compression {}",
                     config["compression"].get<bool>() ? "enabled" : "disabled");
    }
}

}  // namespace

// ------------------------------------------------------------------ catalogue

std::string IOFactory::transportToString(IOType type) {
    switch (type) {
        case INTRA:
            return "intra";
        case LOCAL:
            return "local";
        case NETWORK:
            return "network";
    }
    return "unknown";
}

std::string IOFactory::toLowercase(const std::string& text) {
    std::string lowered(text);
    for (char& c : lowered) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return lowered;
}

IOType IOFactory::parseTransport(const std::string& name) {
    auto logger = getFactoryLogger();
    const std::string lowered = toLowercase(name);
    logger->trace("🔍 Parsing transport: '{}' -> '{}'", clip(name), clip(lowered));
    if (lowered == "intra") {
        return INTRA;
    }
    if (lowered == "local") {
        return LOCAL;
    }
    if (lowered == "network" || lowered == "net" || lowered == "tcp") {
        return NETWORK;
    }
    logger->error("❌ Unknown transport: '{}'", clip(name));
    std::string available;
    for (const std::string& transport : getAvailableTransports()) {
        available += (available.empty() ? "" : ", ") + transport;
    }
    throw InvalidArgument("Unknown transport '" + name + "'. Available transports: [" + available +
                          "]");
}

bool IOFactory::isTransportSupported(const std::string& name) {
    try {
        return isTransportSupported(parseTransport(name));
    } catch (const std::invalid_argument&) {
        return false;
    }
}

bool IOFactory::isTransportSupported(IOType type) {
    return type == INTRA;
}

std::vector<std::string> IOFactory::getAvailableTransports() {
    return {"intra", "local", "network"};
}

std::string IOFactory::generateEndpoint(IOType type) {
    switch (type) {
        case INTRA:
            return std::string("intra://") + kLoopbackHost;
        case LOCAL: {
            std::random_device device;
            return "/tmp/tamberline_" + std::to_string(static_cast<uint32_t>(device()));
        }
        case NETWORK: {
            std::random_device device;
            std::mt19937 generator(device());
            std::uniform_int_distribution<int> port(8000, 9000);
            return std::string("tcp://") + kLoopbackHost + ":" + std::to_string(port(generator));
        }
    }
    return "unknown://endpoint";
}

IOType IOFactory::getRecommendedTransport(int32_t expectedClients, bool distributed,
                                          bool development) {
    auto logger = getFactoryLogger();
    logger->debug("🎯 Recommending transport for: {} clients, distributed={}, dev={}",
                  expectedClients, distributed, development);
    if (development || expectedClients <= 1) {
        logger->debug("💡 Development/single-user -> INTRA");
        return INTRA;
    }
    // What the rules would choose is said; a transport create cannot make yet is
    // never what is returned.
    IOType chosen = LOCAL;
    if (distributed || expectedClients > 10) {
        logger->debug("💡 Distributed/many clients -> NETWORK");
        chosen = NETWORK;
    } else {
        logger->debug("💡 Local deployment, few clients -> LOCAL");
    }
    if (!isTransportSupported(chosen)) {
        logger->debug("💡 {} cannot be created yet -> INTRA",
                      chosen == NETWORK ? "NETWORK" : "LOCAL");
        return INTRA;
    }
    return chosen;
}

std::shared_ptr<spdlog::logger> IOFactory::getFactoryLogger() {
    // A function-local static is built exactly once even under concurrent first calls.
    static const std::shared_ptr<spdlog::logger> logger =
        details::buildBusLogger("IOFactory", details::LogFile::None);
    return logger;
}

// ------------------------------------------------------------------- creation

std::unique_ptr<IIO> IOFactory::create(IOType type, const std::string& instanceId) {
    auto logger = getFactoryLogger();
    logger->info("🌐 IOFactory: Creating enum type '{}' with instanceId '{}'",
                 transportToString(type), clip(instanceId));
    switch (type) {
        case INTRA:
            break;
        case LOCAL:
            logger->debug("🔧 Creating LocalIO instance");
            logger->error("❌ LocalIO not yet implemented");
            throw InvalidArgument("LocalIO not yet implemented");
        case NETWORK:
            logger->debug("🔧 Creating NetworkIO instance");
            logger->error("❌ NetworkIO not yet implemented");
            throw InvalidArgument("NetworkIO not yet implemented");
        default:
            logger->error("❌ Unknown IOType enum value: {}", static_cast<int>(type));
            throw InvalidArgument("Unknown IOType enum value: " +
                                  std::to_string(static_cast<int>(type)));
    }

    logger->debug("🔧 Creating IntraIO instance");
    // Owned here until returned: any failure below destroys the endpoint, whose
    // destructor takes it off the router again.
    auto endpoint =
        instanceId.empty() ? buildWithGeneratedId(*logger) : std::make_unique<IntraIO>(instanceId);
    const std::string id = endpoint->getInstanceId();
    std::shared_ptr<IIntraIODelivery> routerHandle(static_cast<IIntraIODelivery*>(endpoint.get()),
                                                   [](IIntraIODelivery*) {});
    IntraIOManager::getInstance().registerInstance(id, std::move(routerHandle));
    logger->info("✅ IntraIO created successfully with instanceId '{}'", clip(id));
    logger->debug("🎯 IO type verification: created transport reports type '{}'",
                  transportToString(endpoint->getType()));
    return endpoint;
}

std::unique_ptr<IIO> IOFactory::create(const std::string& transportName,
                                       const std::string& instanceId) {
    getFactoryLogger()->info("🌐 IOFactory: Creating transport '{}' with instanceId '{}'",
                             clip(transportName), clip(instanceId));
    return create(parseTransport(transportName), instanceId);
}

std::unique_ptr<IIO> IOFactory::createWithEndpoint(const std::string& transportName,
                                                   const std::string& endpoint,
                                                   const std::string& instanceId) {
    auto logger = getFactoryLogger();
    logger->info("🌐 IOFactory: Creating '{}' with endpoint '{}' and instanceId '{}'",
                 clip(transportName), clip(endpoint), clip(instanceId));
    const IOType type = parseTransport(transportName);
    auto created = create(type, instanceId);
    std::string address = endpoint;
    if (address.empty()) {
        address = generateEndpoint(type);
        logger->info("🔧 Auto-generated endpoint: '{}'", clip(address));
    }
    logger->debug("🚧 TODO: Configure endpoint '{}' on {} transport", clip(address),
                  clip(transportName));
    return created;
}

std::unique_ptr<IIO> IOFactory::createFromConfig(const Json& config,
                                                 const std::string& instanceId) {
    auto logger = getFactoryLogger();
    logger->info("🌐 IOFactory: Creating from config with instanceId '{}'", clip(instanceId));
    if (logger->should_log(spdlog::level::trace)) {
        logger->trace("📄 Config: {}",
                      clip(config.dump(-1, ' ', false, Json::error_handler_t::replace)));
    }
    try {
        if (!config.is_object() || !config.contains("type")) {
            logger->error("❌ Config missing 'type' field");
            throw InvalidArgument("IO config missing 'type' field");
        }
        const std::string transportName = config["type"].get<std::string>();
        logger->info("📋 Config specifies transport: '{}'", clip(transportName));

        std::string id = instanceId;
        if (id.empty() && config.contains("instance_id")) {
            id = config["instance_id"].get<std::string>();
            logger->debug("🔧 Using instanceId from config: '{}'", clip(id));
        }
        // Only the in-process transport is ever built; for the others the refusal
        // of the transport itself comes first.
        if (toLowercase(transportName) == transportToString(INTRA)) {
            validateConfigOptions(config);
        }
        auto created = create(transportName, id);
        logConfigOptions(logger, config, created->getType());
        logger->info("✅ IO transport created from config successfully");
        return created;
    } catch (const Json::exception& e) {
        logger->error("❌ JSON parsing error in config: {}", clip(e.what()));
        throw InvalidArgument(std::string("Invalid JSON in IO config: ") + e.what());
    } catch (const std::exception& e) {
        logger->error("❌ Error creating IO from config: {}", clip(e.what()));
        throw;
    }
}

}  // namespace tamberline
