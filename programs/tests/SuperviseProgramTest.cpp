// tamberline_host --supervise as a user runs it, over a real loopback
// nats-server: the sample game beside a module that dies on one request, with
// a journal.
//  - the crashing request is answered with an error, the restarted game holds
//    what the other modules (and the crashed one) had, and the same request sent
//    again is refused without a second crash; a child killed outside any module
//    is restarted too; SIGTERM stops both, with the child's status;
//  - without a journal --supervise is refused; a game that dies at every start
//    is given up after the bound of restarts.
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ChildProcess.h"
#include "NatsServerProcess.h"
#include "ProgramTestSupport.h"
#include "SampleGame.h"
#include "TestSupport.h"

namespace {

using nlohmann::json;
using tamberline::testing::ChildProcess;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kStoppedTheModule = "request refused: it stopped the module";

class SupervisedHost : public ::testing::Test {
  protected:
    void SetUp() override { server.emplace(scratch.path().string()); }

    // The sample game, paused (so that the states hold still), with the fragile
    // module and, unless told otherwise, a journal.
    std::string manifest(bool journal, json fragileConfig = json::object()) {
        json game = tamberline::testing::sampleGame(
            std::string(SUPERVISE_SOURCE_DIR) + "/examples/game.json", SUPERVISE_MODULES_DIR);
        game["modules"].push_back(
            tamberline::testing::fragileModule(SUPERVISE_FRAGILE_PLUGIN, std::move(fragileConfig)));
        game.erase("nats");
        game["clock"]["mode"] = "paused";
        game["logs"] = {{"console", "error"}, {"file", "off"}};
        if (journal) {
            game["journal"] = {{"path", (scratch.path() / "game.journal").string()}};
        }
        return programtest::writeJson(scratch.path(), "game.json", game);
    }

    std::unique_ptr<ChildProcess> supervise(const std::string& file) {
        tamberline::testing::ChildOptions streams;
        streams.err = tamberline::testing::ChildStream::file(errors());
        return std::make_unique<ChildProcess>(
            SUPERVISE_HOST,
            std::vector<std::string>{file, "--supervise", "--nats", server->url(), "--prefix",
                                     "sup"},
            streams);
    }
    std::string errors() const { return (scratch.path() / "stderr.txt").string(); }
    // The supervisor's lines so far.
    std::vector<std::string> supervisorLines() const {
        std::ifstream in(errors());
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) {
            if (line.rfind("tamberline_host: supervisor: ", 0) == 0) {
                lines.push_back(line);
            }
        }
        return lines;
    }

    // The reply to one request over NATS; the client waits long, as a safety net.
    json ask(const std::string& module, const json& request) {
        auto run = tamberline::testing::runChild(
            SUPERVISE_CLIENT,
            {"request", module + ":request", request.dump(), "--reply-topic", module + ":response",
             "--timeout", "60", "--nats", server->url(), "--prefix", "sup"});
        EXPECT_EQ(run.status, 0) << run.err;
        std::istringstream lines(run.out);
        std::string line;
        std::getline(lines, line);
        return line.empty() ? json() : json::parse(line);
    }
    // game_client, which sends again until the host answers.
    void gameClient(const std::vector<std::string>& command) {
        std::vector<std::string> args = {"--nats", server->url(), "--prefix", "sup"};
        args.insert(args.end(), command.begin(), command.end());
        EXPECT_EQ(tamberline::testing::runChild(SUPERVISE_GAME_CLIENT, args).status, 0);
    }
    json economyPrices() { return ask("economy", {{"type", "get_prices"}})["data"]; }

    // The supervisor's child, the game.
    static pid_t childOf(pid_t supervisor) {
        std::ifstream in("/proc/" + std::to_string(supervisor) + "/task/" +
                         std::to_string(supervisor) + "/children");
        pid_t child = -1;
        in >> child;
        return child;
    }

    tamberline::testing::ScratchDir scratch;
    std::optional<tamberline::testing::NatsServerProcess> server;
};

TEST_F(SupervisedHost, ACrashIsAnsweredTheWorldSurvivesAndTheSameRequestIsRefusedAfter) {
    auto host = supervise(manifest(true));
    gameClient({"control", R"({"type": "status"})"});  // serving
    gameClient({"trade", "--count", "5", "--spread", "0"});
    EXPECT_EQ(ask("fragile", {{"type", "count"}})["count"], 1);
    const json prices = economyPrices();
    const json settlements = ask("settlements", {{"type", "get_settlements"}})["settlements"];

    // The client gets an error reply: the restarted game refuses the request its
    // module died on, once it is back.
    const json crashed = ask("fragile", {{"type", "crash"}, {"request_id", "first"}});
    EXPECT_EQ(crashed["error"], kStoppedTheModule) << crashed.dump();
    EXPECT_EQ(crashed["request_id"], "first");
    ASSERT_EQ(supervisorLines().size(), 1u);
    EXPECT_EQ(supervisorLines()[0].rfind("tamberline_host: supervisor: module 'fragile' died "
                                         "handling a request on 'fragile:request' (SIGSEGV); "
                                         "restarting it from its journal (restart 1 of 5",
                                         0),
              0u)
        << supervisorLines()[0];
    std::ifstream said(errors());
    const std::string all((std::istreambuf_iterator<char>(said)), std::istreambuf_iterator<char>());
    EXPECT_EQ(all.find("tamberline_host: module 'fragile' died"), std::string::npos)
        << "the child's own crash line went to the supervisor alone";

    // The world is where it stood, the crashed module's count included.
    EXPECT_EQ(economyPrices(), prices);
    EXPECT_EQ(ask("settlements", {{"type", "get_settlements"}})["settlements"], settlements);
    EXPECT_EQ(ask("fragile", {{"type", "count"}})["count"], 2);

    // Sent again, by this client or another, the request is refused at once.
    const json again = ask("fragile", {{"type", "crash"}, {"request_id", "second"}});
    EXPECT_EQ(again["error"], kStoppedTheModule) << again.dump();
    EXPECT_EQ(again["request_id"], "second");
    EXPECT_EQ(ask("fragile", {{"type", "count"}})["count"], 3);
    EXPECT_EQ(supervisorLines().size(), 1u) << "no second crash";

    // A death outside any module (the kernel's, an operator's) restarts it too.
    const pid_t game = childOf(host->pid());
    ASSERT_GT(game, 0);
    ASSERT_EQ(::kill(game, SIGKILL), 0);
    gameClient({"control", R"({"type": "status"})"});  // sent again until the new one answers
    EXPECT_EQ(ask("fragile", {{"type", "count"}})["count"], 4);
    ASSERT_EQ(supervisorLines().size(), 2u);
    EXPECT_EQ(supervisorLines()[1].rfind("tamberline_host: supervisor: the game died by SIGKILL "
                                         "outside any module's call; restarting",
                                         0),
              0u)
        << supervisorLines()[1];
    EXPECT_EQ(economyPrices(), prices);

    // SIGTERM stops the game, and the supervisor ends with its status.
    EXPECT_EQ(host->stop(SIGTERM, 20s), 0);
    bool stopLine = false;
    while (auto line = host->readLine(5s)) {
        stopLine = stopLine || line->rfind("tamberline_host stopped ", 0) == 0;
    }
    EXPECT_TRUE(stopLine);
}

TEST_F(SupervisedHost, WithoutAJournalItIsRefusedAndAGameThatDiesAtEveryStartIsGivenUp) {
    auto refused = supervise(manifest(false));
    EXPECT_EQ(refused->wait(30s), 2);
    std::ifstream in(errors());
    const std::string said((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(said.find("tamberline_host: --supervise needs a journal (the manifest's \"journal\" "
                        "member or --journal): a game restarted without one would lose its world"),
              std::string::npos)
        << said;

    auto doomed = supervise(manifest(true, {{"crash_on_start", true}}));
    EXPECT_EQ(doomed->wait(60s), 1);
    const std::vector<std::string> lines = supervisorLines();
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_NE(lines[4].find("(restart 5 of 5 within 60 s)"), std::string::npos) << lines[4];
    EXPECT_NE(lines[5].find("; the game died 6 times within 60 s, not restarting it again"),
              std::string::npos)
        << lines[5];
}

}  // namespace
