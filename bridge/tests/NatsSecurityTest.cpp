// The bridge's transport security and credentials against real nats-server
// processes: TLS or a refusal, mutual TLS, passwords, tokens, NKeys and
// credentials files in operator mode, and secrets that never reach a log line,
// an exception or the statistics. The certificates and keys are made here with
// the openssl program, the JWTs with libcrypto (NatsJwt.h).
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nats/nats.h>

#include "BusInbox.h"
#include "NKey.h"
#ifdef TAMBERLINE_NATS_NKEYS
#include "NatsJwt.h"
#endif
#include "NatsServerProcess.h"
#include "TestSupport.h"
#include "WireFormat.h"
#include "tamberline/IntraIOManager.h"
#include "tamberline/NatsBridge.h"

namespace {

using tamberline::NatsBridge;
using tamberline::NatsBridgeOptions;
using tamberline::testing::NatsServerProcess;
namespace wire = tamberline::nats_wire;

std::string readFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

using tamberline::testing::runOrThrow;

class NatsSecurity : public ::testing::Test {
  protected:
    void SetUp() override {
        tamberline::IntraIOManager::getInstance().setLogLevel(spdlog::level::warn);
    }

    // A CA, a server certificate for 127.0.0.1 signed by it, a client
    // certificate signed by it, and a second CA that signed neither.
    void makeCertificates() { tamberline::testing::makeTestCertificates(scratch); }
    // A client certificate signed by the CA that signed nothing else.
    void makeOtherClient() {
        runOrThrow(
            "openssl",
            {"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
             "-keyout", "other-client.key", "-out", "other-client.csr", "-subj", "/CN=other"},
            scratch);
        runOrThrow("openssl",
                   {"x509", "-req", "-in", "other-client.csr", "-CA", "other-ca.pem", "-CAkey",
                    "other-ca.key", "-CAcreateserial", "-days", "2", "-out", "other-client.pem",
                    "-extfile", "client.ext"},
                   scratch);
    }

    std::string file(const std::string& name) const { return scratch + "/" + name; }

    NatsBridgeOptions options(const std::string& url) const {
        NatsBridgeOptions options;
        options.servers = {url};
        options.subjectPrefix = "sec";
        options.exportPatterns = {"x"};
        options.importPatterns = {"y"};
        return options;
    }

    // The connection's outcome: nullopt when it was made, else the exception's text.
    static std::optional<std::string> connectError(const NatsBridgeOptions& options) {
        try {
            NatsBridge bridge(options);
            if (!bridge.getStats()["connected"].get<bool>()) {
                return std::string("constructed but not connected");
            }
            return std::nullopt;
        } catch (const std::exception& error) {
            return std::string(error.what());
        }
    }

    // Connects `count` bridges in turn with a signing credential; the error of
    // the first that fails. Each signs a new nonce, and one Ed25519 signature
    // in 256 begins with a zero byte, which the NATS C client leaves out of its
    // CONNECT: n connections meet such a signature with a chance of
    // 1 - (255/256)^n, 69 % for 300 and 90 % for 600.
    static std::optional<std::string> anyConnectError(const NatsBridgeOptions& options, int count) {
        for (int i = 0; i < count; ++i) {
            if (auto error = connectError(options)) {
                return "connection " + std::to_string(i) + ": " + *error;
            }
        }
        return std::nullopt;
    }

    tamberline::testing::ScratchDir scratchDir;
    const std::string scratch = scratchDir.path().string();
};

TEST_F(NatsSecurity, TlsMeansTlsOrARefusal) {
    makeCertificates();
    const std::string tls = "tls {\n  cert_file: \"" + file("server.pem") + "\"\n  key_file: \"" +
                            file("server.key") + "\"\n";
    NatsServerProcess plain(scratch);
    NatsServerProcess secure(scratch, tls + "}\n");
    NatsServerProcess mutual(scratch,
                             tls + "  ca_file: \"" + file("ca.pem") + "\"\n  verify: true\n}\n");
    const auto port = [](const NatsServerProcess& server) { return std::to_string(server.port()); };

    const struct {
        const char* name;
        std::string url;
        std::string ca, cert, key;
        bool requireTls;
        bool connects;
    } cases[] = {
        {"tls:// against a plain server", "tls://127.0.0.1:" + port(plain), "", "", "", false,
         false},
        // TLS is demanded when any URL of the list asks for it, wherever it stands.
        {"tls:// first of two against a plain server",
         "tls://127.0.0.1:" + port(plain) + ",nats://127.0.0.1:" + port(plain), "", "", "", false,
         false},
        {"tls:// last of two against a plain server",
         "nats://127.0.0.1:" + port(plain) + ",tls://127.0.0.1:" + port(plain), "", "", "", false,
         false},
        {"require-TLS against a plain server", plain.url(), "", "", "", true, false},
        {"a CA file against a plain server", plain.url(), file("ca.pem"), "", "", false, false},
        {"tls:// with the server's CA", "tls://127.0.0.1:" + port(secure), file("ca.pem"), "", "",
         false, true},
        {"nats:// with the server's CA", secure.url(), file("ca.pem"), "", "", false, true},
        {"a CA that did not sign the server", "tls://127.0.0.1:" + port(secure),
         file("other-ca.pem"), "", "", false, false},
        {"no CA: the system's store does not know the test CA", "tls://127.0.0.1:" + port(secure),
         "", "", "", false, false},
        {"mutual TLS with a client certificate", "tls://127.0.0.1:" + port(mutual), file("ca.pem"),
         file("client.pem"), file("client.key"), false, true},
        {"mutual TLS without a client certificate", "tls://127.0.0.1:" + port(mutual),
         file("ca.pem"), "", "", false, false},
    };
    for (const auto& c : cases) {
        NatsBridgeOptions settings = options(c.url);
        settings.tlsCaFile = c.ca;
        settings.tlsCertFile = c.cert;
        settings.tlsKeyFile = c.key;
        settings.requireTls = c.requireTls;
        const std::optional<std::string> error = connectError(settings);
        EXPECT_EQ(!error, c.connects) << c.name << ": " << error.value_or("connected");
    }

    NatsBridgeOptions halfPair = options("tls://127.0.0.1:" + port(mutual));
    halfPair.tlsCertFile = file("client.pem");
    EXPECT_THROW(NatsBridge{halfPair}, std::invalid_argument) << "a certificate without its key";
    NatsBridgeOptions missingCa = options(secure.url());
    missingCa.tlsCaFile = file("absent.pem");
    EXPECT_THROW(NatsBridge{missingCa}, std::runtime_error);
}

TEST_F(NatsSecurity, TlsFailuresSayWhatTheServerWanted) {
    makeCertificates();
    const std::string tls = "tls {\n  cert_file: \"" + file("server.pem") + "\"\n  key_file: \"" +
                            file("server.key") + "\"\n";
    NatsServerProcess secure(scratch, tls + "}\n");
    NatsServerProcess mutual(scratch,
                             tls + "  ca_file: \"" + file("ca.pem") + "\"\n  verify: true\n}\n");
    makeOtherClient();
    const struct {
        const char* name;
        std::string url, ca, cert, key;
        std::string says;
    } cases[] = {
        {"nats:// to a server that requires TLS", secure.url(), "", "", "",
         "the server requires TLS"},
        {"mutual TLS without a client certificate",
         "tls://127.0.0.1:" + std::to_string(mutual.port()), file("ca.pem"), "", "",
         "the server asked for a client certificate"},
        {"a client certificate of another CA", "tls://127.0.0.1:" + std::to_string(mutual.port()),
         file("ca.pem"), file("other-client.pem"), file("other-client.key"),
         "the server refused the client certificate"},
    };
    for (const auto& c : cases) {
        NatsBridgeOptions settings = options(c.url);
        settings.tlsCaFile = c.ca;
        settings.tlsCertFile = c.cert;
        settings.tlsKeyFile = c.key;
        const std::string error = connectError(settings).value_or("connected");
        EXPECT_NE(error.find(c.says), std::string::npos) << c.name << ": " << error;
    }
}

TEST_F(NatsSecurity, PasswordsTokensAndNKeysAuthenticate) {
    NatsServerProcess withUser(scratch,
                               "authorization {\n  user: \"ann\"\n  password: \"pw,1\"\n}\n");
    NatsServerProcess withToken(scratch, "authorization {\n  token: \"tok/en\"\n}\n");

    const struct {
        const char* name;
        const NatsServerProcess& server;
        std::string user, password, token;
        bool connects;
    } cases[] = {
        {"user and password", withUser, "ann", "pw,1", "", true},
        {"wrong password", withUser, "ann", "pw,2", "", false},
        {"no credentials", withUser, "", "", "", false},
        {"token", withToken, "", "", "tok/en", true},
        {"wrong token", withToken, "", "", "tok", false},
    };
    for (const auto& c : cases) {
        NatsBridgeOptions settings = options(c.server.url());
        settings.user = c.user;
        settings.password = c.password;
        settings.token = c.token;
        const std::optional<std::string> error = connectError(settings);
        EXPECT_EQ(!error, c.connects) << c.name << ": " << error.value_or("connected");
    }

    NatsBridgeOptions twoKinds = options(withUser.url());
    twoKinds.user = "ann";
    twoKinds.token = "tok/en";
    EXPECT_THROW(NatsBridge{twoKinds}, std::invalid_argument);
    NatsBridgeOptions passwordAlone = options(withUser.url());
    passwordAlone.password = "pw,1";
    EXPECT_THROW(NatsBridge{passwordAlone}, std::invalid_argument);
    NatsBridgeOptions differentUrls = options("nats://a:1@127.0.0.1:1,nats://b:2@127.0.0.1:2");
    EXPECT_THROW(NatsBridge{differentUrls}, std::invalid_argument);
}

TEST_F(NatsSecurity, NKeySeedFileAuthenticates) {
    if (!wire::canDeriveNKeys()) {
        GTEST_SKIP() << "built without OpenSSL: NKey seeds are refused";
    }
    // An Ed25519 pair from the openssl program; its raw bytes end each DER file.
    runOrThrow("openssl", {"genpkey", "-algorithm", "ed25519", "-out", "nk.pem"}, scratch);
    runOrThrow("openssl", {"pkey", "-in", "nk.pem", "-outform", "DER", "-out", "nk.der"}, scratch);
    runOrThrow("openssl",
               {"pkey", "-in", "nk.pem", "-pubout", "-outform", "DER", "-out", "nk.pub.der"},
               scratch);
    const auto lastBytes = [](const std::string& der) {
        wire::NKeyBytes raw{};
        std::copy(der.end() - 32, der.end(), raw.begin());
        return raw;
    };
    const std::string seed = wire::encodeUserSeed(lastBytes(readFile(file("nk.der"))));
    const std::string publicKey =
        wire::encodeUserPublicKey(lastBytes(readFile(file("nk.pub.der"))));
    ASSERT_EQ(seed.rfind("SU", 0), 0u);
    ASSERT_EQ(publicKey.front(), 'U');
    EXPECT_EQ(wire::userPublicKeyFromSeed(seed), publicKey);
    std::ofstream(file("user.nk")) << seed << "\n";
    NatsServerProcess server(scratch,
                             "authorization {\n  users = [ { nkey: \"" + publicKey + "\" } ]\n}\n");

    NatsBridgeOptions settings = options(server.url());
    settings.nkeySeedFile = file("user.nk");
    EXPECT_EQ(anyConnectError(settings, 300), std::nullopt);

    // Another user's seed, a file without a seed, and no file at all.
    wire::NKeyBytes other{};
    other.fill(7);
    std::ofstream(file("other.nk")) << wire::encodeUserSeed(other) << "\n";
    std::ofstream(file("empty.nk")) << "no seed here\n";
    for (const char* name : {"other.nk", "empty.nk", "absent.nk"}) {
        settings.nkeySeedFile = file(name);
        EXPECT_NE(connectError(settings), std::nullopt) << name;
    }
}

#ifdef TAMBERLINE_NATS_NKEYS
// Exit status and standard error of a shell command, run to completion.
std::pair<int, std::string> errorsOf(const std::string& command) {
    return tamberline::testing::runShell(command + " 2>&1 >/dev/null");
}

// A user JWT and its seed in a credentials file, against a server in operator
// mode whose operator, account and users are made here (NatsJwt.h): the world
// programs authenticate with --creds; a user no account of the server signed is
// refused with one line that holds none of the file's secrets.
TEST_F(NatsSecurity, ACredentialsFileAuthenticatesAgainstAServerInOperatorMode) {
    if (std::string(TAMBERLINE_WORLD_SERVER).empty()) {
        GTEST_SKIP() << "world programs not built";
    }
    using tamberline::testing::NatsIdentity;
    using Role = wire::NKeyRole;
    const NatsIdentity operatorKey(Role::Operator);
    const NatsIdentity account(Role::Account);
    const NatsIdentity stranger(Role::Account);  // an account key the server does not know
    std::ofstream(file("operator.jwt")) << tamberline::testing::operatorJwt(operatorKey);
    NatsServerProcess server(
        scratch,
        tamberline::testing::operatorModeConfig(
            file("operator.jwt"),
            {{account.publicKey(), tamberline::testing::accountJwt(account, operatorKey)}}));
    const NatsIdentity player(Role::User);
    std::ofstream(file("player.creds")) << tamberline::testing::credentialsText(
        tamberline::testing::userJwt(player, account.publicKey(), account), player);

    const std::vector<std::string> common = {"--nats", server.url(), "--prefix", "jwt", "--creds"};
    std::vector<std::string> args = common;
    args.push_back(file("player.creds"));
    tamberline::testing::ChildProcess worldServer(TAMBERLINE_WORLD_SERVER, args, scratch);
    const auto ready = worldServer.readLine(std::chrono::seconds(20));
    ASSERT_TRUE(ready);
    EXPECT_EQ(ready->rfind("world_server ready", 0), 0u) << *ready;
    tamberline::testing::ChildProcess client(TAMBERLINE_WORLD_CLIENT, args, scratch);
    int replies = 0;
    while (client.readLine(std::chrono::seconds(20))) {
        ++replies;
    }
    EXPECT_EQ(client.wait(std::chrono::seconds(10)), 0);
    EXPECT_EQ(replies, 3);
    NatsBridgeOptions settings = options(server.url());
    settings.credentialsFile = file("player.creds");
    EXPECT_EQ(anyConnectError(settings, 600), std::nullopt);

    const struct {
        const char* name;
        std::string issuer;
    } refused[] = {
        {"the user of an account the server does not know", stranger.publicKey()},
        {"a user JWT naming the server's account, signed by another account key",
         account.publicKey()},
    };
    for (const auto& c : refused) {
        const NatsIdentity intruder(Role::User);
        const std::string jwt = tamberline::testing::userJwt(intruder, c.issuer, stranger);
        std::ofstream(file("intruder.creds"))
            << tamberline::testing::credentialsText(jwt, intruder);
        std::string command = TAMBERLINE_WORLD_CLIENT;
        for (const std::string& arg : common) {
            command += " " + arg;
        }
        const auto [status, errors] = errorsOf(command + " " + file("intruder.creds"));
        EXPECT_EQ(status, 1) << c.name << ": " << errors;
        const size_t start = errors.find("world_client: ");
        ASSERT_NE(start, std::string::npos) << c.name << ": " << errors;
        const std::string line = errors.substr(start, errors.find('\n', start) - start);
        EXPECT_NE(line.find("cannot connect to NATS at " + server.url()), std::string::npos)
            << c.name << ": " << line;
        EXPECT_NE(line.find("Authorization Violation"), std::string::npos)
            << c.name << ": " << line;
        EXPECT_EQ(errors.find(intruder.seed()), std::string::npos) << c.name << ": " << errors;
        EXPECT_EQ(errors.find(tamberline::testing::jwtSignature(jwt)), std::string::npos)
            << c.name << ": " << errors;
    }
    EXPECT_EQ(worldServer.stop(SIGTERM), 0);
}
#endif

// Percent-encodes every byte but letters and digits, as a careful user would.
std::string percentEncoded(const std::string& text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string encoded;
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (std::isalnum(c) != 0 && c < 0x80) {
            encoded += ch;
        } else {
            encoded += {'%', kHex[c >> 4], kHex[c & 15]};
        }
    }
    return encoded;
}

TEST_F(NatsSecurity, SecretsNeverShowInLogLinesExceptionsOrStatistics) {
    const std::vector<std::string> secrets = {"Pa/ss9w0rd",
                                              "co,mma9",
                                              "at@sign:colon9",
                                              "50%off9",
                                              "p\xC3\xA4ss\xE2\x82\xAC"
                                              "9",
                                              "%41ctual9"};
    std::string users;
    for (size_t i = 0; i < secrets.size(); ++i) {
        users += "    { user: \"u" + std::to_string(i) + "\", password: \"" + secrets[i] + "\" }\n";
    }
    NatsServerProcess server(scratch, "authorization {\n  users = [\n" + users + "  ]\n}\n");
    const std::string host = "127.0.0.1:" + std::to_string(server.port());
    const std::string unreachable =
        "127.0.0.1:" + std::to_string(tamberline::testing::freeLoopbackPort());

    tamberline::testing::StandardErrorToFile captured(file("stderr.txt"));
    std::string reported;  // every exception text and statistics object
    for (size_t i = 0; i < secrets.size(); ++i) {
        const std::string user = "u" + std::to_string(i);
        const std::string& secret = secrets[i];
        // The last one is taken literally only when encoded: "%41" would decode.
        const bool rawWorks = secret.find("%41") == std::string::npos;
        std::vector<NatsBridgeOptions> accepted;
        accepted.push_back(options("nats://" + user + ":" + percentEncoded(secret) + "@" + host));
        if (rawWorks) {
            accepted.push_back(options("nats://" + user + ":" + secret + "@" + host));
            accepted.push_back(
                options("nats://" + unreachable + ",nats://" + user + ":" + secret + "@" + host));
        }
        accepted.push_back(options(host));
        accepted.back().user = user;
        accepted.back().password = secret;
        for (const NatsBridgeOptions& settings : accepted) {
            try {
                NatsBridge bridge(settings);
                reported += bridge.getStats().dump() + "\n";
            } catch (const std::exception& error) {
                ADD_FAILURE() << "user " << user << " refused: " << error.what();
                reported += std::string(error.what()) + "\n";
            }
        }
        // Refusals: a wrong password, and a server that is not there.
        for (const std::string& url : {"nats://" + user + ":" + secret + "x@" + host,
                                       "nats://" + user + ":" + secret + "@" + unreachable}) {
            const std::optional<std::string> error = connectError(options(url));
            EXPECT_TRUE(error) << "user " << user;
            reported += error.value_or("") + "\n";
        }
    }
    const std::string logged = captured.finish();
    EXPECT_NE(logged.find("connected to nats://u0:***@" + host), std::string::npos) << logged;
    EXPECT_NE(logged.find("limits: export queue 65536 messages or 67108864 bytes"),
              std::string::npos)
        << "the bounds are logged at start";
    for (const std::string& secret : secrets) {
        for (const std::string& form : {secret, percentEncoded(secret)}) {
            EXPECT_EQ(logged.find(form), std::string::npos) << "logged: " << form;
            EXPECT_EQ(reported.find(form), std::string::npos) << "reported: " << form;
        }
    }
}

// Waits, with a generous bound, until `done` holds for the bridge's statistics.
template <typename Condition>
nlohmann::json statsOnce(const NatsBridge& bridge, Condition done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    nlohmann::json stats = bridge.getStats();
    while (!done(stats) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        stats = bridge.getStats();
    }
    return stats;
}

TEST_F(NatsSecurity, AFrameMustCarryTheTopicOfItsSubject) {
    NatsServerProcess server(scratch);
    NatsBridgeOptions settings = options(server.url());
    settings.importPatterns = {"globalmap:request", "economy:request"};
    NatsBridge bridge(settings);
    auto inbox = tamberline::testing::BusInbox::join("importer", settings.importPatterns);

    natsConnection* raw = nullptr;
    ASSERT_EQ(natsConnection_ConnectTo(&raw, server.url().c_str()), NATS_OK);
    const auto publish = [&](const std::string& subjectTopic, const std::string& topic,
                             uint64_t sequence) {
        std::vector<uint8_t> frame = wire::encodeFrame(11, 22, topic, {{"type", "trade"}});
        wire::setSequence(frame, sequence);
        const std::string subject = wire::topicSubject("sec", subjectTopic);
        natsConnection_Publish(raw, subject.c_str(), frame.data(), static_cast<int>(frame.size()));
        natsConnection_Flush(raw);
    };
    // Someone allowed to publish on the map's subject claims the market's topic.
    publish("globalmap:request", "economy:request", 1);
    publish("economy:request", "economy:request", 2);
    const auto delivered = inbox->next(std::chrono::seconds(5));
    ASSERT_TRUE(delivered);
    EXPECT_EQ(delivered->topic, "economy:request");
    EXPECT_FALSE(inbox->next(std::chrono::milliseconds(100)));
    natsConnection_Destroy(raw);
    inbox->leave();

    const nlohmann::json stats = bridge.getStats();
    EXPECT_EQ(stats["received"], 1);
    EXPECT_EQ(stats["dropped_by_reason"]["mismatched_subject"], 1);
    EXPECT_EQ(stats["dropped_by_reason"]["lost_in_transit"], 0)
        << "a refused frame leaves the sequence records alone";
}

TEST_F(NatsSecurity, PublishesTheServerDeniesAreErrorsNotSent) {
    const std::string allowed = wire::topicSubject("sec", "ok");
    NatsServerProcess server(scratch,
                             "authorization {\n  users = [ { user: \"p\", password: "
                             "\"p\", permissions: { publish: [\"" +
                                 allowed + "\"] } } ]\n}\n");
    NatsBridgeOptions settings = options("nats://p:p@127.0.0.1:" + std::to_string(server.port()));
    settings.exportPatterns = {"ok", "denied"};
    NatsBridge bridge(settings);
    auto inbox = tamberline::testing::BusInbox::join("publisher", {});
    inbox->publish("ok", {{"n", 1}});
    inbox->publish("denied", {{"n", 2}});
    inbox->publish("denied", {{"n", 3}});
    EXPECT_TRUE(bridge.flush(std::chrono::seconds(5)));
    const nlohmann::json stats = statsOnce(bridge, [](const nlohmann::json& s) {
        return s["dropped_by_reason"]["publish_denied"] == 2;
    });
    inbox->leave();
    EXPECT_EQ(stats["dropped_by_reason"]["publish_denied"], 2) << stats.dump();
    EXPECT_EQ(stats["sent"], 1) << stats.dump();
    EXPECT_GE(stats["errors"].get<int>(), 2);
    EXPECT_EQ(stats["dropped"], 2);
}

}  // namespace
