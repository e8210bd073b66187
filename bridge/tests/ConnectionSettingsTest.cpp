#include "ConnectionSettings.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "NatsServerProcess.h"
#include "TestSupport.h"

namespace tamberline::nats_bridge {
namespace {

NatsBridgeOptions withServers(std::vector<std::string> servers) {
    NatsBridgeOptions options;
    options.servers = std::move(servers);
    options.connectTimeout = std::chrono::milliseconds(2000);
    return options;
}

// What parseEndpoints and applyCredentialOptions make of the options, or the error.
std::string endpointsOf(const NatsBridgeOptions& options) {
    try {
        Endpoints endpoints = parseEndpoints(options);
        applyCredentialOptions(options, endpoints);
        std::string addresses;
        for (const std::string& address : endpoints.addresses) {
            addresses += (addresses.empty() ? "" : " ") + address;
        }
        return addresses + " | " + endpoints.shown + " | " + endpoints.user + ":" +
               endpoints.password + ":" + endpoints.token +
               (wantsTls(options, endpoints) ? " tls" : "");
    } catch (const std::invalid_argument& error) {
        return std::string("refused: ") + error.what();
    }
}

TEST(ConnectionSettings, TakesServersAndOneSetOfCredentials) {
    NatsBridgeOptions fromOptions = withServers({"nats://bob:old@h:1"});
    fromOptions.user = "carol";
    fromOptions.password = "new";
    NatsBridgeOptions tokenOnly = withServers({"h:1"});
    tokenOnly.token = "tok";
    NatsBridgeOptions caFile = withServers({"nats://h:1"});
    caFile.tlsCaFile = "/ca.pem";
    const struct {
        NatsBridgeOptions options;
        std::string expected;
    } cases[] = {
        {withServers({"nats://h:1, nats://h:2"}),
         "nats://h:1 nats://h:2 | nats://h:1, nats://h:2 | ::"},
        {withServers({"nats://bob:p%40ss@h:1", "nats://bob:p@ss@h:2"}),
         "nats://h:1 nats://h:2 | nats://bob:***@h:1, nats://bob:***@h:2 | bob:p@ss:"},
        {fromOptions, "nats://h:1 | nats://bob:***@h:1 | carol:new:"},
        {tokenOnly, "h:1 | h:1 | ::tok"},
        // TLS when any URL asks for it, wherever it stands in the list.
        {withServers({"tls://h:1,nats://h:2"}),
         "tls://h:1 nats://h:2 | tls://h:1, nats://h:2 | :: tls"},
        {withServers({"nats://h:1,tls://h:2"}),
         "nats://h:1 tls://h:2 | nats://h:1, tls://h:2 | :: tls"},
        {caFile, "nats://h:1 | nats://h:1 | :: tls"},
        {withServers({" , "}), "refused: NatsBridge needs at least one server URL"},
        {withServers({"nats://a:x@h:1,nats://a:y@h:2"}),
         "refused: NatsBridge: the server URLs carry different credentials (nats://a:***@h:1, "
         "nats://a:***@h:2)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(endpointsOf(c.options), c.expected) << c.options.servers.front();
    }
}

TEST(ConnectionSettings, RefusesCredentialsThatCannotMeanOneThing) {
    NatsBridgeOptions twoKinds = withServers({"h:1"});
    twoKinds.token = "t";
    twoKinds.credentialsFile = "/user.creds";
    NatsBridgeOptions passwordAlone = withServers({"h:1"});
    passwordAlone.password = "p";
    NatsBridgeOptions certAlone = withServers({"h:1"});
    certAlone.tlsCertFile = "/client.pem";
    EXPECT_EQ(endpointsOf(twoKinds),
              "refused: NatsBridge: give one kind of credentials: a user and password, a token, "
              "a credentials file or an NKey seed file");
    EXPECT_EQ(endpointsOf(passwordAlone), "refused: NatsBridge: a password needs a user name");
    EXPECT_EQ(endpointsOf(certAlone),
              "refused: NatsBridge: a client certificate needs its key file, and a key its "
              "certificate");
}

class ConnectionSettingsServer : public ::testing::Test {
  protected:
    std::string connectError(const NatsBridgeOptions& options) {
        try {
            Endpoints endpoints = parseEndpoints(options);
            applyCredentialOptions(options, endpoints);
            natsConnection* connection =
                openConnection(options, endpoints, "settings-test", ClientCallbacks{}, logger);
            natsConnection_Destroy(connection);
            return "";
        } catch (const std::runtime_error& error) {
            return error.what();
        }
    }

    tamberline::testing::ScratchDir scratchDir;
    const std::string scratch = scratchDir.path().string();
    spdlog::logger logger{"settings-test", std::make_shared<tamberline::testing::RecordingSink>()};
};

TEST_F(ConnectionSettingsServer, ConnectsOrSaysWhyWithoutTheSecret) {
    tamberline::testing::NatsServerProcess server(
        scratch, "authorization { user: alice, password: s3cretPw }\n");
    const std::string address = "127.0.0.1:" + std::to_string(server.port());
    EXPECT_EQ(connectError(withServers({"nats://alice:s3cretPw@" + address})), "");

    const std::string refused = connectError(withServers({"nats://alice:wrongPw@" + address}));
    EXPECT_NE(refused.find("NatsBridge: cannot connect to NATS at nats://alice:***@" + address),
              std::string::npos)
        << refused;
    EXPECT_EQ(refused.find("wrongPw"), std::string::npos) << refused;

    // A list that names TLS anywhere never connects in plain text.
    for (const std::string& list :
         {"tls://alice:s3cretPw@" + address + ",nats://alice:s3cretPw@" + address,
          "nats://alice:s3cretPw@" + address + ",tls://alice:s3cretPw@" + address}) {
        const std::string error = connectError(withServers({list}));
        EXPECT_NE(error, "") << list;
        EXPECT_EQ(error.find("s3cretPw"), std::string::npos) << error;
    }
}

}  // namespace
}  // namespace tamberline::nats_bridge
