// tamberline_host as a program: a client gets the same replies from it, serving
// examples/world.json, as from world_server, over a real loopback nats-server; a
// manifest that cannot be used exits 2 naming the member at fault; each NATS
// setting comes from the command line, else the manifest, else the NATS tools'
// variables.
#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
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

std::string fileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The line of `errors` that starts with "tamberline_host: ", or the whole text.
std::string hostLine(const std::string& errors) {
    const size_t at = errors.find("tamberline_host: ");
    return at == std::string::npos ? errors : errors.substr(at, errors.find('\n', at) - at);
}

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
        return programtest::writeJson(scratchDir.path(), file, manifest);
    }
    // The client's replies without their request ids, which differ per client.
    std::vector<json> askWithWorldClient(const std::string& prefix,
                                         const std::vector<std::string>& extra = {}) {
        std::vector<std::string> args = {"--nats", server->url(), "--prefix", prefix};
        args.insert(args.end(), extra.begin(), extra.end());
        return programtest::worldClientReplies(HOST_WORLD_CLIENT, args, scratch);
    }
    // Exit status and standard error of `arguments`, run to completion with the
    // shell's variable assignments `environment` ("NAME=value ...") added.
    std::pair<int, std::string> run(const std::string& arguments,
                                    const std::string& environment = "") {
        return tamberline::testing::runShell(environment + " " + HOST_PROGRAM + " " + arguments +
                                             " 2>&1 >/dev/null");
    }

    // The host as a shell would start it with `environment` (NAME=value) as its only
    // variables but the sanitizers' settings; its standard error comes among the
    // lines read.
    std::unique_ptr<ChildProcess> startHost(const std::vector<std::string>& environment,
                                            const std::vector<std::string>& args) {
        std::vector<std::string> shell = {"-c", "exec env -i \"$@\" 2>&1", "sh"};
        for (const char* sanitizer : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
            if (const char* value = std::getenv(sanitizer)) {
                shell.push_back(std::string(sanitizer) + "=" + value);
            }
        }
        shell.insert(shell.end(), environment.begin(), environment.end());
        shell.push_back(HOST_PROGRAM);
        shell.insert(shell.end(), args.begin(), args.end());
        return std::make_unique<ChildProcess>("/bin/sh", shell, scratch);
    }
    // Every line the host writes after SIGTERM; its exit status must be 0.
    static std::string stopAndReadAll(ChildProcess& host) {
        EXPECT_EQ(host.stop(SIGTERM), 0);
        std::string output;
        while (auto line = host.readLine(10s)) {
            output += *line + "\n";
        }
        return output;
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
    EXPECT_EQ(askWithWorldClient("auth", {"--user", "game", "--password-file",
                                          (scratchDir.path() / "pw.txt").string()})
                  .size(),
              3u);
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

// Each NATS setting comes from the command line, else the manifest, else the
// variable the NATS tools read. In every case the setting that must lose names a
// server nobody listens on or a wrong password, so taking it stops the host.
TEST_F(HostProgram, TheNatsToolsVariablesFillOnlyWhatTheCommandLineAndManifestLeaveOut) {
    const std::string secret = "s3/cr,et9";
    server.emplace(scratch,
                   "authorization {\n  user: \"game\"\n  password: \"" + secret + "\"\n}\n");
    const std::string passwordFile = (scratchDir.path() / "pw.txt").string();
    std::ofstream(passwordFile) << secret << "\n";
    const std::string live = "NATS_URL=" + server->url();
    const std::string dead =
        "NATS_URL=nats://127.0.0.1:" + std::to_string(tamberline::testing::freeLoopbackPort());
    const std::string user = "NATS_USER=game";
    const std::string password = "NATS_PASSWORD=" + secret;
    const std::string wrongPassword = "NATS_PASSWORD=wr0ng9";
    const std::string encoded = "s3%2Fcr%2Cet9";  // the secret as a URL carries it
    const json noNats;                            // the manifest has no "nats" member
    const struct {
        const char* name;
        std::vector<std::string> environment;
        json nats;
        std::vector<std::string> flags;
    } cases[] = {
        {"the variables alone", {live, user, password}, json::object(), {}},
        {"--nats beats NATS_URL", {dead, user, password}, noNats, {"--nats", server->url()}},
        {"the manifest's servers beat NATS_URL",
         {dead, user, password},
         {{"servers", {server->url()}}},
         {}},
        {"--password-file beats NATS_PASSWORD",
         {live, user, wrongPassword},
         json::object(),
         {"--password-file", passwordFile}},
        {"a user in NATS_URL, which NATS_USER does not replace",
         {"NATS_URL=nats://game:" + encoded + "@127.0.0.1:" + std::to_string(server->port()),
          "NATS_USER=nobody"},
         json::object(),
         {}},
        {"the manifest's password_env beats NATS_PASSWORD",
         {live, wrongPassword, "GAME_PW=" + secret},
         {{"user", "game"}, {"password_env", "GAME_PW"}},
         {}},
    };
    for (const auto& c : cases) {
        json manifest = worldManifest();
        manifest.erase("nats");
        if (!c.nats.is_null()) {
            manifest["nats"] = c.nats;
        }
        std::vector<std::string> args = {write("env.json", manifest)};
        args.insert(args.end(), c.flags.begin(), c.flags.end());
        auto host = startHost(c.environment, args);
        EXPECT_EQ(
            askWithWorldClient("tamberline", {"--user", "game", "--password-file", passwordFile})
                .size(),
            3u)
            << c.name;
        const std::string output = stopAndReadAll(*host);
        EXPECT_NE(output.find("tamberline_host stopped {"), std::string::npos)
            << c.name << ": " << output;
        for (const std::string& form : {secret, encoded, std::string("wr0ng9")}) {
            EXPECT_EQ(output.find(form), std::string::npos) << c.name << ": " << output;
        }
    }

    // Refused, the host says so without the password it was given.
    json manifest = worldManifest();
    manifest["nats"] = json::object();
    auto refused = startHost({live, user, wrongPassword}, {write("env.json", manifest)});
    std::string output;
    while (auto line = refused->readLine(20s)) {
        output += *line + "\n";
    }
    EXPECT_EQ(refused->wait(10s), 1) << output;
    EXPECT_NE(output.find("tamberline_host: cannot start: "), std::string::npos) << output;
    EXPECT_EQ(output.find("wr0ng9"), std::string::npos) << output;
}

// NATS_URL set in a developer's shell for the NATS tools does not make a game
// whose manifest keeps it on one machine take requests from that server: the
// host serves its own bus and says why. --check never connects.
TEST_F(HostProgram, NatsUrlAloneLeavesALocalGameLocal) {
    server.emplace(scratch);
    const std::string note =
        "tamberline_host: NATS_URL is set, but neither the manifest (\"nats\") nor the command "
        "line asks for NATS: serving this process's bus only";
    json localGame = worldManifest();
    localGame.erase("nats");
    const std::string local = write("local.json", localGame);
    auto host = startHost({"NATS_URL=" + server->url()}, {local});
    std::optional<std::string> line;
    while ((line = host->readLine(20s)) && *line != note) {
        // the modules' own lines as they start
    }
    ASSERT_TRUE(line) << "the host says why it stays off NATS, once serving";
    const std::string output = stopAndReadAll(*host);
    const size_t stopped = output.find("tamberline_host stopped ");
    ASSERT_NE(stopped, std::string::npos) << output;
    const size_t begin = output.find('{', stopped);
    const json stats = json::parse(output.substr(begin, output.find('\n', begin) - begin));
    EXPECT_FALSE(stats.contains("nats")) << stats.dump();

    json networked = localGame;
    networked["nats"] = json::object();
    const std::string nowhere =
        "nats://127.0.0.1:" + std::to_string(tamberline::testing::freeLoopbackPort());
    const struct {
        std::string manifest;
        bool noted;
    } checks[] = {{local, true}, {write("networked.json", networked), false}};
    for (const auto& c : checks) {
        const auto [status, errors] =
            run(c.manifest + " --check", "NATS_URL=" + nowhere + " NATS_USER=u");
        EXPECT_EQ(status, 0) << errors;
        EXPECT_EQ(errors.find(note) != std::string::npos, c.noted) << c.manifest << errors;
    }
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

// `rm -rf build` under a serving host: each module keeps serving and says once
// that its file is gone; the plugin built again is loaded.
TEST_F(HostProgram, AModuleWhosePluginFileIsGoneKeepsServingAndSaysSoOnce) {
    json manifest = worldManifest();
    manifest.erase("nats");
    manifest["logs"]["console"] = "info";
    const auto modules = scratchDir.path() / "build" / "modules";
    std::filesystem::create_directories(modules);
    for (json& module : manifest["modules"]) {
        const std::string copy = module["name"].get<std::string>() + ".so";
        std::filesystem::copy_file(module["plugin"].get<std::string>(), modules / copy);
        module["plugin"] = "build/modules/" + copy;
    }
    const auto host = startHost({}, {write("world.json", manifest)});
    const auto readUntil = [&](const std::string& text) {
        while (auto line = host->readLine(20s)) {
            if (line->find(text) != std::string::npos) {
                return true;
            }
        }
        return false;
    };
    ASSERT_TRUE(readUntil("serving 2 module(s)"));

    std::filesystem::remove_all(scratchDir.path() / "build");
    ASSERT_TRUE(readUntil("is gone; the loaded version keeps serving"));
    ASSERT_TRUE(readUntil("is gone; the loaded version keeps serving"));
    std::filesystem::create_directories(modules);
    std::filesystem::copy_file(HOST_ECONOMY_PLUGIN, modules / "economy.so");
    ASSERT_TRUE(readUntil("module 'economy' reloaded"));

    const std::string rest = stopAndReadAll(*host);
    EXPECT_EQ(rest.find("is gone"), std::string::npos) << "said twice: " << rest;
    const size_t stop = rest.find("tamberline_host stopped ");
    ASSERT_NE(stop, std::string::npos) << rest;
    const size_t from = rest.find('{', stop);
    const json stats = json::parse(rest.substr(from, rest.find('\n', from) - from));
    EXPECT_EQ(stats["modules"]["economy"]["reloads"], 1);
    EXPECT_EQ(stats["modules"]["globalmap"]["reloads"], 0);
    EXPECT_EQ(stats["modules"]["economy"]["reload_failures"], 0);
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

namespace {

// Each way a module can fail to start: --check refuses it with the very line and
// status start-up gives, naming the module, the plugin and the phase and keeping
// the reason's text.
TEST_F(HostProgram, CheckRefusesWhatStartUpRefusesWithTheSameLine) {
    const std::string economy = fileBytes(HOST_ECONOMY_PLUGIN);
    std::string otherMachine = economy;
    otherMachine[18] = static_cast<char>(183);  // e_machine: AArch64
    otherMachine[19] = 0;
    const struct {
        const char* fault;
        std::string bytes;
        const char* phase;
        const char* reason;  // a part of the line after the phase
    } cases[] = {
        {"truncated", economy.substr(0, 4096), "load", "incomplete shared object"},
        {"empty", "", "load", "not an ELF file (0 bytes)"},
        {"not ELF", "#!/bin/sh\n", "load", "not an ELF file (10 bytes)"},
        {"another machine", otherMachine, "load", "built for another machine"},
        {"no entry", fileBytes(HOST_VERSIONED_NO_ENTRY), "load",
         "no entry function tamberline_module_entry"},
        {"foreign ABI", fileBytes(HOST_VERSIONED_FOREIGN_ABI), "load", "foreign ABI version 7"},
        {"undefined symbol", fileBytes(HOST_PLUGIN_PROBE_MISSING_SYMBOL), "load",
         "undefined symbol: tamberline_fixture_missing_function"},
        {"module base not linked", fileBytes(HOST_PLUGIN_PROBE_UNLINKED_BASE), "load",
         "): the plugin must link tamberline::market (tamberline_add_module(... LIBRARIES "
         "tamberline::market))"},
        {"constructor throws", fileBytes(HOST_PLUGIN_PROBE_THROWING_CONSTRUCTOR), "create",
         "its constructor threw: the probe cannot be made"},
        {"initialize throws", fileBytes(HOST_VERSIONED_INITIALIZE_THROWS), "initialize",
         "this build refuses every configuration"},
    };
    for (const auto& c : cases) {
        const std::string plugin = (scratchDir.path() / "faulty.so").string();
        std::ofstream(plugin, std::ios::binary | std::ios::trunc) << c.bytes;
        json manifest = worldManifest();
        manifest["modules"][1]["name"] = "faulty";
        manifest["modules"][1]["plugin"] = plugin;
        const std::string path = write("faulty.json", manifest);
        const std::string expected = "tamberline_host: cannot start module 'faulty' (plugin " +
                                     plugin + "): " + c.phase + " failed: ";
        // Started, it would serve: with no NATS server to reach it stops instead.
        const auto [startStatus, startErrors] = run(path + " --nats nats://127.0.0.1:1");
        const auto [checkStatus, checkErrors] = run(path + " --check");
        EXPECT_EQ(startStatus, 2) << c.fault << ": " << startErrors;
        EXPECT_EQ(checkStatus, 2) << c.fault << ": " << checkErrors;
        const std::string line = hostLine(startErrors);
        EXPECT_EQ(line.substr(0, expected.size()), expected) << c.fault;
        EXPECT_NE(line.find(c.reason, expected.size()), std::string::npos)
            << c.fault << ": " << line;
        EXPECT_EQ(hostLine(checkErrors), line) << c.fault;
    }

    // A value the manifest reader refuses alike, as any start-up refusal is.
    json logs = worldManifest();
    logs["logs"]["max_file_size"] = 100;
    const std::string path = write("logs.json", logs);
    const auto [startStatus, startErrors] = run(path + " --nats nats://127.0.0.1:1");
    const auto [checkStatus, checkErrors] = run(path + " --check");
    EXPECT_EQ(startStatus, 2);
    EXPECT_EQ(checkStatus, 2);
    EXPECT_NE(startErrors.find("/logs/max_file_size: must be 0 (no bound) or at least 4096 bytes"),
              std::string::npos)
        << startErrors;
    EXPECT_EQ(hostLine(checkErrors), hostLine(startErrors));
}

// A constructor that takes its process down takes only the check's child: the
// check names the module, the phase it died in and the signal, and exits 2.
TEST_F(HostProgram, CheckSurvivesAPluginThatKillsItsProcess) {
    json manifest = worldManifest();
    manifest["modules"][1]["name"] = "fatal";
    manifest["modules"][1]["plugin"] = HOST_PLUGIN_PROBE_ABORTING_CONSTRUCTOR;
    const auto [status, errors] = run(write("fatal.json", manifest) + " --check");
    EXPECT_EQ(status, 2) << errors;
    EXPECT_EQ(hostLine(errors),
              std::string("tamberline_host: cannot start module 'fatal' (plugin ") +
                  HOST_PLUGIN_PROBE_ABORTING_CONSTRUCTOR +
                  "): create failed: the plugin's code killed the check's "
                  "process with signal 6 (" +
                  strsignal(SIGABRT) + ")");
}

// A check's module runs in a child: what it leaves behind is not the check's, and
// a good manifest is counted in words that agree with the number.
TEST_F(HostProgram, CheckStartsEachModuleAndCountsThem) {
    json one = worldManifest();
    one["modules"].erase(1);
    const auto [status, errors] = run(write("one.json", one) + " --check");
    EXPECT_EQ(status, 0) << errors;
    EXPECT_NE(errors.find("is valid (1 module)"), std::string::npos) << errors;
    const auto [both, bothErrors] = run(write("two.json", worldManifest()) + " --check");
    EXPECT_EQ(both, 0) << bothErrors;
    EXPECT_NE(bothErrors.find("is valid (2 modules)"), std::string::npos) << bothErrors;

    // examples/world.json names its plugins without a folder: a build tree's host
    // finds them in the modules/ beside its bin/, as an installed one finds them
    // in its prefix's modules folder.
    const auto [example, exampleErrors] =
        run(std::string(HOST_SOURCE_DIR) + "/examples/world.json --check");
    EXPECT_EQ(example, 0) << exampleErrors;
}

}  // namespace
