// ModuleHost with real plugins: a reload that fails in each way keeps the old
// version serving and leaves nothing behind; a plugin rewritten in place twenty
// times while a client keeps asking loses, repeats and refuses no request.
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "HostTestSupport.h"
#include "tamberline/EconomyModule.h"
#include "tamberline/Manifest.h"
#include "tamberline/ModuleHost.h"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Drives a ModuleHost over a plugin file that the tests overwrite while it runs, and judges it
// from outside: by the replies a client gets, the host's statistics, the files left in the
// temporary directory and the snapshots mapped into this process. Plugin and manifest are laid
// down first, start then creates client and host, and after a rewrite a reload, requested or
// triggered by the watch, picks up the new file. The count in the replies shows whether state was
// carried over, because it goes on across a reload only if it was.
std::string fixtureBytes(const std::string& build) {
    std::ifstream in(std::string(HOST_FIXTURES) + "/versioned_" + build + ".so", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class PluginHost : public ::testing::Test {
  protected:
    void SetUp() override {
        // Snapshots go to the temporary directory: this test's own, to see what stays.
        const char* previous = getenv("TMPDIR");
        // getenv gives null for an unset variable, and a std::string must not be built from null.
        previousTmp = previous ? previous : "";
        fs::create_directories(tmp);
        // Set before start, because the host's first load already takes a snapshot.
        setenv("TMPDIR", tmp.c_str(), 1);
        rewrite(fixtureBytes("a"));
        std::ofstream(scratch.path() / "game.json") << json{
            {"modules",
             {{{"name", "versioned"}, {"plugin", "versioned.so"}, {"config", {{"step", 1}}}}}}};
    }
    void TearDown() override {
        // The host goes first: one that watches could still be loading a plugin, and TMPDIR must
        // not change under it.
        host.reset();
        if (previousTmp.empty()) {
            unsetenv("TMPDIR");
        } else {
            setenv("TMPDIR", previousTmp.c_str(), 1);
        }
    }

    void start(bool watch) {
        client = std::make_unique<hosttest::Client>("versioned:request", "versioned:response");
        tamberline::ModuleHostOptions options;
        options.watchPlugins = watch;
        options.applyLogSettings = false;
        options.endpointPrefix = tamberline::testing::uniqueId("host") + "-";
        host = std::make_unique<tamberline::ModuleHost>(
            tamberline::readManifest((scratch.path() / "game.json").string()), options);
    }
    // Writes the plugin file in place, as a build or a copy does.
    void rewrite(const std::string& bytes) { rewrite(plugin, bytes); }
    // Writes `file` as a linker does: made, written in parts, closed.
    static void rewrite(const fs::path& file, const std::string& bytes) {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        const size_t half = bytes.size() / 2;
        out.write(bytes.data(), static_cast<std::streamsize>(half));
        out.flush();
        out.write(bytes.data() + half, static_cast<std::streamsize>(bytes.size() - half));
    }
    void declarePlugin(const std::string& path) {
        std::ofstream(scratch.path() / "game.json") << json{
            {"modules", {{{"name", "versioned"}, {"plugin", path}, {"config", {{"step", 1}}}}}}};
    }
    // Waits until the host has reloaded more often than `before`.
    bool reloadedAfter(uint64_t before) {
        return hosttest::waitUntil([&] { return stats()["reloads"] > before; }, 20s);
    }
    json ask(const json& request = {{"type", "count"}}) {
        client->send(request);
        const auto reply = client->next(10s);
        return reply ? *reply : json("no reply");
    }
    json stats() const { return host->getStats()["modules"]["versioned"]; }
    size_t snapshotFiles() const {
        return static_cast<size_t>(std::distance(fs::directory_iterator(tmp), {}));
    }
    // Snapshots this process has mapped: one per plugin version still loaded.
    static size_t mappedSnapshots() {
        std::ifstream maps("/proc/self/maps");
        std::set<std::string> files;
        for (std::string line; std::getline(maps, line);) {
            const size_t at = line.find("versioned.so.snapshot-");
            if (at != std::string::npos) {
                files.insert(line.substr(at));
            }
        }
        return files.size();
    }

    tamberline::testing::ScratchDir scratch;
    // Initialised from scratch, so it must stay declared after it. Destruction runs in reverse,
    // which takes host and client away before the directory.
    const fs::path tmp = scratch.path() / "tmp";
    const fs::path plugin = scratch.path() / "versioned.so";
    std::string previousTmp;
    std::unique_ptr<hosttest::Client> client;
    std::unique_ptr<tamberline::ModuleHost> host;
};

TEST_F(PluginHost, AFailedReloadKeepsTheOldVersionServingAndLeavesNothingBehind) {
    start(false);
    // The generation is 0 for the version loaded at the start and rises with a successful reload,
    // not with a failed one.
    ASSERT_EQ(ask(), (json{{"version", "A"}, {"count", 1}, {"generation", 0}}));
    const size_t mapped = mappedSnapshots();
    EXPECT_EQ(mapped, 1u);
    // One mapping but no file: on Linux a mapping outlives the removal of its file's name. These
    // two numbers are the baseline for the cases below.
    EXPECT_EQ(snapshotFiles(), 0u);

    const std::string whole = fixtureBytes("b");
    struct Case {
        const char* fault;
        std::string bytes;
        std::string error;  // a part of last_reload_error
    } cases[] = {
        // Cut within the loaded segments: with debug information, a file cut in
        // half may still hold every segment whole.
        {"truncated file", whole.substr(0, 4096), "incomplete shared object"},
        {"not a shared object", "#!/bin/sh\n", "not an ELF file"},
        {"foreign ABI", fixtureBytes("foreign_abi"), "foreign ABI version 7"},
        {"missing entry", fixtureBytes("no_entry"), "no entry function tamberline_module_entry"},
        {"initialize throws", fixtureBytes("initialize_throws"),
         "initialize threw: this build refuses every configuration"},
        {"restoreState throws", fixtureBytes("restore_throws"),
         "restoreState threw: this build cannot take the state"},
    };
    // The request above used count 1. The six cases take it to 7, and the first answer of version
    // B must then be 8.
    int count = 1;
    uint64_t failures = 0;
    for (const Case& c : cases) {
        rewrite(c.bytes);
        EXPECT_FALSE(host->reload("versioned")) << c.fault;
        const json after = stats();
        EXPECT_EQ(after["reload_failures"], ++failures) << c.fault;
        EXPECT_EQ(after["reloads"], 0) << c.fault;
        EXPECT_NE(after["last_reload_error"].get<std::string>().find(c.error), std::string::npos)
            << c.fault << ": " << after["last_reload_error"];
        // Version A must answer with its own next count even after the last case, where the
        // successor fails only when it is handed the state.
        EXPECT_EQ(ask(), (json{{"version", "A"}, {"count", ++count}, {"generation", 0}}))
            << c.fault;
        EXPECT_EQ(snapshotFiles(), 0u) << c.fault;
        EXPECT_EQ(mappedSnapshots(), mapped) << c.fault << ": the failed version stays loaded";
    }

    // A change is measured against the last file tried, not the last one loaded, so a broken file
    // is not loaded again until it is rewritten.
    EXPECT_EQ(host->reloadChanged(), 0u) << "the last faulty file was tried already";
    rewrite(whole);
    EXPECT_EQ(host->reloadChanged(), 1u);
    EXPECT_EQ(ask(), (json{{"version", "B"}, {"count", ++count}, {"generation", 1}}));
    EXPECT_EQ(stats()["reloads"], 1);
    EXPECT_EQ(mappedSnapshots(), mapped) << "version A left with its module";
    EXPECT_EQ(snapshotFiles(), 0u);
    // An unknown name throws, which keeps it apart from the false that a failed reload returns.
    EXPECT_THROW(host->reload("absent"), std::invalid_argument);
}

TEST_F(PluginHost, AModuleWithoutStateStartsAgainFromItsConfiguration) {
    const std::string bytes = [] {
        std::ifstream in(std::string(HOST_FIXTURES) + "/stateless.so", std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }();
    rewrite(bytes);
    // Plugin and manifest are both replaced before start, which reads them as they are at that
    // moment.
    std::ofstream(scratch.path() / "game.json")
        << json{{"modules",
                 {{{"name", "versioned"}, {"plugin", "versioned.so"}, {"config", {{"step", 5}}}}}}};
    start(false);
    ASSERT_EQ(ask(), (json{{"count", 5}}));
    ASSERT_EQ(ask(), (json{{"count", 10}}));
    rewrite(bytes);  // the same build again, as a rebuild without changes gives
    // A reload by name is carried out even though the bytes have not changed.
    ASSERT_TRUE(host->reload("versioned"));
    // With a step of 5 a carried count would give 15 here; 5 means a new module that began from
    // its configuration.
    EXPECT_EQ(ask(), (json{{"count", 5}}));
}

// The market's plugin through the host: a reload carries its tick and prices,
// so ticks after it give what a run without the reload gives.
TEST_F(PluginHost, TheMarketPluginGoesOnWhereItWasAfterAReload) {
    // SetUp has already written this file, so the copy would throw without overwrite_existing. The
    // module is still named versioned in the manifest, so the client's topics hold.
    std::filesystem::copy_file(HOST_ECONOMY_PLUGIN, plugin,
                               std::filesystem::copy_options::overwrite_existing);
    start(false);
    const json tick = {{"type", "simulate_tick"}};
    ASSERT_EQ(ask(tick)["simulation_tick"], 1);
    ASSERT_EQ(ask(tick)["simulation_tick"], 2);
    const json before = ask({{"type", "get_prices"}});
    ASSERT_TRUE(host->reload("versioned"));
    EXPECT_EQ(ask({{"type", "get_prices"}}), before);
    EXPECT_EQ(ask(tick)["simulation_tick"], 3);

    // The reference runs in this process without a host: three ticks under the same configuration,
    // to match ticks 1 to 3 above.
    tamberline::EconomyModule unreloaded;
    unreloaded.initialize({{"step", 1}});  // the manifest's configuration
    for (int i = 0; i < 3; ++i) {
        unreloaded.process(tick);
    }
    EXPECT_EQ(ask({{"type", "get_prices"}}), unreloaded.process({{"type", "get_prices"}}));
}

// `rm -rf build`, then configure and build again: the folders the host watched
// are gone and new ones take their place, twice over.
TEST_F(PluginHost, TheWatchOutlivesACleanRebuildOfThePluginsFolder) {
    const fs::path build = scratch.path() / "build";
    const fs::path built = build / "modules" / "versioned.so";
    fs::create_directories(built.parent_path());
    rewrite(built, fixtureBytes("a"));
    declarePlugin("build/modules/versioned.so");
    start(true);
    ASSERT_EQ(ask()["version"], "A");
    int count = 1;
    for (const char* version : {"B", "A"}) {
        const uint64_t before = stats()["reloads"];
        fs::remove_all(build);
        EXPECT_EQ(ask()["count"], ++count) << "the loaded version keeps serving";
        fs::create_directories(build);
        fs::create_directories(built.parent_path());
        rewrite(built, fixtureBytes(version == std::string("B") ? "b" : "a"));
        ASSERT_TRUE(reloadedAfter(before)) << "build of " << version << " never loaded";
        const json reply = ask();
        EXPECT_EQ(reply["version"], version);
        EXPECT_EQ(reply["count"], ++count);
    }
    EXPECT_EQ(stats()["reloads"], 2);
    EXPECT_EQ(stats()["reload_failures"], 0);
}

// The plugin's path is a link: retargeted by a rename onto it (ln -sfn, then
// mv -T) and by removing and making it again (ln -sf), and the new target
// rebuilt in place, each is loaded.
TEST_F(PluginHost, TheWatchFollowsARetargetedLinkToItsNewTarget) {
    const fs::path one = scratch.path() / "one" / "versioned.so";
    const fs::path two = scratch.path() / "two" / "versioned.so";
    fs::create_directories(one.parent_path());
    fs::create_directories(two.parent_path());
    rewrite(one, fixtureBytes("a"));
    rewrite(two, fixtureBytes("b"));
    fs::remove(plugin);
    fs::create_symlink("one/versioned.so", plugin);
    start(true);
    ASSERT_EQ(ask()["version"], "A");

    const fs::path staged = scratch.path() / "versioned.so.new";
    fs::create_symlink("two/versioned.so", staged);
    fs::rename(staged, plugin);
    ASSERT_TRUE(reloadedAfter(0)) << "the link's rename was not seen";
    EXPECT_EQ(ask()["version"], "B");

    rewrite(two, fixtureBytes("a"));
    ASSERT_TRUE(reloadedAfter(1)) << "the new target's rebuild was not seen";
    EXPECT_EQ(ask()["version"], "A");

    rewrite(one, fixtureBytes("b"));
    fs::remove(plugin);
    fs::create_symlink("one/versioned.so", plugin);
    ASSERT_TRUE(reloadedAfter(2)) << "the link made again was not seen";
    EXPECT_EQ(ask()["version"], "B");
    EXPECT_EQ(stats()["reload_failures"], 0);
}

// Version A and B alternate; every third rewrite first leaves a truncated file
// (closed, so the watch sees it) before the complete one. The client asks one
// request after another the whole time.
TEST_F(PluginHost, StressRewritingThePluginTwentyTimesWhileAClientAsksLosesNothing) {
    start(true);
    const std::string builds[2] = {fixtureBytes("a"), fixtureBytes("b")};
    std::atomic<bool> asking{true};
    std::vector<json> replies;
    std::thread asker([&] {
        for (int id = 0; asking.load() || id < 20; ++id) {
            json reply = ask({{"type", "count"}, {"request_id", id}});
            replies.push_back(reply);
            if (!reply.is_object()) {
                return;
            }
        }
    });

    constexpr int kRewrites = 20;
    for (int rewriteNumber = 1; rewriteNumber <= kRewrites; ++rewriteNumber) {
        const uint64_t before = stats()["reloads"];
        const std::string& bytes = builds[rewriteNumber % 2];
        if (rewriteNumber % 3 == 0) {
            rewrite(bytes.substr(0, bytes.size() / 3));
        }
        rewrite(bytes);
        ASSERT_TRUE(hosttest::waitUntil([&] { return stats()["reloads"] > before; }, 20s))
            << "rewrite " << rewriteNumber << " was never loaded";
    }
    asking = false;
    asker.join();

    ASSERT_GE(replies.size(), 20u);
    int lastGeneration = 0;
    std::string lastVersion = "A";
    for (size_t i = 0; i < replies.size(); ++i) {
        const json& reply = replies[i];
        ASSERT_TRUE(reply.is_object() && !reply.contains("error")) << i << ": " << reply;
        ASSERT_EQ(reply["request_id"], i);
        ASSERT_EQ(reply["count"], i + 1) << "none lost, none answered twice";
        const int generation = reply["generation"];
        ASSERT_GE(generation, lastGeneration) << "reply " << i;
        if (generation == lastGeneration) {
            ASSERT_EQ(reply["version"], lastVersion) << "a version changes only with a reload";
        }
        lastGeneration = generation;
        lastVersion = reply["version"];
    }
    const json final = stats();
    EXPECT_EQ(final["failed"], 0);
    EXPECT_GE(final["reloads"], kRewrites);
    EXPECT_EQ(
        ask(),
        (json{{"version", "A"}, {"count", replies.size() + 1}, {"generation", final["reloads"]}}));
    EXPECT_EQ(snapshotFiles(), 0u);
    EXPECT_EQ(mappedSnapshots(), 1u);
    std::cerr << "rewrites " << kRewrites << ", reloads " << final["reloads"] << ", failures "
              << final["reload_failures"] << ", requests " << replies.size() << "\n";
}

}  // namespace

namespace {

// The manifest of one module "versioned" with `config` and `limits`.
void declareWith(const fs::path& manifest, const json& config, const json& limits) {
    std::ofstream(manifest) << json{{"modules",
                                     {{{"name", "versioned"},
                                       {"plugin", "versioned.so"},
                                       {"config", config},
                                       {"limits", limits}}}}};
}

std::vector<std::string> linesOf(const fs::path& file) {
    std::ifstream in(file);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// A request whose process does not return is answered with an error at its
// deadline; while the module is stuck every request is answered with an error
// at once, and once the call returns its late reply is dropped and serving goes on.
TEST_F(PluginHost, ARequestThatHangsIsAnsweredAtItsDeadlineAndTheModuleIsStuckUntilItReturns) {
    const fs::path release = scratch.path() / "release";
    declareWith(scratch.path() / "game.json", {{"step", 1}, {"release", release.string()}},
                {{"process_deadline_ms", 100}});
    start(false);
    ASSERT_EQ(ask(), (json{{"version", "A"}, {"count", 1}, {"generation", 0}}));
    EXPECT_EQ(ask({{"type", "hang"}, {"request_id", "h"}}),
              (json{{"error", "request refused: no answer within 100 ms; the module is stuck"},
                    {"request_id", "h"}}));
    EXPECT_EQ(stats()["stuck"], true);
    EXPECT_EQ(ask({{"type", "count"}, {"request_id", 2}, {"reply_to", "_reply.t.x"}}),
              (json{{"error",
                     "request refused: the module is stuck in a call that did not return within "
                     "100 ms"},
                    {"request_id", 2},
                    {"reply_to", "_reply.t.x"}}));
    std::ofstream(release) << "go";
    ASSERT_TRUE(tamberline::testing::waitUntil([&] { return stats()["stuck"] == false; }, 20s));
    // The first reply now is this request's: the hung one's came too late to be sent.
    EXPECT_EQ(ask(), (json{{"version", "A"}, {"count", 3}, {"generation", 0}}));
    const json after = stats();
    EXPECT_EQ(after["timed_out"], 1);
    EXPECT_EQ(after["served"], 4);
    EXPECT_EQ(after["failed"], 2);
}

// A reload whose initialize never returns fails at the call deadline; the old
// version goes on serving, and the hung call keeps its plugin until it returns.
TEST_F(PluginHost, AReloadWhoseInitializeHangsLeavesTheOldVersionServing) {
    const fs::path release = scratch.path() / "release";
    declareWith(scratch.path() / "game.json", {{"step", 1}, {"release", release.string()}},
                {{"call_deadline_ms", 200}});
    start(false);
    ASSERT_EQ(ask(), (json{{"version", "A"}, {"count", 1}, {"generation", 0}}));
    rewrite(fixtureBytes("initialize_hangs"));
    EXPECT_FALSE(host->reload("versioned"));
    EXPECT_EQ(stats()["last_reload_error"],
              "initialize of module 'versioned' (a reload) did not return within 200 ms");
    EXPECT_EQ(stats()["reload_failures"], 1);
    EXPECT_EQ(ask(), (json{{"version", "A"}, {"count", 2}, {"generation", 0}}));
    EXPECT_EQ(tamberline::ModuleHost::callsPastDeadline(),
              std::vector<std::string>{"initialize of module 'versioned' (a reload)"});
    EXPECT_EQ(host->getStats()["stuck"], json({"initialize of module 'versioned' (a reload)"}));

    std::ofstream(release) << "go";
    ASSERT_TRUE(tamberline::testing::waitUntil(
        [] { return tamberline::ModuleHost::callsPastDeadline().empty(); }, 20s));
    rewrite(fixtureBytes("b"));
    EXPECT_TRUE(host->reload("versioned"));
    EXPECT_EQ(ask(), (json{{"version", "B"}, {"count", 3}, {"generation", 1}}));
}

// A reload whose old version's saveState never returns fails at its deadline,
// naming the call. That version, still in the call on its serving thread, is
// stuck: its requests are refused at once rather than queued, and once the call
// returns it serves on, the new version discarded; a later reload succeeds.
TEST_F(PluginHost, AReloadWhoseSaveStateHangsFailsAndTheOldVersionIsStuckUntilItReturns) {
    const fs::path release = scratch.path() / "release";
    declareWith(scratch.path() / "game.json",
                {{"step", 1}, {"release", release.string()}, {"hang_save", true}},
                {{"call_deadline_ms", 100}, {"process_deadline_ms", 100}});
    start(false);
    ASSERT_EQ(ask(), (json{{"version", "A"}, {"count", 1}, {"generation", 0}}));
    rewrite(fixtureBytes("b"));
    EXPECT_FALSE(host->reload("versioned"));
    EXPECT_EQ(stats()["last_reload_error"],
              "saveState of module 'versioned' (a reload) did not return: the module did not "
              "come to a pause between two requests within 600 ms (it is stuck in a call)");
    ASSERT_TRUE(tamberline::testing::waitUntil([&] { return stats()["stuck"] == true; }, 20s));
    EXPECT_EQ(ask({{"type", "count"}, {"request_id", 2}}),
              (json{{"error",
                     "request refused: the module is stuck in a call that did not return within "
                     "400 ms"},
                    {"request_id", 2}}));
    std::ofstream(release) << "go";
    ASSERT_TRUE(tamberline::testing::waitUntil([&] { return stats()["stuck"] == false; }, 20s));
    EXPECT_EQ(ask(), (json{{"version", "A"}, {"count", 2}, {"generation", 0}}));
    rewrite(fixtureBytes("a"));
    EXPECT_TRUE(host->reload("versioned"));
    EXPECT_EQ(ask(), (json{{"version", "A"}, {"count", 3}, {"generation", 1}}));
}

// Each version leaves through its shutdown: the one a reload replaces, the one
// whose restore failed, and the last one when the host goes.
TEST_F(PluginHost, EveryVersionIsShutDownReplacedFailedOrLast) {
    const fs::path calls = scratch.path() / "calls";
    declareWith(scratch.path() / "game.json", {{"step", 1}, {"calls", calls.string()}},
                json::object());
    start(false);
    rewrite(fixtureBytes("b"));
    ASSERT_TRUE(host->reload("versioned"));
    rewrite(fixtureBytes("restore_throws"));
    ASSERT_FALSE(host->reload("versioned"));
    host.reset();
    EXPECT_EQ(linesOf(calls),
              (std::vector<std::string>{"initialize A", "initialize B", "shutdown A",
                                        "initialize A", "shutdown A", "shutdown B"}));
}

// A module with a thread of its own joins it in its shutdown, which the host
// calls before it unloads the plugin: twenty reloads and a stop never run the
// thread in code that is gone, and every image is unloaded. One that never
// joins the thread it started has each of its 21 images kept loaded instead,
// said once per image. (Last: the images kept stay in this process.)
TEST_F(PluginHost, APluginWithAThreadOfItsOwnReloadedTwentyTimesThenStopped) {
    struct Case {
        const char* name;
        json config;
        size_t kept;
    };
    const Case cases[] = {{"joined in shutdown", {{"step", 1}, {"thread", true}}, 0},
                          {"never joined", {{"step", 1}, {"leak_thread", true}}, 21}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        declareWith(scratch.path() / "game.json", c.config, json::object());
        rewrite(fixtureBytes("a"));
        ::testing::internal::CaptureStderr();
        start(false);
        for (int i = 1; i <= 20; ++i) {
            rewrite(fixtureBytes(i % 2 == 1 ? "b" : "a"));
            ASSERT_TRUE(host->reload("versioned")) << stats();
            ASSERT_EQ(ask()["count"], i) << "reload " << i;
        }
        host->stop();
        host.reset();
        const std::string said = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(mappedSnapshots(), c.kept);
        size_t lines = 0;
        const std::string line = "plugin " + plugin.string() +
                                 ": 1 thread(s) it started are still running after its "
                                 "modules' shutdown; its code stays loaded";
        for (size_t at = said.find(line); at != std::string::npos; at = said.find(line, at + 1)) {
            ++lines;
        }
        EXPECT_EQ(lines, c.kept) << said;
    }
}

// What a module throws that is no std::exception is a refusal like any other.
TEST_F(PluginHost, AModuleThatThrowsSomethingElseIsRefusedCountedAndServes) {
    start(false);
    EXPECT_EQ(ask({{"type", "throw_int"}, {"request_id", 1}}),
              (json{{"error", "request refused: unknown error"}, {"request_id", 1}}));
    EXPECT_EQ(ask(), (json{{"version", "A"}, {"count", 1}, {"generation", 0}}));
    EXPECT_EQ(stats()["failed"], 1);
    EXPECT_EQ(stats()["served"], 2);
}

}  // namespace
