// The environment variables the NATS tools read, in one place, so that every
// program of this project that joins NATS follows the same convention: the
// world programs and the engine host alike. Header-only, so that a program
// built without the bridge (the host without libnats) still shares it.
#pragma once

#include <cstdlib>
#include <string>

namespace tamberline::programs {

// The server a program joins when nothing names one.
constexpr const char* kDefaultNatsUrl = "nats://127.0.0.1:4222";

// The value of an environment variable, or `fallback` when it is unset or empty.
inline std::string fromEnvironment(const char* name, const std::string& fallback = "") {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? std::string(value) : fallback;
}

// The NATS tools' variables as this process found them when the object was
// made, each empty when unset. The secrets are not copied here: only the names
// of the variables that hold them, read when the connection is made, so that a
// secret lives in as few places as possible. Plain data.
struct NatsEnvironment {
    static constexpr const char* kPasswordVariable = "NATS_PASSWORD";
    static constexpr const char* kTokenVariable = "NATS_TOKEN";

    std::string url = fromEnvironment("NATS_URL");
    std::string user = fromEnvironment("NATS_USER");
    std::string credentialsFile = fromEnvironment("NATS_CREDS");
    std::string nkeyFile = fromEnvironment("NATS_NKEY");
    std::string caFile = fromEnvironment("NATS_CA");
    std::string certFile = fromEnvironment("NATS_CERT");
    std::string keyFile = fromEnvironment("NATS_KEY");
    bool hasPassword = !fromEnvironment(kPasswordVariable).empty();
    bool hasToken = !fromEnvironment(kTokenVariable).empty();
};

}  // namespace tamberline::programs
