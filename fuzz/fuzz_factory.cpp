// Transport factory under arbitrary configurations. `createFromConfig` must
// return an in-process endpoint registered under the expected id, or throw
// std::invalid_argument and leave no registration behind; destroying the
// endpoint must take it off the router again, and a known-good configuration
// must still work after every input.
//
// Input layout: byte 0 picks where the instance id comes from (even: the
// argument; odd: the configuration's "instance_id", with the argument empty),
// the rest is the JSON configuration. Endpoint loggers keep their names
// registered, so every id used is made unique: the argument is "fuzz-<n>", and a
// string "instance_id" (or a missing one) is given the suffix "#<n>".
#include <algorithm>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

#include <spdlog/spdlog.h>

#include "FuzzSupport.h"
#include "tamberline/IOFactory.h"
#include "tamberline/IntraIO.h"
#include "tamberline/IntraIOManager.h"
#include "tamberline/Logging.h"

namespace {

using json = nlohmann::json;
using tamberline::IIO;
using tamberline::IntraIO;
using tamberline::IntraIOManager;
using tamberline::IOFactory;
using tamberline::fuzz::require;

uint64_t counter = 0;

std::string uniqueSuffix() {
    return std::to_string(++counter);
}

IntraIOManager& quietRouter() {
    static IntraIOManager& router = []() -> IntraIOManager& {
        IntraIOManager& instance = IntraIOManager::getInstance();
        instance.setLogLevel(spdlog::level::off);
        IOFactory::getFactoryLogger()->set_level(spdlog::level::off);
        return instance;
    }();
    return router;
}

bool isRegistered(IntraIOManager& router, const std::string& id) {
    const std::vector<std::string> ids = router.getInstanceIds();
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// The endpoint's logger outlives it in the logging registry; dropping it keeps a
// long run's memory flat. The id itself is never used again.
void forgetLogger(const std::string& id) {
    tamberline::dropBusLogger("IntraIO[" + id + "]");
}

// Creates from `config`, checks the outcome against the router, destroys what
// was made. Returns true when an endpoint was created.
bool createAndCheck(const json& config, const std::string& argument, const std::string& expectedId,
                    const std::string& label) {
    IntraIOManager& router = quietRouter();
    const size_t before = router.getInstanceCount();
    std::unique_ptr<IIO> endpoint;
    try {
        endpoint = IOFactory::createFromConfig(config, argument);
    } catch (const std::invalid_argument&) {
        // Every failure the factory describes is an invalid argument.
    } catch (const std::exception& e) {
        tamberline::fuzz::finding(label + ": undescribed exception " + typeid(e).name() + ": " +
                                  e.what());
    } catch (...) {
        tamberline::fuzz::finding(label + ": exception outside the standard hierarchy");
    }
    const bool created = endpoint != nullptr;
    if (created) {
        require(endpoint->getType() == tamberline::INTRA, label + ": endpoint is not in-process");
        const auto* intra = dynamic_cast<const IntraIO*>(endpoint.get());
        require(intra != nullptr && intra->getInstanceId() == expectedId,
                label + ": endpoint id differs from '" + expectedId + "'");
        require(router.getInstanceCount() == before + 1 && isRegistered(router, expectedId),
                label + ": endpoint not registered with the router");
        endpoint.reset();
    }
    require(router.getInstanceCount() == before && !isRegistered(router, expectedId),
            label + (created ? ": destroyed endpoint still registered"
                             : ": failed creation left a registration"));
    forgetLogger(expectedId);
    return created;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const bool idFromConfig = (data[0] & 1) != 0;
    std::optional<json> config = tamberline::fuzz::parseBounded(data + 1, size - 1);
    if (!config) {
        return 0;
    }
    std::string argument;
    std::string expectedId;
    if (idFromConfig) {
        expectedId = "#" + uniqueSuffix();
        if (config->is_object()) {
            auto member = config->find("instance_id");
            if (member == config->end()) {
                (*config)["instance_id"] = expectedId;
            } else if (member->is_string()) {
                expectedId = member->get<std::string>() + expectedId;
                *member = expectedId;
            }
        }
    } else {
        argument = "fuzz-" + uniqueSuffix();
        expectedId = argument;
    }
    createAndCheck(*config, argument, expectedId, "fuzzed config");

    const std::string goodId = "fuzz-" + uniqueSuffix();
    const json good = {{"type", "intra"}, {"buffer_size", 4096}, {"compression", true}};
    require(createAndCheck(good, goodId, goodId, "known-good config"),
            "known-good config was refused");
    return 0;
}
