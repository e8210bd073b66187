// tamberline_host as a program: a client gets the same replies from it, serving
// examples/world.json, as from world_server, over a real loopback nats-server; a
// manifest that cannot be used exits 2 naming the member at fault.
#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "NatsServerProcess.h"
#include "TestSupport.h"

namespace {

using nlohmann::json;
using tamberline::testing::ChildProcess;
using namespace std::chrono_literals;

// examples/world.json with its plugins taken from this build.
json worldManifest() {
    std::ifstream in(std::string(HOST_SOURCE_DIR) + "/examples/world.json");
    json manifest = json::parse(in);
    for (json& module : manifest["modules"]) {
        const std::string name = module["name"];
        module["plugin"] = name == "globalmap" ? HOST_GLOBALMAP_PLUGIN : HOST_ECONOMY_PLUGIN;
    }
    return manifest;
}

class HostProgram : public ::testing::Test {
  protected:
    std::string write(const std::string& file, const json& manifest) {
        const std::string path = (scratchDir.path() / file).string();
        std::ofstream(path) << manifest.dump(2);
        return path;
    }
    // The client's replies without their request ids, which differ per client.
    std::vector<json> askWithWorldClient(const std::string& prefix) {
        ChildProcess client(HOST_WORLD_CLIENT, {"--nats", server->url(), "--prefix", prefix},
                            scratch);
        std::vector<json> replies;
        while (auto line = client.readLine(20s)) {
            json reply = json::parse(*line);
            reply.erase("request_id");
            replies.push_back(reply);
        }
        EXPECT_EQ(client.wait(10s), 0);
        return replies;
    }
    // Exit status and standard error of `arguments`, run to completion.
    std::pair<int, std::string> run(const std::string& arguments) {
        const std::string command =
            std::string(HOST_PROGRAM) + " " + arguments + " 2>&1 >/dev/null";
        FILE* pipe = popen(command.c_str(), "r");
        std::string errors;
        char buffer[512];
        while (pipe != nullptr && fgets(buffer, sizeof buffer, pipe) != nullptr) {
            errors += buffer;
        }
        const int status = pipe ? pclose(pipe) : -1;
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, errors};
    }

    tamberline::testing::ScratchDir scratchDir;
    const std::string scratch = scratchDir.path().string();
    std::optional<tamberline::testing::NatsServerProcess> server;
};

TEST_F(HostProgram, AClientGetsTheSameRepliesFromTheHostAsFromWorldServer) {
    server.emplace(scratch);
    std::vector<json> fromWorldServer;
    {
        ChildProcess worldServer(HOST_WORLD_SERVER, {"--nats", server->url(), "--prefix", "ws"},
                                 scratch);
        ASSERT_TRUE(worldServer.readLine(10s));  // ready
        fromWorldServer = askWithWorldClient("ws");
        EXPECT_EQ(worldServer.stop(SIGTERM), 0);
    }

    ChildProcess host(
        HOST_PROGRAM,
        {write("world.json", worldManifest()), "--nats", server->url(), "--prefix", "th"}, scratch);
    const std::vector<json> fromHost = askWithWorldClient("th");
    ASSERT_EQ(fromWorldServer.size(), 3u);
    EXPECT_EQ(fromHost, fromWorldServer);

    EXPECT_EQ(host.stop(SIGTERM), 0);
    const auto stopped = host.readLine(10s);
    ASSERT_TRUE(stopped);
    const std::string prefix = "tamberline_host stopped ";
    ASSERT_EQ(stopped->rfind(prefix, 0), 0u) << *stopped;
    const json stats = json::parse(stopped->substr(prefix.size()));
    EXPECT_EQ(stats["modules"]["globalmap"]["served"], 2);
    EXPECT_EQ(stats["modules"]["economy"]["served"], 1);
    for (const char* module : {"globalmap", "economy"}) {
        EXPECT_EQ(stats["modules"][module]["reloads"], 0);
        EXPECT_EQ(stats["modules"][module]["reload_failures"], 0);
        EXPECT_EQ(stats["modules"][module]["failed"], 0);
    }
    EXPECT_EQ(stats["nats"]["sent"], 3);
    EXPECT_FALSE(host.readLine(1s)) << "one line only";
}

// The manifest names where the password is, never the password: a file beside
// it, or a variable; one that is not set stops the host naming it alone.
TEST_F(HostProgram, TheManifestTakesCredentialsFromAFileOrTheEnvironment) {
    server.emplace(scratch, "authorization {\n  user: \"game\"\n  password: \"s3/cr,et9\"\n}\n");
    std::ofstream(scratchDir.path() / "pw.txt") << "s3/cr,et9\n";
    json manifest = worldManifest();
    manifest["nats"] = {{"servers", {server->url()}},
                        {"prefix", "auth"},
                        {"user", "game"},
                        {"password_file", "pw.txt"}};
    ChildProcess host(HOST_PROGRAM, {write("auth.json", manifest)}, scratch);
    ChildProcess client(HOST_WORLD_CLIENT,
                        {"--nats", server->url(), "--prefix", "auth", "--user", "game",
                         "--password-file", (scratchDir.path() / "pw.txt").string()},
                        scratch);
    int replies = 0;
    while (client.readLine(20s)) {
        ++replies;
    }
    EXPECT_EQ(client.wait(10s), 0);
    EXPECT_EQ(replies, 3);
    EXPECT_EQ(host.stop(SIGTERM), 0);

    manifest["nats"].erase("password_file");
    manifest["nats"]["password_env"] = "TAMBERLINE_TEST_UNSET_PASSWORD";
    const std::string unset = write("unset.json", manifest);
    ChildProcess overridden(
        HOST_PROGRAM, {unset, "--password-file", (scratchDir.path() / "pw.txt").string()}, scratch);
    ChildProcess again(HOST_WORLD_CLIENT,
                       {"--nats", server->url(), "--prefix", "auth", "--user", "game",
                        "--password-file", (scratchDir.path() / "pw.txt").string()},
                       scratch);
    EXPECT_TRUE(again.readLine(20s)) << "the command line's password file is taken instead";
    EXPECT_EQ(again.wait(20s), 0);
    EXPECT_EQ(overridden.stop(SIGTERM), 0);

    const auto [status, errors] = run(unset);
    EXPECT_EQ(status, 1) << errors;
    EXPECT_NE(errors.find("environment variable TAMBERLINE_TEST_UNSET_PASSWORD (the NATS "
                          "password) is not set"),
              std::string::npos)
        << errors;
}

// A rebuilt file that the watch does not see (only its time changed) is reloaded
// by SIGHUP; SIGHUP comes before the SIGTERM sent after it.
TEST_F(HostProgram, SighupReloadsThePluginsWhoseFilesChanged) {
    server.emplace(scratch);
    json manifest = worldManifest();
    for (json& module : manifest["modules"]) {
        const std::string copy = module["name"].get<std::string>() + ".so";
        std::filesystem::copy_file(module["plugin"].get<std::string>(), scratchDir.path() / copy);
        module["plugin"] = copy;
    }
    ChildProcess host(HOST_PROGRAM,
                      {write("world.json", manifest), "--nats", server->url(), "--prefix", "hup"},
                      scratch);
    ASSERT_EQ(askWithWorldClient("hup").size(), 3u);  // the host serves, its signals are set

    const auto economy = scratchDir.path() / "economy.so";
    std::filesystem::last_write_time(economy, std::filesystem::last_write_time(economy) + 1s);
    ASSERT_EQ(kill(host.pid(), SIGHUP), 0);
    EXPECT_EQ(host.stop(SIGTERM), 0);
    const auto stopped = host.readLine(10s);
    ASSERT_TRUE(stopped);
    const json stats = json::parse(stopped->substr(stopped->find('{')));
    EXPECT_EQ(stats["modules"]["economy"]["reloads"], 1);
    EXPECT_EQ(stats["modules"]["economy"]["reload_failures"], 0);
    EXPECT_EQ(stats["modules"]["globalmap"]["reloads"], 0);
}

TEST_F(HostProgram, CheckAcceptsAGoodManifestAndABadOneExitsTwoNamingTheMember) {
    const std::string good = write("good.json", worldManifest());
    EXPECT_EQ(run(good + " --check").first, 0);

    json missing = worldManifest();
    missing["modules"][1]["plugin"] = "nowhere.so";
    json duplicate = worldManifest();
    duplicate["modules"][1]["name"] = "globalmap";
    json badTopic = worldManifest();
    badTopic["modules"][0]["request_topic"] = "?globalmap";
    const struct {
        const char* fault;
        json manifest;
        const char* member;
    } cases[] = {
        {"missing plugin", missing, "/modules/1/plugin"},
        {"duplicate name", duplicate, "/modules/1/name"},
        {"bad topic", badTopic, "/modules/0/request_topic"},
    };
    for (const auto& c : cases) {
        const std::string path = write("bad.json", c.manifest);
        for (const char* mode : {" --check", ""}) {
            // Without --check it would serve: with nothing on NATS to reach it
            // would not stop, so a status shows it refused to start.
            const auto [status, errors] = run(path + mode + " --nats nats://127.0.0.1:1");
            EXPECT_EQ(status, 2) << c.fault << mode;
            EXPECT_NE(errors.find(c.member), std::string::npos) << c.fault << ": " << errors;
        }
    }
}

}  // namespace
