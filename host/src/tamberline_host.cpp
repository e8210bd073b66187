// tamberline_host runs the game a manifest describes: it loads each module's
// plugin, serves it on the bus (and over NATS when asked), reloads a plugin when
// its file is rebuilt or on SIGHUP, and on SIGINT or SIGTERM prints one line,
// "tamberline_host stopped <stats>", and exits 0. --check only validates the
// manifest. A manifest or plugin that cannot be used exits 2 and starts nothing.
#include <signal.h>

#include <cstdio>
#include <exception>
#include <memory>
#include <string>

#include <CLI/CLI.hpp>

#include "ProgramOutput.h"
#include "tamberline/Manifest.h"
#include "tamberline/ModuleHost.h"
#include "tamberline/ModulePlugin.h"

namespace {

constexpr int kBadInput = 2;

struct CommandLine {
    std::string manifest;
    std::string nats;
    std::string prefix;
    bool check = false;
    // As the world programs take them; each given one overrides the manifest's.
    bool requireTls = false;
    std::string caFile, certFile, keyFile, credentialsFile, nkeyFile, user;
    std::string passwordFile, tokenFile;

    bool natsGiven() const {
        return !nats.empty() || !prefix.empty() || requireTls || !caFile.empty() ||
               !certFile.empty() || !keyFile.empty() || !credentialsFile.empty() ||
               !nkeyFile.empty() || !user.empty() || !passwordFile.empty() || !tokenFile.empty();
    }
};

void overrideWith(const std::string& given, std::string& setting) {
    if (!given.empty()) {
        setting = given;
    }
}

void applySecurityOverrides(const CommandLine& line, tamberline::ManifestNats& nats) {
    nats.requireTls = nats.requireTls || line.requireTls;
    overrideWith(line.caFile, nats.tlsCaFile);
    overrideWith(line.certFile, nats.tlsCertFile);
    overrideWith(line.keyFile, nats.tlsKeyFile);
    overrideWith(line.credentialsFile, nats.credentialsFile);
    overrideWith(line.nkeyFile, nats.nkeySeedFile);
    overrideWith(line.user, nats.user);
    if (!line.passwordFile.empty()) {
        nats.passwordFile = line.passwordFile;
        nats.passwordEnv.clear();
    }
    if (!line.tokenFile.empty()) {
        nats.tokenFile = line.tokenFile;
        nats.tokenEnv.clear();
    }
}

// The command line's NATS options override the manifest's; either one asks for NATS.
void applyOverrides(const CommandLine& line, tamberline::Manifest& manifest) {
    if (!line.natsGiven()) {
        return;
    }
    if (!manifest.hasNats) {
        manifest.hasNats = true;
        manifest.nats.servers = {"nats://127.0.0.1:4222"};
        manifest.nats.prefix = "tamberline";
        for (const tamberline::ManifestModule& module : manifest.modules) {
            manifest.nats.importTopics.push_back(module.requestTopic);
            manifest.nats.exportTopics.push_back(module.replyTopic);
        }
    }
    if (!line.nats.empty()) {
        manifest.nats.servers = {line.nats};
    }
    if (!line.prefix.empty()) {
        manifest.nats.prefix = line.prefix;
    }
    applySecurityOverrides(line, manifest.nats);
}

// Signals are taken by sigwait on the main thread, so every thread the host
// starts inherits them blocked.
sigset_t blockHostSignals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    return signals;
}

void serveUntilStopped(tamberline::ModuleHost& host, const sigset_t& signals) {
    for (;;) {
        int signal = 0;
        if (sigwait(&signals, &signal) != 0) {
            continue;
        }
        if (signal == SIGHUP) {
            host.reloadChanged();
        } else {
            return;
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    tamberline::programs::ResultOutput out;  // before anything creates a logger
    CommandLine line;
    CLI::App app{"Serves the game modules a manifest names, and reloads them when rebuilt"};
    app.add_option("MANIFEST", line.manifest, "the game's manifest (JSON)")->required();
    app.add_option("--nats", line.nats,
                   "NATS server URL(s), comma-separated (overrides the manifest)");
    app.add_option("--prefix", line.prefix, "subject prefix (overrides the manifest)");
    app.add_flag("--check", line.check, "validate the manifest and exit");
    app.add_flag("--tls", line.requireTls, "refuse a connection without TLS");
    app.add_option("--tlsca", line.caFile, "CA certificates (PEM) for the server");
    app.add_option("--tlscert", line.certFile, "client certificate (PEM)");
    app.add_option("--tlskey", line.keyFile, "client certificate's key (PEM)");
    app.add_option("--creds", line.credentialsFile, "user credentials file");
    app.add_option("--nkey", line.nkeyFile, "user NKey seed file");
    app.add_option("--user", line.user, "user name");
    app.add_option("--password-file", line.passwordFile, "file holding the user's password");
    app.add_option("--token-file", line.tokenFile, "file holding the authentication token");
    CLI11_PARSE(app, argc, argv);

    tamberline::Manifest manifest;
    try {
        manifest = tamberline::readManifest(line.manifest);
    } catch (const tamberline::ManifestError& error) {
        std::fprintf(stderr, "tamberline_host: %s\n", error.what());
        return kBadInput;
    }
    applyOverrides(line, manifest);
    if (line.check) {
        std::fprintf(stderr, "tamberline_host: manifest %s is valid (%zu modules)\n",
                     manifest.path.c_str(), manifest.modules.size());
        return 0;
    }

    const sigset_t signals = blockHostSignals();
    std::unique_ptr<tamberline::ModuleHost> host;
    try {
        host = std::make_unique<tamberline::ModuleHost>(manifest);
    } catch (const tamberline::PluginError& error) {
        std::fprintf(stderr, "tamberline_host: %s\n", error.what());
        return kBadInput;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "tamberline_host: cannot start: %s\n", error.what());
        return 1;
    }
    serveUntilStopped(*host, signals);
    host->stop();
    out.line("tamberline_host stopped " + host->getStats().dump());
    return 0;
}
