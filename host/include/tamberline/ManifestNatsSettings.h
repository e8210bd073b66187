// The manifest's "nats" member as one layer of the NATS settings every program
// takes (tamberline/NatsSettings.h), and back: so that the host puts the command
// line, the manifest and the NATS tools' variables together as the other
// programs do, and reads the secrets with the same reader. Header-only; needs the
// NATS library's headers.
#pragma once

#include "tamberline/Manifest.h"
#include "tamberline/NatsSettings.h"

namespace tamberline {

/// The settings the manifest's "nats" member names: its servers (the default
/// ones too when `withDefaultServers`, else only those it names), its prefix,
/// TLS and credentials. Never throws but for std::bad_alloc.
inline NatsSettings natsSettingsOf(const ManifestNats& nats, bool withDefaultServers = true) {
    NatsSettings settings;
    if (withDefaultServers || nats.serversNamed) {
        settings.servers = nats.servers;
    }
    settings.prefix = nats.prefix;
    settings.requireTls = nats.requireTls;
    settings.tlsCaFile = nats.tlsCaFile;
    settings.tlsCertFile = nats.tlsCertFile;
    settings.tlsKeyFile = nats.tlsKeyFile;
    settings.credentialsFile = nats.credentialsFile;
    settings.nkeySeedFile = nats.nkeySeedFile;
    settings.user = nats.user;
    settings.passwordFile = nats.passwordFile;
    settings.passwordEnv = nats.passwordEnv;
    settings.tokenFile = nats.tokenFile;
    settings.tokenEnv = nats.tokenEnv;
    return settings;
}

/// Puts `settings` into the manifest's "nats" member; servers and prefix only
/// when they are named, so that the manifest's defaults stay otherwise. Never
/// throws but for std::bad_alloc.
inline void storeNatsSettings(const NatsSettings& settings, ManifestNats& nats) {
    if (!settings.servers.empty()) {
        nats.servers = settings.servers;
    }
    if (!settings.prefix.empty()) {
        nats.prefix = settings.prefix;
    }
    nats.requireTls = settings.requireTls;
    nats.tlsCaFile = settings.tlsCaFile;
    nats.tlsCertFile = settings.tlsCertFile;
    nats.tlsKeyFile = settings.tlsKeyFile;
    nats.credentialsFile = settings.credentialsFile;
    nats.nkeySeedFile = settings.nkeySeedFile;
    nats.user = settings.user;
    nats.passwordFile = settings.passwordFile;
    nats.passwordEnv = settings.passwordEnv;
    nats.tokenFile = settings.tokenFile;
    nats.tokenEnv = settings.tokenEnv;
}

}  // namespace tamberline
