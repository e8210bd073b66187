// How every program that joins NATS takes its settings: one layer per source
// (the command line, a manifest, the NATS tools' variables), put together in one
// order, the command line over the manifest over the variables, and secrets read
// by one reader with one rule. Header-only, like NatsEnvironment.h, so that a
// program built without the bridge still takes the same options.
//
// Thread safety: plain data and functions of it; reading the environment races
// with setenv on another thread, as std::getenv does.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "tamberline/NatsBridge.h"
#include "tamberline/NatsEnvironment.h"

namespace tamberline {

/// A secret kept in a file: its content without the line breaks it ends with.
/// `what` names the secret in messages ("password", "token"). Throws
/// std::runtime_error naming the file, never its content, when the file cannot
/// be read or holds nothing: an empty secret is always a mistake.
inline std::string readNatsSecretFile(const std::string& path, const char* what) {
    std::string secret;
    bool read = false;
    try {
        std::ifstream in(path, std::ios::binary);
        secret.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        read = in.is_open() && (in || in.eof());
    } catch (const std::exception&) {
        read = false;  // the library's account of a directory, say, is no clearer
    }
    if (!read) {
        throw std::runtime_error(std::string("cannot read the NATS ") + what + " file '" + path +
                                 "'");
    }
    while (!secret.empty() && (secret.back() == '\n' || secret.back() == '\r')) {
        secret.pop_back();
    }
    if (secret.empty()) {
        throw std::runtime_error(std::string("the NATS ") + what + " file '" + path + "' is empty");
    }
    return secret;
}

/// The secret a file holds (see readNatsSecretFile), else the one an
/// environment variable holds, else "" when neither is named. Throws
/// std::runtime_error naming the file or the variable, never the secret, when
/// the file is unusable or the variable is unset or empty.
inline std::string readNatsSecret(const std::string& file, const std::string& variable,
                                  const char* what) {
    if (!file.empty()) {
        return readNatsSecretFile(file, what);
    }
    if (variable.empty()) {
        return "";
    }
    const char* value = std::getenv(variable.c_str());
    if (value == nullptr || *value == '\0') {
        throw std::runtime_error("environment variable " + variable + " (the NATS " + what +
                                 ") is not set");
    }
    return value;
}

/// One layer of NATS settings, as one source names them; an empty member is
/// not named by it. Secrets are never held: a password or a token is named by
/// its file or by the environment variable that holds it, and read only when
/// the bridge's options are made (applyTo). Plain data.
struct NatsSettings {
    std::vector<std::string> servers;  ///< server URLs, comma-separated lists allowed
    std::string prefix;                ///< the subject prefix
    bool requireTls = false;           ///< refuse a connection without TLS
    std::string tlsCaFile;             ///< CA certificates (PEM) for the server
    std::string tlsCertFile;           ///< client certificate (PEM), with tlsKeyFile
    std::string tlsKeyFile;            ///< its private key (PEM)
    std::string credentialsFile;       ///< a user's .creds file
    std::string nkeySeedFile;          ///< a user's NKey seed file
    std::string user;                  ///< a user name, with a password
    std::string passwordFile;          ///< the file holding the password
    std::string passwordEnv;           ///< else the variable holding it
    std::string tokenFile;             ///< the file holding a token
    std::string tokenEnv;              ///< else the variable holding it

    /// Whether this layer names any setting: a program that joins NATS only
    /// when asked asks this of its command line.
    bool namesAnything() const {
        return !servers.empty() || !prefix.empty() || requireTls || !tlsCaFile.empty() ||
               !tlsCertFile.empty() || !tlsKeyFile.empty() || !credentialsFile.empty() ||
               !nkeySeedFile.empty() || !user.empty() || !passwordFile.empty() ||
               !passwordEnv.empty() || !tokenFile.empty() || !tokenEnv.empty();
    }

    /// What `higher` (the command line over a manifest) names replaces this
    /// layer's; TLS is demanded when either demands it. A password or token
    /// file named there also replaces a variable named here.
    void overrideWith(const NatsSettings& higher) {
        const auto take = [](const std::string& given, std::string& setting) {
            if (!given.empty()) {
                setting = given;
            }
        };
        if (!higher.servers.empty()) {
            servers = higher.servers;
        }
        take(higher.prefix, prefix);
        requireTls = requireTls || higher.requireTls;
        take(higher.tlsCaFile, tlsCaFile);
        take(higher.tlsCertFile, tlsCertFile);
        take(higher.tlsKeyFile, tlsKeyFile);
        take(higher.credentialsFile, credentialsFile);
        take(higher.nkeySeedFile, nkeySeedFile);
        take(higher.user, user);
        if (!higher.passwordFile.empty() || !higher.passwordEnv.empty()) {
            passwordFile = higher.passwordFile;
            passwordEnv = higher.passwordEnv;
        }
        if (!higher.tokenFile.empty() || !higher.tokenEnv.empty()) {
            tokenFile = higher.tokenFile;
            tokenEnv = higher.tokenEnv;
        }
    }

    /// The NATS tools' variables fill what the layers above left blank: the
    /// servers (NATS_URL), the CA, a client certificate and its key as a pair.
    /// Credentials are one kind at a time, so the variables' come in only when
    /// nothing names credentials of another kind (a server URL with a user in
    /// it is one), or to complete a user and password of which one half is named.
    void fillFromEnvironment(const NatsEnvironment& environment) {
        if (servers.empty() && !environment.url.empty()) {
            servers = {environment.url};
        }
        if (tlsCaFile.empty()) {
            tlsCaFile = environment.caFile;
        }
        if (tlsCertFile.empty() && tlsKeyFile.empty()) {
            tlsCertFile = environment.certFile;
            tlsKeyFile = environment.keyFile;
        }
        const bool hasPassword = !passwordFile.empty() || !passwordEnv.empty();
        const bool hasToken = !tokenFile.empty() || !tokenEnv.empty();
        const bool urlHasUser =
            std::any_of(servers.begin(), servers.end(),
                        [](const std::string& url) { return url.find('@') != std::string::npos; });
        if (hasToken || !credentialsFile.empty() || !nkeySeedFile.empty() || urlHasUser) {
            return;
        }
        if (user.empty() && !hasPassword) {
            credentialsFile = environment.credentialsFile;
            nkeySeedFile = environment.nkeyFile;
            if (environment.hasToken) {
                tokenEnv = NatsEnvironment::kTokenVariable;
            }
        }
        if (user.empty()) {
            user = environment.user;
        }
        if (!hasPassword && environment.hasPassword) {
            passwordEnv = NatsEnvironment::kPasswordVariable;
        }
    }

    /// Puts these settings into the bridge's options, reading the secrets now:
    /// the servers (kDefaultNatsUrl when none is named), the prefix when named,
    /// TLS and the credentials. Throws std::runtime_error naming a file or a
    /// variable, never a secret (see readNatsSecret).
    void applyTo(NatsBridgeOptions& options) const {
        options.servers = servers.empty() ? std::vector<std::string>{kDefaultNatsUrl} : servers;
        if (!prefix.empty()) {
            options.subjectPrefix = prefix;
        }
        options.requireTls = requireTls;
        options.tlsCaFile = tlsCaFile;
        options.tlsCertFile = tlsCertFile;
        options.tlsKeyFile = tlsKeyFile;
        options.credentialsFile = credentialsFile;
        options.nkeySeedFile = nkeySeedFile;
        options.user = user;
        options.password = readNatsSecret(passwordFile, passwordEnv, "password");
        options.token = readNatsSecret(tokenFile, tokenEnv, "token");
    }
};

}  // namespace tamberline
