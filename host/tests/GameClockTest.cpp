// The host's clock with real plugins on the bus: the barrier's order, time
// control, request stamps, tick reports, a module that throws or floods, a
// reload between two ticks, and the schedule's catch-up bound and skipped ticks.
// Every check waits for events (replies), never for time to pass.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "HostTestSupport.h"
#include "TickSchedule.h"
#include "tamberline/Manifest.h"
#include "tamberline/ModuleHost.h"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string fixture(const std::string& build) {
    return std::string(HOST_FIXTURES) + "/ticking_" + build + ".so";
}

json tickingModule(const std::string& name, json config, uint32_t tickEvery = 1) {
    return json{{"name", name},
                {"plugin", fixture("a")},
                {"config", std::move(config)},
                {"tick_every", tickEvery}};
}

class ClockedHost : public ::testing::Test {
  protected:
    void TearDown() override { host.reset(); }

    void start(json modules, json clock = json::object()) {
        clock["mode"] = clock.value("mode", "paused");
        const json manifest{{"modules", std::move(modules)}, {"clock", clock}};
        std::ofstream(scratch.path() / "game.json") << manifest;
        tamberline::ModuleHostOptions options;
        options.watchPlugins = false;
        options.applyLogSettings = false;
        options.endpointPrefix = tamberline::testing::uniqueId("clock") + "-";
        control = std::make_unique<hosttest::Client>("host:request", "host:response");
        host = std::make_unique<tamberline::ModuleHost>(
            tamberline::readManifest((scratch.path() / "game.json").string()), options);
    }

    json ask(hosttest::Client& client, json request) {
        request["request_id"] = ++lastId;
        client.send(request);
        for (;;) {
            std::optional<json> reply = client.next(10s);
            if (!reply) {
                ADD_FAILURE() << "no reply to " << request.dump();
                return json::object();
            }
            if (reply->value("request_id", 0) == lastId) {
                return *reply;
            }
        }
    }
    json control_(json request) { return ask(*control, std::move(request)); }
    json moduleReply(const std::string& name, json request) {
        hosttest::Client client(name + ":request", name + ":response");
        return ask(client, std::move(request));
    }

    tamberline::testing::ScratchDir scratch;
    std::unique_ptr<hosttest::Client> control;
    std::unique_ptr<tamberline::ModuleHost> host;
    int lastId = 0;
};

// The listener comes first in the manifest, so it takes each tick before the
// speakers publish anything in it: it hears tick k's messages in tick k+1, all of
// them, in the manifest's order and each speaker's publish order.
TEST_F(ClockedHost, MessagesOfATickArriveInTheNextTickInManifestAndPublishOrder) {
    start({tickingModule("listener", {{"listen", {"talk:*"}}}),
           tickingModule("alpha", {{"say", "talk:alpha"}, {"burst", 2}}),
           tickingModule("beta", {{"say", "talk:beta"}, {"burst", 2}}),
           tickingModule("gamma", {{"say", "talk:gamma"}, {"burst", 2}})});
    EXPECT_EQ(control_({{"type", "step"}, {"ticks", 3}})["tick"], 3);
    const json heard = moduleReply("listener", {{"type", "heard"}})["heard"];
    ASSERT_EQ(heard.size(), 12u);  // ticks 1 and 2, six messages each
    size_t at = 0;
    for (uint64_t tick = 1; tick <= 2; ++tick) {
        for (const char* speaker : {"alpha", "beta", "gamma"}) {
            for (int n = 0; n < 2; ++n, ++at) {
                SCOPED_TRACE("message " + std::to_string(at));
                EXPECT_EQ(heard[at]["at"], tick + 1);
                EXPECT_EQ(heard[at]["topic"], std::string("talk:") + speaker);
                EXPECT_EQ(heard[at]["message"]["tick"], tick);
                EXPECT_EQ(heard[at]["message"]["n"], n);
                EXPECT_DOUBLE_EQ(heard[at]["message"]["time"].get<double>(), tick * 0.1);
            }
        }
    }
}

TEST_F(ClockedHost, PauseStepResumeAndStatus) {
    start({tickingModule("alpha", json::object()), tickingModule("slow", json::object(), 3)},
          {{"mode", "fast"}, {"rate_hz", 20}});
    const json paused = control_({{"type", "pause"}});
    EXPECT_EQ(paused["status"], "success");
    EXPECT_EQ(paused["mode"], "paused");
    const uint64_t tick = paused["tick"];
    // Paused, the tick stands still whatever else is asked meanwhile.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(control_({{"type", "status"}})["tick"], tick);
    }
    EXPECT_EQ(control_({{"type", "step"}, {"ticks", 5}})["tick"], tick + 5);
    const json status = control_({{"type", "status"}});
    EXPECT_EQ(status["tick"], tick + 5);
    EXPECT_EQ(status["mode"], "paused");
    EXPECT_DOUBLE_EQ(status["time"].get<double>(), (tick + 5) * 0.05);
    EXPECT_EQ(status["rate_hz"], 20.0);
    for (const char* figure :
         {"tick_us_p50", "tick_us_p99", "messages_in", "messages_out", "served", "tick_errors"}) {
        EXPECT_TRUE(status["modules"]["alpha"].contains(figure)) << figure;
    }
    // Every tick for one, every third for the other.
    EXPECT_EQ(moduleReply("alpha", {{"type", "ticks"}})["ticks"], tick + 5);
    EXPECT_EQ(moduleReply("slow", {{"type", "ticks"}})["ticks"], (tick + 5) / 3);

    EXPECT_EQ(control_({{"type", "set_rate"}, {"rate_hz", 40}})["rate_hz"], 40.0);
    const json resumed = control_({{"type", "resume"}});
    EXPECT_EQ(resumed["mode"], "fast");
    EXPECT_TRUE(hosttest::waitUntil(
        [&] {
            return control_({{"type", "status"}})["tick"].get<uint64_t>() > tick + 5;
        },
        10s));

    for (const json& bad :
         {json{{"type", "step"}}, json{{"type", "step"}, {"ticks", 0}},
          json{{"type", "set_rate"}, {"rate_hz", 0}}, json{{"type", "warp"}}, json{{"ticks", 1}}}) {
        const json reply = control_(bad);
        EXPECT_EQ(reply["status"], "error") << bad.dump();
        EXPECT_TRUE(reply["error"].is_string());
    }
}

// A request is stamped with the tick after which its module applied it and its
// place among the requests since; reports carry a hash per stateful module.
TEST_F(ClockedHost, RequestStampsAndTickReports) {
    start({tickingModule("alpha", json::object())}, {{"report_every_ticks", 2}});
    hosttest::Client reports("host:none", "host:tick");
    control_({{"type", "step"}, {"ticks", 3}});
    EXPECT_EQ(moduleReply("alpha", {{"type", "ticks"}})["stamp"],
              json({{"tick", 3}, {"place", 0}}));
    EXPECT_EQ(moduleReply("alpha", {{"type", "ticks"}})["stamp"],
              json({{"tick", 3}, {"place", 1}}));
    control_({{"type", "step"}, {"ticks", 1}});
    EXPECT_EQ(moduleReply("alpha", {{"type", "ticks"}})["stamp"],
              json({{"tick", 4}, {"place", 0}}));

    std::vector<json> seen;
    for (int i = 0; i < 2; ++i) {
        std::optional<json> report = reports.next(10s);
        ASSERT_TRUE(report);
        seen.push_back(*report);
    }
    EXPECT_EQ(seen[0]["tick"], 2);
    EXPECT_EQ(seen[1]["tick"], 4);
    EXPECT_DOUBLE_EQ(seen[1]["time"].get<double>(), 0.4);
    const std::string hash = seen[1]["hashes"]["alpha"];
    EXPECT_EQ(hash.size(), 16u);
    EXPECT_EQ(hash.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(seen[0]["hashes"]["alpha"], seen[1]["hashes"]["alpha"]);  // two more ticks taken
}

TEST_F(ClockedHost, AThrowingTickIsCountedAndLoggedOnceWhileTheOthersGoOn) {
    start({tickingModule("faulty", {{"throw_every", 1}}), tickingModule("steady", json::object())});
    ::testing::internal::CaptureStderr();
    control_({{"type", "step"}, {"ticks", 10}});
    const std::string logged = ::testing::internal::GetCapturedStderr();
    size_t lines = 0;
    for (size_t at = logged.find("the harvest failed"); at != std::string::npos;
         at = logged.find("the harvest failed", at + 1)) {
        ++lines;
    }
    EXPECT_EQ(lines, 1u) << logged;
    const json status = control_({{"type", "status"}});
    EXPECT_EQ(status["modules"]["faulty"]["tick_errors"], 10);
    EXPECT_EQ(status["modules"]["steady"]["tick_errors"], 0);
    EXPECT_EQ(moduleReply("steady", {{"type", "ticks"}})["ticks"], 10);
}

// A module publishing a hundred thousand messages in one tick gets the host's
// bound of them out, the rest dropped and counted.
TEST_F(ClockedHost, AFloodInsideOneTickIsBounded) {
    json flood = tickingModule("flood", {{"say", "flood:out"}, {"burst", 100000}});
    // A hundred thousand publishes take long in a sanitizer build: the tick's
    // deadline is not what this is about.
    flood["limits"] = {{"tick_deadline_ms", 600000}};
    start({flood, tickingModule("listener", {{"listen", {"flood:out"}}})},
          {{"max_publish_per_tick", 100}});
    control_({{"type", "step"}, {"ticks", 2}});
    const json status = control_({{"type", "status"}});
    EXPECT_EQ(status["modules"]["flood"]["messages_out"], 200);
    EXPECT_EQ(status["modules"]["flood"]["messages_dropped"], 2 * (100000 - 100));
    EXPECT_EQ(status["modules"]["listener"]["messages_in"], 100);  // tick 1's, heard in tick 2
}

// Swaps a module again and again while the clock runs fast: every tick is taken
// exactly once, by one version or the other, and the state goes across.
TEST_F(ClockedHost, AReloadComesBetweenTwoTicksOfTheModule) {
    const fs::path plugin = scratch.path() / "ticking.so";
    fs::copy_file(fixture("a"), plugin);
    start({json{{"name", "swapped"}, {"plugin", plugin.string()}},
           tickingModule("steady", json::object())},
          {{"mode", "fast"}});
    for (int i = 0; i < 6; ++i) {
        fs::copy_file(fixture(i % 2 == 0 ? "b" : "a"), plugin,
                      fs::copy_options::overwrite_existing);
        ASSERT_TRUE(host->reload("swapped"));
    }
    const uint64_t tick = control_({{"type", "pause"}})["tick"];
    const json swapped = moduleReply("swapped", {{"type", "ticks"}});
    EXPECT_EQ(swapped["version"], "A");
    EXPECT_EQ(swapped["ticks"], tick);
    EXPECT_EQ(moduleReply("steady", {{"type", "ticks"}})["ticks"], tick);
    EXPECT_EQ(host->getStats()["modules"]["swapped"]["reloads"], 6);
}

TEST(TickSchedule, CatchesUpABoundedNumberOfTicksThenSkips) {
    using tamberline::details::TickSchedule;
    const TickSchedule::Clock::time_point origin{};
    struct Case {
        const char* what;
        std::chrono::milliseconds stall;  // how late the first poll comes
        uint32_t maxCatchUp;
        uint64_t ran;      // ticks run back to back at that moment
        uint64_t skipped;  // ticks given up
    };
    for (const Case& c :
         {Case{"on time", 100ms, 5, 1, 0}, Case{"within the bound", 450ms, 5, 4, 0},
          Case{"just at the bound", 650ms, 5, 6, 0}, Case{"beyond the bound", 1050ms, 5, 6, 4},
          Case{"no catching up", 1050ms, 0, 1, 9}}) {
        SCOPED_TRACE(c.what);
        TickSchedule schedule(100ms, c.maxCatchUp);
        schedule.restart(origin);
        const auto now = origin + c.stall;
        uint64_t ran = 0;
        uint64_t skipped = 0;
        std::chrono::nanoseconds firstLateness{0};
        for (TickSchedule::Decision d = schedule.poll(now); d.run; d = schedule.poll(now)) {
            if (ran == 0) {
                firstLateness = d.lateness;
            }
            ++ran;
            skipped += d.skipped;
        }
        EXPECT_EQ(ran, c.ran);
        EXPECT_EQ(skipped, c.skipped);
        EXPECT_EQ(schedule.skipped(), c.skipped);
        // The first tick run is the oldest one kept, as late as that.
        EXPECT_EQ(firstLateness, c.stall - 100ms - 100ms * static_cast<int64_t>(c.skipped));
        // Caught up: the next tick is due in the future, one step after the last run.
        const TickSchedule::Decision next = schedule.poll(now);
        EXPECT_FALSE(next.run);
        EXPECT_GT(next.due, now);
        EXPECT_LE(next.due - now, 100ms);
    }
}

}  // namespace

// A module's part of a tick that overruns its deadline, in its tick call or in
// the saved state of a tick report: the clock gives up on it and goes on with
// the others (the step in hand is finished and answered), the module is stuck
// (its requests refused at once, no hash in the reports), and once its call has
// returned a reload cures it: it takes the ticks from then on.
TEST_F(ClockedHost, AModulePastItsTickDeadlineIsLeftStuckWhileTheClockGoesOn) {
    struct Case {
        const char* name;
        json config;
        const char* stuckTick;
    };
    const std::string release = (scratch.path() / "release").string();
    const Case cases[] = {
        {"in its tick", {{"hang_tick", 3}, {"release", release}}, "3"},
        {"in its saved state for a report", {{"hang_save", true}, {"release", release}}, "2"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(release);
        host.reset();
        json hung = tickingModule("hung", c.config);
        hung["limits"] = {{"tick_deadline_ms", 100}};
        start({hung, tickingModule("steady", json::object())}, {{"report_every_ticks", 2}});
        hosttest::Client reports("host:none", "host:tick");
        EXPECT_EQ(control_({{"type", "step"}, {"ticks", 10}})["tick"], 10);
        EXPECT_EQ(moduleReply("steady", {{"type", "ticks"}})["ticks"], 10);
        const std::string why = std::string(
                                    "request refused: the module is stuck in its part "
                                    "of tick ") +
                                c.stuckTick + ", which did not return within 100 ms";
        EXPECT_EQ(moduleReply("hung", {{"type", "ticks"}})["error"], why);
        const json stats = host->getStats();
        const std::string stuck = std::string("module 'hung' in its part of tick ") + c.stuckTick;
        EXPECT_EQ(stats["clock"]["stuck"], json({stuck}));
        EXPECT_NE(std::find(stats["stuck"].begin(), stats["stuck"].end(), stuck),
                  stats["stuck"].end())
            << stats["stuck"];
        EXPECT_EQ(stats["clock"]["modules"]["hung"]["stuck"], true);
        EXPECT_EQ(stats["clock"]["modules"]["steady"]["stuck"], false);
        for (int i = 0; i < 5; ++i) {
            std::optional<json> report = reports.next(10s);
            ASSERT_TRUE(report);
            EXPECT_TRUE(report->at("hashes").contains("steady"));
            EXPECT_EQ(report->at("hashes").contains("hung"),
                      report->at("tick").get<int>() < std::stoi(c.stuckTick))
                << *report;
        }

        std::ofstream(release) << "go";
        // The reload waits for the call given up on to return.
        ASSERT_TRUE(hosttest::waitUntil([&] { return host->reload("hung"); }, 20s));
        EXPECT_EQ(control_({{"type", "step"}, {"ticks", 2}})["tick"], 12);
        const json cured = moduleReply("hung", {{"type", "ticks"}});
        EXPECT_FALSE(cured.contains("error")) << cured;
        // Its ticks up to the one it was stuck in, then the two after the reload.
        EXPECT_EQ(cured["ticks"], std::stoi(c.stuckTick) + 2);
        EXPECT_EQ(host->getStats()["clock"]["modules"]["hung"]["stuck"], false);
    }
}
