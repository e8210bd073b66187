#include "ConnectionSettings.h"

#include <climits>
#include <stdexcept>

#include "BridgeSupport.h"
#include "NKey.h"
#include "ServerUrl.h"

namespace tamberline::nats_bridge {
namespace {

namespace wire = nats_wire;

}  // namespace

void applyCredentialOptions(const NatsBridgeOptions& options, Endpoints& endpoints) {
    const int kinds = (options.user.empty() && options.password.empty() ? 0 : 1) +
                      (options.token.empty() ? 0 : 1) + (options.credentialsFile.empty() ? 0 : 1) +
                      (options.nkeySeedFile.empty() ? 0 : 1);
    if (kinds > 1) {
        throw std::invalid_argument(
            "NatsBridge: give one kind of credentials: a user and password, a token, a "
            "credentials file or an NKey seed file");
    }
    if (options.user.empty() && !options.password.empty()) {
        throw std::invalid_argument("NatsBridge: a password needs a user name");
    }
    if (options.tlsCertFile.empty() != options.tlsKeyFile.empty()) {
        throw std::invalid_argument(
            "NatsBridge: a client certificate needs its key file, and a key its certificate");
    }
    if (kinds == 1) {
        endpoints.user = options.user;
        endpoints.password = options.password;
        endpoints.token = options.token;
    }
}

namespace {

// Security options on top of the connection's: TLS whenever anything asks for
// it, and the one kind of credentials there is. Throws std::runtime_error naming
// the setting (never a secret) the client refused.
void configureSecurity(natsOptions* natsOpts, const NatsBridgeOptions& options,
                       const Endpoints& endpoints) {
    const auto require = [](natsStatus status, const std::string& what) {
        if (status != NATS_OK) {
            throw std::runtime_error("cannot use " + what + ": " + lastClientError(status));
        }
    };
    require(natsOptions_SetSecure(natsOpts, wantsTls(options, endpoints)), "TLS");
    if (!options.tlsCaFile.empty()) {
        require(natsOptions_LoadCATrustedCertificates(natsOpts, options.tlsCaFile.c_str()),
                "the TLS CA file '" + options.tlsCaFile + "'");
    }
    if (!options.tlsCertFile.empty()) {
        require(natsOptions_LoadCertificatesChain(natsOpts, options.tlsCertFile.c_str(),
                                                  options.tlsKeyFile.c_str()),
                "the client certificate '" + options.tlsCertFile + "' and key '" +
                    options.tlsKeyFile + "'");
    }
    if (!endpoints.user.empty()) {
        require(
            natsOptions_SetUserInfo(natsOpts, endpoints.user.c_str(), endpoints.password.c_str()),
            "the user name and password");
    } else if (!endpoints.token.empty()) {
        require(natsOptions_SetToken(natsOpts, endpoints.token.c_str()), "the token");
    } else if (!options.credentialsFile.empty()) {
        require(natsOptions_SetUserCredentialsFromFiles(natsOpts, options.credentialsFile.c_str(),
                                                        nullptr),
                "the credentials file '" + options.credentialsFile + "'");
    } else if (!options.nkeySeedFile.empty()) {
        const std::string publicKey =
            wire::userPublicKeyFromSeed(wire::readUserSeedFile(options.nkeySeedFile));
        require(
            natsOptions_SetNKeyFromSeed(natsOpts, publicKey.c_str(), options.nkeySeedFile.c_str()),
            "the NKey seed file '" + options.nkeySeedFile + "'");
    }
}

// A credentials file or an NKey seed answers the server's nonce with an
// Ed25519 signature. The NATS C client (3.4 at least) leaves a signature whose
// first byte is zero out of its CONNECT, taking it for an empty string, so the
// server refuses about one connection in 256 with good credentials. Each
// attempt gets a new nonce, so a few attempts make that refusal vanishingly
// rare (2^-24), while wrong credentials are still refused, as quickly.
natsStatus connectSigningAgain(natsConnection** connection, natsOptions* natsOpts,
                               const NatsBridgeOptions& options, spdlog::logger& logger) {
    const bool signsNonce = !options.credentialsFile.empty() || !options.nkeySeedFile.empty();
    const int attempts = signsNonce ? 3 : 1;
    natsStatus status = NATS_OK;
    for (int attempt = 1; attempt <= attempts; ++attempt) {
        status = natsConnection_Connect(connection, natsOpts);
        if (status != NATS_CONNECTION_AUTH_FAILED || attempt == attempts) {
            break;
        }
        logger.debug("refused by the server (attempt {} of {}); signing a new nonce", attempt,
                     attempts);
    }
    return status;
}

// The client's account of a failed first connection, named where only what was
// asked of it tells the cause apart. The client takes a TLS-only server's INFO
// as its cue to start TLS unasked, so a plain URL to one fails the certificate
// check. A server that wants a client certificate it is not given, or does not
// trust the one it gets, ends the connection right after the handshake, which
// the client reports as an empty answer to its first PING, or as a failed
// write when the end came first.
std::string connectFailure(natsStatus status, const NatsBridgeOptions& options,
                           const Endpoints& endpoints) {
    const std::string account = lastClientError(status);
    const bool tls = wantsTls(options, endpoints);
    if (status == NATS_SECURE_CONNECTION_REQUIRED || (status == NATS_SSL_ERROR && !tls)) {
        return "the server requires TLS: give a tls:// URL and the CA that signed its "
               "certificate (" +
               account + ")";
    }
    const bool endedAfterHandshake =
        (status == NATS_PROTOCOL_ERROR &&
         account.find("Expected 'PONG', got ''") != std::string::npos) ||
        (status == NATS_IO_ERROR && (account.find("SSL_write") != std::string::npos ||
                                     account.find("SSL_read") != std::string::npos));
    if (tls && endedAfterHandshake) {
        return std::string(options.tlsCertFile.empty()
                               ? "the server asked for a client certificate"
                               : "the server refused the client certificate") +
               " (" + account + ")";
    }
    return account;
}

}  // namespace

Endpoints parseEndpoints(const NatsBridgeOptions& options) {
    Endpoints endpoints;
    bool fromUrls = false;
    for (const std::string& url : wire::splitServerList(options.servers)) {
        const wire::ServerUrl parsed = wire::parseServerUrl(url);
        endpoints.addresses.push_back(parsed.address);
        endpoints.shown += (endpoints.shown.empty() ? "" : ", ") + parsed.shown;
        endpoints.anyTls = endpoints.anyTls || parsed.tls;
        if (parsed.shown == parsed.address) {
            continue;
        }
        const bool same = endpoints.user == parsed.user && endpoints.password == parsed.password &&
                          endpoints.token == parsed.token;
        if (fromUrls && !same) {
            throw std::invalid_argument(
                "NatsBridge: the server URLs carry different credentials (" + endpoints.shown +
                ")");
        }
        fromUrls = true;
        endpoints.user = parsed.user;
        endpoints.password = parsed.password;
        endpoints.token = parsed.token;
    }
    if (endpoints.addresses.empty()) {
        throw std::invalid_argument("NatsBridge needs at least one server URL");
    }
    return endpoints;
}

bool wantsTls(const NatsBridgeOptions& options, const Endpoints& endpoints) {
    return options.requireTls || endpoints.anyTls || !options.tlsCaFile.empty() ||
           !options.tlsCertFile.empty();
}

natsConnection* openConnection(const NatsBridgeOptions& options, const Endpoints& endpoints,
                               const std::string& name, const ClientCallbacks& callbacks,
                               spdlog::logger& logger) {
    natsOptions* natsOpts = nullptr;
    natsConnection* connection = nullptr;
    std::vector<const char*> urls;
    for (const std::string& url : endpoints.addresses) {
        urls.push_back(url.c_str());
    }
    natsStatus status = natsOptions_Create(&natsOpts);
    const auto configure = [&](natsStatus next) {
        if (status == NATS_OK) {
            status = next;
        }
    };
    void* const closure = callbacks.closure;
    try {
        if (status == NATS_OK) {
            configure(natsOptions_SetServers(natsOpts, urls.data(), static_cast<int>(urls.size())));
            configure(natsOptions_SetNoRandomize(natsOpts, true));
            configure(natsOptions_SetName(natsOpts, name.c_str()));
            configure(natsOptions_SetTimeout(natsOpts, options.connectTimeout.count()));
            configure(natsOptions_SetMaxReconnect(natsOpts, INT_MAX));
            configure(natsOptions_SetReconnectWait(natsOpts, options.reconnectWait.count()));
            configure(natsOptions_SetReconnectBufSize(natsOpts, options.reconnectBufferBytes));
            configure(natsOptions_SetMaxPendingMsgs(natsOpts, options.maxPendingMessages));
            configure(natsOptions_SetNoEcho(natsOpts, true));
            configure(natsOptions_SetWriteDeadline(natsOpts, options.writeDeadline.count()));
            configure(natsOptions_SetDisconnectedCB(natsOpts, callbacks.disconnected, closure));
            configure(natsOptions_SetReconnectedCB(natsOpts, callbacks.reconnected, closure));
            configure(natsOptions_SetClosedCB(natsOpts, callbacks.closed, closure));
            configure(natsOptions_SetErrorHandler(natsOpts, callbacks.error, closure));
            configureSecurity(natsOpts, options, endpoints);
            if (status == NATS_OK) {
                status = connectSigningAgain(&connection, natsOpts, options, logger);
            }
        }
    } catch (const std::exception& error) {
        natsOptions_Destroy(natsOpts);
        throw std::runtime_error(std::string("NatsBridge: ") + error.what());
    }
    natsOptions_Destroy(natsOpts);
    if (status != NATS_OK) {
        throw std::runtime_error("NatsBridge: cannot connect to NATS at " + endpoints.shown + ": " +
                                 connectFailure(status, options, endpoints));
    }
    return connection;
}

}  // namespace tamberline::nats_bridge
