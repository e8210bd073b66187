#include "tamberline/NatsSettings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "TestSupport.h"

namespace tamberline {
namespace {

NatsEnvironment noEnvironment() {
    NatsEnvironment environment;
    environment.url = environment.user = environment.credentialsFile = environment.nkeyFile = "";
    environment.caFile = environment.certFile = environment.keyFile = "";
    environment.hasPassword = environment.hasToken = false;
    return environment;
}

// The settings as one line: servers, TLS, credentials and where each secret comes from.
std::string describe(const NatsSettings& s) {
    std::string servers;
    for (const std::string& server : s.servers) {
        servers += (servers.empty() ? "" : ",") + server;
    }
    return servers + " | " + s.prefix + (s.requireTls ? " tls" : "") + " ca=" + s.tlsCaFile +
           " cert=" + s.tlsCertFile + "/" + s.tlsKeyFile + " creds=" + s.credentialsFile +
           " nkey=" + s.nkeySeedFile + " user=" + s.user + " password=" + s.passwordFile + "/" +
           s.passwordEnv + " token=" + s.tokenFile + "/" + s.tokenEnv;
}

TEST(NatsSettings, TheCommandLineOverridesTheManifestAndTheVariablesFillOnlyWhatIsLeft) {
    NatsEnvironment everything = noEnvironment();
    everything.url = "nats://env:4222";
    everything.user = "envuser";
    everything.credentialsFile = "/env.creds";
    everything.caFile = "/env-ca.pem";
    everything.certFile = "/env-cert.pem";
    everything.keyFile = "/env-key.pem";
    everything.hasPassword = true;
    everything.hasToken = true;

    NatsSettings manifest;
    manifest.servers = {"nats://manifest:4222"};
    manifest.prefix = "game";
    manifest.tlsCertFile = "/m-cert.pem";
    manifest.tlsKeyFile = "/m-key.pem";
    manifest.user = "muser";
    manifest.passwordEnv = "GAME_PASSWORD";
    NatsSettings flags;
    flags.requireTls = true;
    flags.passwordFile = "/flag-password";
    NatsSettings flagsToken;
    flagsToken.tokenFile = "/flag-token";
    NatsSettings urlWithUser;
    urlWithUser.servers = {"nats://u:p@h:1"};

    const struct {
        const char* name;
        NatsSettings lower, higher;
        NatsEnvironment environment;
        std::string expected;
    } cases[] = {
        {"nothing named: the variables' servers and one kind of credentials",
         {},
         {},
         everything,
         "nats://env:4222 |  ca=/env-ca.pem cert=/env-cert.pem//env-key.pem creds=/env.creds "
         "nkey= user=envuser password=/NATS_PASSWORD token=/NATS_TOKEN"},
        {"the manifest's user and password, the flags' file over its variable", manifest, flags,
         everything,
         "nats://manifest:4222 | game tls ca=/env-ca.pem cert=/m-cert.pem//m-key.pem creds= nkey= "
         "user=muser password=/flag-password/ token=/"},
        {"a token on the command line keeps every other kind of the variables out",
         {},
         flagsToken,
         everything,
         "nats://env:4222 |  ca=/env-ca.pem cert=/env-cert.pem//env-key.pem creds= nkey= user= "
         "password=/ token=/flag-token/"},
        {"a server URL with a user is credentials of its own",
         {},
         urlWithUser,
         everything,
         "nats://u:p@h:1 |  ca=/env-ca.pem cert=/env-cert.pem//env-key.pem creds= nkey= user= "
         "password=/ token=/"},
        {"no variables: what the layers name",
         manifest,
         {},
         noEnvironment(),
         "nats://manifest:4222 | game ca= cert=/m-cert.pem//m-key.pem creds= nkey= user=muser "
         "password=/GAME_PASSWORD token=/"},
    };
    for (const auto& c : cases) {
        NatsSettings settings = c.lower;
        settings.overrideWith(c.higher);
        settings.fillFromEnvironment(c.environment);
        EXPECT_EQ(describe(settings), c.expected) << c.name;
    }
    EXPECT_FALSE(NatsSettings{}.namesAnything());
    EXPECT_TRUE(flags.namesAnything());
}

TEST(NatsSettings, ASecretComesFromAFileWithContentOrASetVariableAndNothingElse) {
    testing::ScratchDir scratch;
    const std::string dir = scratch.path().string();
    std::ofstream(dir + "/password") << "s3cret\r\n";
    std::ofstream(dir + "/empty");
    std::ofstream(dir + "/blank") << "\n\n";
    EXPECT_EQ(readNatsSecret(dir + "/password", "IGNORED", "password"), "s3cret");
    EXPECT_EQ(readNatsSecret("", "", "token"), "");
    ::setenv("TAMBERLINE_TEST_SECRET", "from-env", 1);
    EXPECT_EQ(readNatsSecret("", "TAMBERLINE_TEST_SECRET", "token"), "from-env");
    ::unsetenv("TAMBERLINE_TEST_SECRET");

    const struct {
        std::string file, variable, error;
    } refusals[] = {
        {dir + "/empty", "", "the NATS password file '" + dir + "/empty' is empty"},
        {dir + "/blank", "", "the NATS password file '" + dir + "/blank' is empty"},
        {dir + "/absent", "", "cannot read the NATS password file '" + dir + "/absent'"},
        {dir, "", "cannot read the NATS password file '" + dir + "'"},
        {"", "TAMBERLINE_TEST_SECRET",
         "environment variable TAMBERLINE_TEST_SECRET (the NATS password) is not set"},
    };
    for (const auto& r : refusals) {
        try {
            readNatsSecret(r.file, r.variable, "password");
            ADD_FAILURE() << "accepted " << r.file << r.variable;
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(error.what(), r.error);
        }
    }

    // The bridge's options get the secret only when they are made.
    NatsSettings settings;
    settings.user = "ann";
    settings.passwordFile = dir + "/password";
    NatsBridgeOptions options;
    settings.applyTo(options);
    EXPECT_EQ(options.servers, std::vector<std::string>{kDefaultNatsUrl});
    EXPECT_EQ(options.subjectPrefix, "tamberline");
    EXPECT_EQ(options.password, "s3cret");
    settings.passwordFile = dir + "/empty";
    EXPECT_THROW(settings.applyTo(options), std::runtime_error);
}

}  // namespace
}  // namespace tamberline
