// What world_server and world_client share: the topics, the NATS options on the
// command line, a bus endpoint that keeps its console quiet, the bridge's
// settings and the frame of main(). A request may carry a "request_id"; the server copies it into
// the reply, so that a client sharing the topics with others recognises its answers.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "tamberline/NatsEnvironment.h"
#include "ProgramOutput.h"
#include "tamberline/IIO.h"
#include "tamberline/IOFactory.h"
#include "tamberline/IntraIO.h"
#include "tamberline/IntraIOManager.h"
#include "tamberline/NatsBridge.h"

namespace tamberline::programs {

constexpr const char* kMapRequestTopic = "globalmap:request";
constexpr const char* kMapResponseTopic = "globalmap:response";
constexpr const char* kMarketRequestTopic = "economy:request";
constexpr const char* kMarketResponseTopic = "economy:response";
constexpr const char* kRequestIdKey = "request_id";

// A secret kept in a file: its content without the line break it ends with.
// Throws std::runtime_error naming the file (never its content) when unreadable.
inline std::string readSecretFile(const std::string& path, const char* what) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream content;
    if (!file || !(content << file.rdbuf())) {
        throw std::runtime_error(std::string("cannot read ") + what + " file '" + path + "'");
    }
    std::string secret = content.str();
    while (!secret.empty() && (secret.back() == '\n' || secret.back() == '\r')) {
        secret.pop_back();
    }
    return secret;
}

// The NATS part of the command line. Defaults come from the environment the
// NATS tools read (see NatsEnvironment); a secret is taken from a file or the
// environment only, never from the command line, which any local user can read.
struct NatsSettings {
    NatsSettings() : NatsSettings(NatsEnvironment{}) {}
    explicit NatsSettings(const NatsEnvironment& environment)
        : url(environment.url.empty() ? kDefaultNatsUrl : environment.url),
          caFile(environment.caFile),
          certFile(environment.certFile),
          keyFile(environment.keyFile),
          credentialsFile(environment.credentialsFile),
          nkeyFile(environment.nkeyFile),
          user(environment.user) {}

    std::string url;
    std::string prefix = "tamberline";
    bool requireTls = false;
    std::string caFile;
    std::string certFile;
    std::string keyFile;
    std::string credentialsFile;
    std::string nkeyFile;
    std::string user;
    std::string passwordFile;
    std::string tokenFile;

    void addTo(CLI::App& app) {
        app.add_option("--nats", url, "NATS server URL(s), comma-separated (env NATS_URL)")
            ->capture_default_str();
        app.add_option("--prefix", prefix, "subject prefix shared by a game's programs")
            ->capture_default_str();
        app.add_flag("--tls", requireTls, "refuse a connection without TLS");
        app.add_option("--tlsca", caFile, "CA certificates (PEM) for the server (env NATS_CA)");
        app.add_option("--tlscert", certFile, "client certificate (PEM) (env NATS_CERT)");
        app.add_option("--tlskey", keyFile, "client certificate's key (PEM) (env NATS_KEY)");
        app.add_option("--creds", credentialsFile, "user credentials file (env NATS_CREDS)");
        app.add_option("--nkey", nkeyFile, "user NKey seed file (env NATS_NKEY)");
        app.add_option("--user", user, "user name (env NATS_USER)");
        app.add_option("--password-file", passwordFile,
                       "file holding the user's password (else env NATS_PASSWORD)");
        app.add_option("--token-file", tokenFile,
                       "file holding the authentication token (else env NATS_TOKEN)");
    }

    // Throws std::runtime_error when a password or token file cannot be read.
    NatsBridgeOptions bridgeOptions(const std::string& instanceId, std::vector<std::string> imports,
                                    std::vector<std::string> exports) const {
        NatsBridgeOptions options;
        options.servers = {url};
        options.subjectPrefix = prefix;
        options.instanceId = instanceId;
        options.importPatterns = std::move(imports);
        options.exportPatterns = std::move(exports);
        options.requireTls = requireTls;
        options.tlsCaFile = caFile;
        options.tlsCertFile = certFile;
        options.tlsKeyFile = keyFile;
        options.credentialsFile = credentialsFile;
        options.nkeySeedFile = nkeyFile;
        options.user = user;
        options.password = passwordFile.empty()
                               ? environmentValue(NatsEnvironment::kPasswordVariable)
                               : readSecretFile(passwordFile, "password");
        options.token = tokenFile.empty() ? environmentValue(NatsEnvironment::kTokenVariable)
                                          : readSecretFile(tokenFile, "token");
        return options;
    }
};

// The frame of a program's main(): results on the kept standard output (taken
// before anything creates a logger), a command line with the NATS options, and
// an error that ends the program with a line on standard error. Owns its parts;
// one per program, on the main thread.
struct WorldProgram {
    WorldProgram(const char* programName, const std::string& description)
        : app{description}, name(programName) {
        nats.addTo(app);
    }

    // Parses the command line, then runs `body` and returns its status. --help
    // and bad options return CLI11's status instead; when `body` throws,
    // "<name>: <what>" goes to standard error and the status is 1.
    template <typename Body>
    int run(int argc, char** argv, Body body) {
        CLI11_PARSE(app, argc, argv);
        try {
            return body();
        } catch (const std::exception& error) {
            std::fprintf(stderr, "%s: %s\n", name, error.what());
            return 1;
        }
    }

    ResultOutput out;
    CLI::App app;
    NatsSettings nats;
    const char* name;
};

// An endpoint subscribed to `topics`; the bus's per-message console lines are
// switched off (warnings stay), since these programs handle a stream of requests.
inline std::unique_ptr<IIO> quietEndpoint(const std::string& instanceId,
                                          const std::vector<std::string>& topics) {
    IntraIOManager::getInstance().setLogLevel(spdlog::level::warn);
    std::unique_ptr<IIO> endpoint = IOFactory::create("intra", instanceId);
    if (auto* intra = dynamic_cast<IntraIO*>(endpoint.get())) {
        intra->setLogLevel(spdlog::level::warn);
    }
    for (const std::string& topic : topics) {
        endpoint->subscribe(topic);
    }
    return endpoint;
}

}  // namespace tamberline::programs
