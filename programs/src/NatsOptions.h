// The NATS options every program takes on its command line, the same names and
// meanings everywhere: the command line's layer of tamberline::NatsSettings. A
// secret is taken from a file or the environment only, never from the command
// line, which any local user can read; no option shows a default that could hold
// one (NATS_URL may carry a password).
#pragma once

#include <string>

#include <CLI/CLI.hpp>

#include "tamberline/NatsSettings.h"

namespace tamberline::programs {

struct NatsOptions {
    std::string servers;  // --nats, one comma-separated list
    std::string prefix;   // --prefix
    tamberline::NatsSettings security;

    // --nats and --prefix with the program's own help texts, then the security options.
    void addTo(CLI::App& app, const std::string& serversHelp, const std::string& prefixHelp) {
        app.add_option("--nats", servers, serversHelp);
        app.add_option("--prefix", prefix, prefixHelp);
        addSecurityTo(app);
    }

    void addSecurityTo(CLI::App& app) {
        app.add_flag("--tls", security.requireTls, "refuse a connection without TLS");
        app.add_option("--tlsca", security.tlsCaFile,
                       "CA certificates (PEM) for the server (env NATS_CA)");
        app.add_option("--tlscert", security.tlsCertFile,
                       "client certificate (PEM) (env NATS_CERT)");
        app.add_option("--tlskey", security.tlsKeyFile,
                       "client certificate's key (PEM) (env NATS_KEY)");
        app.add_option("--creds", security.credentialsFile,
                       "user credentials file (env NATS_CREDS)");
        app.add_option("--nkey", security.nkeySeedFile, "user NKey seed file (env NATS_NKEY)");
        app.add_option("--user", security.user, "user name (env NATS_USER)");
        app.add_option("--password-file", security.passwordFile,
                       "file holding the user's password (env NATS_PASSWORD holds it)");
        app.add_option("--token-file", security.tokenFile,
                       "file holding the authentication token (env NATS_TOKEN holds it)");
    }

    // The command line's layer of the settings.
    tamberline::NatsSettings layer() const {
        tamberline::NatsSettings settings = security;
        if (!servers.empty()) {
            settings.servers = {servers};
        }
        settings.prefix = prefix;
        return settings;
    }

    // The settings a program without a manifest uses: the command line over the
    // NATS tools' variables.
    tamberline::NatsSettings resolved(
        const NatsEnvironment& environment = NatsEnvironment{}) const {
        tamberline::NatsSettings settings = layer();
        settings.fillFromEnvironment(environment);
        return settings;
    }
};

}  // namespace tamberline::programs
