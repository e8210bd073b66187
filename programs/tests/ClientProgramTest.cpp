// tamberline_client as a user runs it, against an engine host on a real loopback
// nats-server: a request to any module's topic, on the command line or standard
// input, gets the reply world_client gets; listen prints what passes; the NATS
// options and the NATS tools' variables carry credentials as the host's do.
#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "NatsServerProcess.h"
#include "ProgramTestSupport.h"
#include "TestSupport.h"

namespace {

using nlohmann::json;
using tamberline::testing::ChildProcess;
using namespace std::chrono_literals;

constexpr const char* kSecret = "s3/cr,et9";

class ClientProgram : public ::testing::Test {
  protected:
    // examples/world.json with this build's plugins, on `server` under `prefix`.
    // The market also takes requests on "bank:ask", as a module of one's own would.
    void startHost(const std::string& prefix, const json& credentials = json::object()) {
        std::ifstream in(std::string(CLIENT_SOURCE_DIR) + "/examples/world.json");
        json manifest = json::parse(in);
        manifest["modules"][0]["plugin"] = CLIENT_GLOBALMAP_PLUGIN;
        manifest["modules"][1]["plugin"] = CLIENT_ECONOMY_PLUGIN;
        json bank = manifest["modules"][1];
        bank["name"] = "bank";
        bank["request_topic"] = "bank:ask";
        bank["reply_topic"] = "bank:told";
        manifest["modules"].push_back(bank);
        manifest["nats"] = credentials;
        manifest["nats"]["servers"] = {server->url()};
        manifest["nats"]["prefix"] = prefix;
        const std::string path = (scratchDir.path() / "world.json").string();
        std::ofstream(path) << manifest.dump(2);
        host = std::make_unique<ChildProcess>(CLIENT_HOST_PROGRAM, std::vector<std::string>{path},
                                              scratch);
    }
    // world_client's three replies once the host answers, without request ids.
    std::vector<json> worldReplies(const std::vector<std::string>& args) {
        return programtest::worldClientReplies(CLIENT_WORLD_CLIENT, args, scratch);
    }
    // Exit status and standard output of the client run by the shell with
    // `environment` (NAME=value ...) as its only variables and `input` on its
    // standard input; standard error is kept in `errors`.
    std::pair<int, std::string> client(const std::string& arguments,
                                       const std::string& environment = "",
                                       const std::string& input = "") {
        const std::string in = (scratchDir.path() / "in.txt").string();
        const std::string err = (scratchDir.path() / "err.txt").string();
        std::ofstream(in) << input;
        std::string kept;
        for (const char* sanitizer : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
            if (const char* value = std::getenv(sanitizer)) {
                kept += std::string(sanitizer) + "='" + value + "' ";
            }
        }
        const std::string command = "env -i " + kept + environment + " " + CLIENT_PROGRAM + " " +
                                    arguments + " <" + in + " 2>" + err;
        const auto result = tamberline::testing::runShell(command);
        errors = tamberline::testing::readBytes(err);
        return result;
    }
    static json withoutId(const std::string& line) {
        json reply = json::parse(line);
        reply.erase("request_id");
        return reply;
    }

    tamberline::testing::ScratchDir scratchDir;
    const std::string scratch = scratchDir.path().string();
    std::optional<tamberline::testing::NatsServerProcess> server;
    std::unique_ptr<ChildProcess> host;
    std::string errors;
};

TEST_F(ClientProgram, ARequestToAnyModuleGetsTheReplyWorldClientGets) {
    server.emplace(scratch);
    startHost("any");
    const std::string nats = " --nats " + server->url() + " --prefix any";
    const std::vector<json> world = worldReplies({"--nats", server->url(), "--prefix", "any"});
    ASSERT_EQ(world.size(), 3u);

    auto [status, output] =
        client("request economy:request '{\"type\": \"get_prices\", \"request_id\": 7}'" + nats);
    ASSERT_EQ(status, 0) << errors;
    EXPECT_EQ(json::parse(output)["request_id"], 7) << "its own id is kept";
    EXPECT_EQ(withoutId(output), world[2]);
    EXPECT_EQ(output.find('\n'), output.size() - 1) << "one line";

    std::tie(status, output) = client("request globalmap:request" + nats, "",
                                      "{\"type\": \"get_tile\",\n \"tile_x\": 32, \"tile_y\": 32}");
    ASSERT_EQ(status, 0) << errors;
    EXPECT_EQ(withoutId(output), world[1]) << "the request read from standard input";

    // Topics of its own: the reply may come on any topic, and comes only once.
    std::tie(status, output) = client("request bank:ask '{\"type\": \"get_prices\"}'" + nats);
    ASSERT_EQ(status, 0) << errors;
    EXPECT_EQ(withoutId(output)["data"], world[2]["data"]);

    const struct {
        const char* fault;
        std::string arguments;
        int status;
        const char* said;
    } refusals[] = {
        {"not JSON", "request economy:request '{\"type\":'" + nats, 2, "is not JSON"},
        {"not an object", "request economy:request '[1]'" + nats, 2, "must be a JSON object"},
        {"a topic the bus refuses", "request '?economy' '{}'" + nats, 2,
         "the bus refuses the topic '?economy'"},
        {"no module there", "request nobody:request '{}' --timeout 0.5" + nats, 1,
         "no reply on 'nobody:response'"},
    };
    for (const auto& refusal : refusals) {
        std::tie(status, output) = client(refusal.arguments);
        EXPECT_EQ(status, refusal.status) << refusal.fault << ": " << errors;
        EXPECT_EQ(output, "") << refusal.fault;
        EXPECT_NE(errors.find(refusal.said), std::string::npos) << refusal.fault << ": " << errors;
    }
    EXPECT_EQ(host->stop(SIGTERM), 0);
}

// The listener prints the requests and the replies of the market as they pass,
// another client's private answer included.
TEST_F(ClientProgram, ListenPrintsEachMessageOnItsPatternsAsItPasses) {
    server.emplace(scratch);
    startHost("watch");
    ASSERT_EQ(worldReplies({"--nats", server->url(), "--prefix", "watch"}).size(), 3u);
    ChildProcess listener(
        CLIENT_PROGRAM,
        {"listen", "economy:*", "--count", "2", "--nats", server->url(), "--prefix", "watch"},
        scratch);
    // Asked until the listener prints: it may not have subscribed for the first ones.
    std::vector<json> seen;
    for (int asked = 0; asked < 100 && seen.size() < 2; ++asked) {
        const auto [status, output] = client(
            "request economy:request '{\"type\": \"get_prices\"}'"
            " --nats " +
            server->url() + " --prefix watch");
        ASSERT_EQ(status, 0) << errors;
        while (seen.size() < 2) {
            const auto line = listener.readLine(seen.empty() ? 200ms : 10s);
            if (!line) {
                break;
            }
            seen.push_back(json::parse(*line));
        }
    }
    ASSERT_EQ(seen.size(), 2u);
    std::set<std::string> topics;
    for (const json& message : seen) {
        topics.insert(message.at("topic").get<std::string>());
        EXPECT_TRUE(message.at("data").is_object()) << message;
    }
    EXPECT_EQ(topics, (std::set<std::string>{"economy:request", "economy:response"}));
    EXPECT_EQ(listener.wait(10s), 0) << "--count 2 ends it";
    EXPECT_EQ(host->stop(SIGTERM), 0);
}

// The password from a file named on the command line, or everything from the
// NATS tools' variables; a wrong one is refused without being shown.
TEST_F(ClientProgram, CredentialsComeFromAFileOrTheNatsVariables) {
    server.emplace(scratch, std::string("authorization {\n  user: \"game\"\n  password: \"") +
                                kSecret + "\"\n}\n");
    const std::string passwordFile = (scratchDir.path() / "pw.txt").string();
    std::ofstream(passwordFile) << kSecret << "\n";
    startHost("auth", {{"user", "game"}, {"password_file", passwordFile}});
    const std::vector<json> world =
        worldReplies({"--nats", server->url(), "--prefix", "auth", "--user", "game",
                      "--password-file", passwordFile});
    ASSERT_EQ(world.size(), 3u);
    const std::string request = "request economy:request '{\"type\": \"get_prices\"}'";

    auto [status, output] = client(request + " --nats " + server->url() +
                                   " --prefix auth --user game --password-file " + passwordFile);
    EXPECT_EQ(status, 0) << errors;
    EXPECT_EQ(withoutId(output), world[2]);

    const std::string variables = "NATS_URL=" + server->url() + " NATS_USER=game";
    std::tie(status, output) =
        client(request + " --prefix auth", variables + " NATS_PASSWORD='" + kSecret + "'");
    EXPECT_EQ(status, 0) << errors;
    EXPECT_EQ(withoutId(output), world[2]) << "the server, user and password from the variables";

    std::tie(status, output) =
        client(request + " --prefix auth", variables + " NATS_PASSWORD=wr0ng9");
    EXPECT_EQ(status, 1);
    EXPECT_EQ(output, "");
    EXPECT_NE(errors.find("tamberline_client: "), std::string::npos) << errors;
    EXPECT_EQ(errors.find("wr0ng9"), std::string::npos) << errors;
    EXPECT_EQ(host->stop(SIGTERM), 0);
}

}  // namespace
