// The bridge's servers, credentials and client settings: the URLs without their
// user information, the one set of credentials the options or the URLs give,
// and the NATS client's options built from them. Internal to the bridge library.
#pragma once

#include <string>
#include <vector>

#include <nats/nats.h>
#include <spdlog/spdlog.h>

#include "tamberline/NatsBridge.h"

namespace tamberline::nats_bridge {

struct Endpoints {
    std::vector<std::string> addresses;
    std::string shown;  // redacted, for log lines and exceptions
    bool anyTls = false;
    std::string user, password, token;
};

// The servers of the options and the credentials their URLs carry. Throws
// std::invalid_argument without a server or for URLs with different credentials.
Endpoints parseEndpoints(const NatsBridgeOptions& options);

// Refuses options that cannot mean one thing (std::invalid_argument): more than
// one kind of credentials, a password without a user, a certificate without its
// key. The credentials of the options replace those of the URLs.
void applyCredentialOptions(const NatsBridgeOptions& options, Endpoints& endpoints);

// Whether the connection is to be TLS: whenever anything asks for it.
bool wantsTls(const NatsBridgeOptions& options, const Endpoints& endpoints);

// The client's calls back into the bridge; `closure` is handed to each.
struct ClientCallbacks {
    natsConnectionHandler disconnected = nullptr;
    natsConnectionHandler reconnected = nullptr;
    natsConnectionHandler closed = nullptr;
    natsErrHandler error = nullptr;
    void* closure = nullptr;
};

// Connects as `name`. Throws std::runtime_error starting "NatsBridge: " that names
// the setting the client refused or the servers it could not reach (never a secret).
natsConnection* openConnection(const NatsBridgeOptions& options, const Endpoints& endpoints,
                               const std::string& name, const ClientCallbacks& callbacks,
                               spdlog::logger& logger);

}  // namespace tamberline::nats_bridge
