// A clocked host's checkpoint: taken between two ticks over the control topic,
// and a host started from it goes on exactly as the host it was taken from (the
// modules' states, the places of the tick's requests, and the messages the last
// tick published, heard in the next); a checkpoint that does not fit the
// manifest is refused before anything serves.
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "HostTestSupport.h"
#include "tamberline/Manifest.h"
#include "tamberline/ModuleHost.h"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

json ticking(const std::string& name, json config) {
    return json{{"name", name},
                {"plugin", std::string(HOST_FIXTURES) + "/ticking_a.so"},
                {"config", std::move(config)}};
}

class Checkpoint : public ::testing::Test {
  protected:
    void SetUp() override {
        game = {{"modules",
                 {ticking("listener", {{"listen", {"talk:*"}}}),
                  ticking("alpha", {{"say", "talk:alpha"}, {"burst", 2}}),
                  {{"name", "plain"}, {"plugin", std::string(HOST_FIXTURES) + "/stateless.so"}}}},
                {"clock", {{"mode", "paused"}}}};
    }

    std::unique_ptr<tamberline::ModuleHost> start(const json& manifest, json checkpoint = {}) {
        const std::string path = (scratch.path() / "game.json").string();
        std::ofstream(path) << manifest;
        tamberline::ModuleHostOptions options;
        options.watchPlugins = false;
        options.applyLogSettings = false;
        options.endpointPrefix = tamberline::testing::uniqueId("checkpoint") + "-";
        options.checkpoint = std::move(checkpoint);
        return std::make_unique<tamberline::ModuleHost>(tamberline::readManifest(path), options);
    }

    json ask(const std::string& topic, json request) {
        hosttest::Client client(topic + ":request", topic + ":response");
        request["request_id"] = ++lastId;
        client.send(request);
        while (std::optional<json> reply = client.next(10s)) {
            if (reply->value("request_id", 0) == lastId) {
                reply->erase("request_id");
                return *reply;
            }
        }
        ADD_FAILURE() << "no reply to " << request.dump() << " on " << topic;
        return json::object();
    }

    // What a host shows after `ticks` more ticks and one request before them.
    json goOn(int ticks) {
        json seen;
        seen["plain"] = ask("plain", {{"type", "count"}});
        seen["request"] = ask("listener", {{"type", "ticks"}});
        seen["step"] = ask("host", {{"type", "step"}, {"ticks", ticks}});
        seen["heard"] = ask("listener", {{"type", "heard"}});
        return seen;
    }

    tamberline::testing::ScratchDir scratch;
    json game;
    int lastId = 0;
};

TEST_F(Checkpoint, AHostStartedFromOneGoesOnAsTheHostItWasTakenFrom) {
    auto first = start(game);
    ASSERT_EQ(ask("host", {{"type", "step"}, {"ticks", 3}})["tick"], 3);
    ask("listener", {{"type", "ticks"}});  // stamped (3, 0): in the checkpoint
    const json reply = ask("host", {{"type", "checkpoint"}});
    ASSERT_EQ(reply["status"], "success") << reply.dump();
    const json checkpoint = reply["checkpoint"];
    EXPECT_EQ(checkpoint["tick"], 3);
    EXPECT_EQ(checkpoint["places"]["listener"], 1);
    EXPECT_EQ(checkpoint["states"]["alpha"]["ticks"], 3);
    EXPECT_FALSE(checkpoint["states"].contains("plain"));  // it carries no state
    ASSERT_EQ(checkpoint["pending"].size(), 2u);           // alpha's burst of tick 3
    EXPECT_EQ(checkpoint["pending"][0]["module"], "alpha");
    const json original = goOn(2);
    first.reset();

    auto resumed = start(game, checkpoint);
    const json again = goOn(2);
    EXPECT_EQ(again["request"]["stamp"], (json{{"tick", 3}, {"place", 1}}));
    EXPECT_EQ(again["step"]["tick"], 5);
    // Tick 3's burst is heard in tick 4 as it was in the first host.
    EXPECT_EQ(again["heard"], original["heard"]);
    EXPECT_EQ(again["request"], original["request"]);
    // A module without state starts again from its configuration.
    EXPECT_EQ(again["plain"]["count"], 1);
}

// A saveState that never returns in a checkpoint: past the module's tick
// deadline the checkpoint fails naming it, the module is stuck (its requests
// refused at once), and the clock and the other modules go on.
TEST_F(Checkpoint, ASaveStatePastTheModulesDeadlineFailsItAndTheClockGoesOn) {
    const std::string release = (scratch.path() / "release").string();
    json hung = ticking("alpha", {{"hang_save", true}, {"release", release}});
    hung["limits"] = {{"tick_deadline_ms", 100}};
    game["modules"][1] = hung;
    auto host = start(game);
    ASSERT_EQ(ask("host", {{"type", "step"}, {"ticks", 2}})["tick"], 2);
    const json reply = ask("host", {{"type", "checkpoint"}});
    EXPECT_EQ(reply, (json{{"status", "error"},
                           {"error",
                            "no checkpoint: saveState of module 'alpha' did not return within "
                            "100 ms; the module is stuck"}}));
    EXPECT_EQ(ask("host", {{"type", "step"}, {"ticks", 2}})["tick"], 4);
    EXPECT_EQ(ask("listener", {{"type", "ticks"}})["ticks"], 4);
    EXPECT_EQ(ask("alpha", {{"type", "ticks"}})["error"],
              "request refused: the module is stuck in its saveState for a checkpoint, which did "
              "not return within 100 ms");
    EXPECT_EQ(host->getStats()["clock"]["modules"]["alpha"]["stuck"], true);
    std::ofstream(release) << "go";  // the call given up on returns before the host stops
    ASSERT_TRUE(hosttest::waitUntil(
        [&] { return tamberline::ModuleHost::callsPastDeadline().empty(); }, 20s));
}

TEST_F(Checkpoint, OneThatDoesNotFitTheManifestIsRefusedBeforeAnythingServes) {
    const json fits = {{"tick", 2},
                       {"places", {{"listener", 0}}},
                       {"states",
                        {{"listener", {{"ticks", 2}, {"heard", json::array()}}},
                         {"alpha", {{"ticks", 2}, {"heard", json::array()}}}}},
                       {"pending", json::array()}};
    struct Case {
        const char* what;
        json checkpoint;
        std::string refusal;
    };
    const auto without = [&](const char* member) {
        json changed = fits;
        changed.erase(member);
        return changed;
    };
    const auto with = [&](const json::json_pointer& at, json value) {
        json changed = fits;
        changed[at] = std::move(value);
        return changed;
    };
    const std::vector<Case> refused = {
        {"not an object", json::array(), "the checkpoint is not an object"},
        {"no tick", without("tick"), "the checkpoint needs \"tick\": a whole number"},
        {"a state of a module the manifest lacks", with("/states/market"_json_pointer, 1),
         "the checkpoint names module 'market' in \"states\", which the manifest does not hold"},
        {"a state of a module without state", with("/states/plain"_json_pointer, 1),
         "the checkpoint holds a state of module 'plain', which carries none"},
        {"a stateful module without its state",
         [&] {
             json changed = fits;
             changed["states"].erase("alpha");
             return changed;
         }(),
         "the checkpoint holds no state of module 'alpha'"},
        {"a pending message of nobody",
         with("/pending"_json_pointer, {{{"module", "x"}, {"topic", "t"}, {"message", 1}}}),
         "the checkpoint names module 'x' in \"pending\", which the manifest does not hold"},
        {"a place that is no number", with("/places/alpha"_json_pointer, "first"),
         "the checkpoint has a place of module 'alpha' that is no whole number"},
    };
    for (const Case& each : refused) {
        SCOPED_TRACE(each.what);
        try {
            start(game, each.checkpoint);
            ADD_FAILURE() << "started";
        } catch (const std::invalid_argument& error) {
            EXPECT_EQ(std::string(error.what()), each.refusal);
        }
    }
    // A state the module itself refuses names the module.
    try {
        start(game, with("/states/alpha"_json_pointer, {{"ticks", "many"}}));
        ADD_FAILURE() << "started";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(
            std::string(error.what()).rfind("module 'alpha' refused the checkpoint's state: ", 0),
            0u)
            << error.what();
    }
    // Without a clock there is no tick to go on from.
    json unclocked = game;
    unclocked.erase("clock");
    EXPECT_THROW(start(unclocked, fits), std::invalid_argument);
    // The one that fits starts, and serves from its tick.
    auto host = start(game, fits);
    EXPECT_EQ(ask("host", {{"type", "step"}, {"ticks", 1}})["tick"], 3);
}

}  // namespace
