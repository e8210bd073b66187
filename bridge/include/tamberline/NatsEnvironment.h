// The environment variables the NATS tools read, in one place, so that every
// program that joins NATS follows the same convention: tamberline's own programs
// and a game's alike. Header-only, so that a program built without the bridge
// (the host without libnats) still reads them, to say that it ignores them.
//
// Thread safety: reading the environment races with setenv on another thread, as
// std::getenv does; read it once at start-up.
#pragma once

#include <cstdlib>
#include <string>

namespace tamberline {

/// The server a program joins when nothing names one.
constexpr const char* kDefaultNatsUrl = "nats://127.0.0.1:4222";

/// The value of the environment variable `name`, or `fallback` when it is unset or
/// empty. Never throws but for std::bad_alloc.
inline std::string environmentValue(const char* name, const std::string& fallback = "") {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? std::string(value) : fallback;
}

/// The NATS tools' variables as this process found them when the object was
/// made, each empty when unset. The secrets are not copied here: only the names
/// of the variables that hold them, read when the connection is made, so that a
/// secret lives in as few places as possible. Plain data.
struct NatsEnvironment {
    /// The variable that holds the password of `user`.
    static constexpr const char* kPasswordVariable = "NATS_PASSWORD";
    /// The variable that holds a token.
    static constexpr const char* kTokenVariable = "NATS_TOKEN";

    std::string url = environmentValue("NATS_URL");                ///< NATS_URL: the servers
    std::string user = environmentValue("NATS_USER");              ///< NATS_USER
    std::string credentialsFile = environmentValue("NATS_CREDS");  ///< NATS_CREDS: a .creds file
    std::string nkeyFile = environmentValue("NATS_NKEY");          ///< NATS_NKEY: a seed file
    std::string caFile = environmentValue("NATS_CA");              ///< NATS_CA: trusted CAs
    std::string certFile = environmentValue("NATS_CERT");  ///< NATS_CERT: client certificate
    std::string keyFile = environmentValue("NATS_KEY");    ///< NATS_KEY: its private key
    bool hasPassword = !environmentValue(kPasswordVariable).empty();  ///< NATS_PASSWORD is set
    bool hasToken = !environmentValue(kTokenVariable).empty();        ///< NATS_TOKEN is set
};

}  // namespace tamberline
