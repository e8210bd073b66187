// Reading a game's manifest: defaults and paths of a good one, and the member
// named for each kind of fault.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "TestSupport.h"
#include "tamberline/Manifest.h"

namespace {

using nlohmann::json;
using tamberline::ManifestError;
using tamberline::readManifest;

// Checks readManifest on manifests written to a scratch directory: one that must be accepted and a
// table of others that must be refused. Both tests build on twoModules, whose plugin paths are
// relative, and SetUp puts files of those names beside the manifest, so that the baseline passes
// and a refusal comes from the change under test. The manifests all go to game.json, so each write
// replaces the one before and a returned path has to be read before the next write.
class ManifestFile : public ::testing::Test {
  protected:
    // The files hold plain text and no shared object. A manifest that names them must still be
    // accepted, so reading one may look for the plugin file but not load it.
    void SetUp() override {
        std::ofstream(dir() / "map.so") << "plugin";
        std::ofstream(dir() / "market.so") << "plugin";
    }
    std::filesystem::path dir() const { return scratch.path(); }
    std::string write(const std::string& text) {
        const auto file = dir() / "game.json";
        // The temporary stream closes at the end of this statement, so the text is in the file
        // before the caller gets the path to read.
        std::ofstream(file) << text;
        return file.string();
    }
    std::string write(const json& manifest) { return write(manifest.dump()); }
    // The first module leaves out its topics and the second its config, so between them they
    // exercise both kinds of default while also giving explicit values to compare.
    static json twoModules() {
        return {{"modules",
                 {{{"name", "map"}, {"plugin", "map.so"}, {"config", {{"world_seed", 42}}}},
                  {{"name", "market"},
                   {"plugin", "market.so"},
                   {"request_topic", "economy:request"},
                   {"reply_topic", "economy:response"}}}}};
    }

    tamberline::testing::ScratchDir scratch;
};

TEST_F(ManifestFile, AGoodManifestGetsItsDefaultsAndPathsFromItsDirectory) {
    json manifest = twoModules();
    // Relative and absolute paths are mixed: tls/ca.pem must come back under the manifest's
    // directory, /etc/c.pem unchanged. The test creates none of these files, so unlike a plugin
    // they need not exist when the manifest is read.
    manifest["nats"] = {{"prefix", "game7"},           {"require_tls", true},
                        {"tls_ca_file", "tls/ca.pem"}, {"tls_cert_file", "/etc/c.pem"},
                        {"tls_key_file", "tls/k.pem"}, {"user", "game"},
                        {"password_env", "GAME_PW"},   {"token_file", "tls/token"}};
    manifest["logs"] = {{"console", "info"}, {"directory", "var/logs"}, {"max_file_size", 4096}};
    const tamberline::Manifest read = readManifest(write(manifest));

    ASSERT_EQ(read.modules.size(), 2u);
    EXPECT_EQ(read.modules[0].plugin, (dir() / "map.so").string());
    // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
    EXPECT_EQ(read.modules[0].config, (json{{"world_seed", 42}}));
    // Without topics in the manifest the module's name supplies them: map gives map:request and
    // map:response.
    EXPECT_EQ(read.modules[0].requestTopic, "map:request");
    EXPECT_EQ(read.modules[0].replyTopic, "map:response");
    EXPECT_EQ(read.modules[1].config, json::object());
    EXPECT_EQ(read.modules[1].requestTopic, "economy:request");
    ASSERT_TRUE(read.hasNats);
    EXPECT_EQ(read.nats.servers, std::vector<std::string>{"nats://127.0.0.1:4222"});
    EXPECT_FALSE(read.nats.serversNamed) << "the default, which NATS_URL may replace";
    EXPECT_EQ(read.nats.prefix, "game7");
    // The manifest gave no import or export list, so both are derived from the modules in their
    // order: request topics are imported and reply topics exported, whether defaulted or named.
    EXPECT_EQ(read.nats.importTopics, (std::vector<std::string>{"map:request", "economy:request"}));
    EXPECT_EQ(read.nats.exportTopics,
              (std::vector<std::string>{"map:response", "economy:response"}));
    EXPECT_TRUE(read.nats.requireTls);
    EXPECT_EQ(read.nats.tlsCaFile, (dir() / "tls/ca.pem").string());
    EXPECT_EQ(read.nats.tlsCertFile, "/etc/c.pem");
    EXPECT_EQ(read.nats.tlsKeyFile, (dir() / "tls/k.pem").string());
    EXPECT_EQ(read.nats.user, "game");
    EXPECT_EQ(read.nats.passwordEnv, "GAME_PW");
    EXPECT_EQ(read.nats.passwordFile, "");
    EXPECT_EQ(read.nats.tokenFile, (dir() / "tls/token").string());
    EXPECT_EQ(read.logs.console, "info");
    EXPECT_EQ(read.logs.file, "off");
    EXPECT_EQ(read.logs.directory, (dir() / "var/logs").string());
    EXPECT_EQ(read.logs.maxFileSize, 4096u);
}

TEST_F(ManifestFile, AClockGetsItsDefaultsAndAddsItsTopicsToNats) {
    json manifest = twoModules();
    manifest["modules"][1]["tick_every"] = 4;
    manifest["clock"] = {{"rate_hz", 60}};
    manifest["nats"] = json::object();
    const tamberline::Manifest read = readManifest(write(manifest));
    ASSERT_TRUE(read.hasClock);
    EXPECT_EQ(read.clock.rateHz, 60.0);
    EXPECT_EQ(read.clock.mode, "realtime");
    EXPECT_EQ(read.clock.maxCatchUpTicks, 5u);
    EXPECT_EQ(read.clock.reportEveryTicks, 0u);
    EXPECT_EQ(read.modules[0].tickEvery, 1u);
    EXPECT_EQ(read.modules[1].tickEvery, 4u);
    EXPECT_EQ(read.nats.importTopics,
              (std::vector<std::string>{"map:request", "economy:request", "host:request"}));
    EXPECT_EQ(read.nats.exportTopics, (std::vector<std::string>{"map:response", "economy:response",
                                                                "host:response", "host:tick"}));
    EXPECT_FALSE(readManifest(write(twoModules())).hasClock);
}

// Without "limits" every module gets world_server's bounds; the top "limits"
// changes them for all, a module's own for it alone.
TEST_F(ManifestFile, LimitsDefaultToTheWorldServersAndAModuleMayChangeItsOwn) {
    const tamberline::Manifest plain = readManifest(write(twoModules()));
    const tamberline::ManifestLimits& bounds = plain.modules[1].limits;
    EXPECT_EQ(bounds.maxRequestIdBytes, 256u);
    EXPECT_EQ(bounds.maxRequestAgeMs, 5000u);
    EXPECT_EQ(bounds.maxQueuedPerClient, 1000u);
    EXPECT_EQ(bounds.maxQueuedRequests, 10000u);
    EXPECT_EQ(bounds.maxReplyBytes, 1000000u);
    EXPECT_EQ(bounds.callDeadlineMs, 10000u);
    EXPECT_EQ(bounds.processDeadlineMs, 5000u);
    EXPECT_EQ(plain.maxRequestBytes, 65536u);
    EXPECT_EQ(plain.stopDeadlineMs, 5000u);
    EXPECT_FALSE(plain.modules[0].many);
    EXPECT_EQ(plain.modules[0].role, "map");

    json manifest = twoModules();
    manifest["limits"] = {{"max_request_id_bytes", 10},
                          {"process_deadline_ms", 70},
                          {"max_request_bytes", 1000},
                          {"stop_deadline_ms", 90}};
    manifest["modules"][1]["limits"] = {{"max_queued_requests", 3}, {"call_deadline_ms", 40}};
    manifest["modules"][0]["instances"] = "many";
    manifest["modules"][1]["role"] = "market";
    const tamberline::Manifest read = readManifest(write(manifest));
    EXPECT_EQ(read.maxRequestBytes, 1000u);
    EXPECT_EQ(read.stopDeadlineMs, 90u);
    for (const auto& module : read.modules) {
        EXPECT_EQ(module.limits.maxRequestIdBytes, 10u) << module.name;
        EXPECT_EQ(module.limits.processDeadlineMs, 70u) << module.name;
    }
    EXPECT_EQ(read.modules[0].limits.maxQueuedRequests, 10000u);
    EXPECT_EQ(read.modules[1].limits.maxQueuedRequests, 3u);
    EXPECT_EQ(read.modules[1].limits.callDeadlineMs, 40u);
    EXPECT_TRUE(read.modules[0].many);
    EXPECT_EQ(read.modules[0].queueGroup, "map");
    EXPECT_EQ(read.modules[1].role, "market");
}

// Reached through a link, a manifest's relative paths are still its own
// directory's: the link's directory may be one anyone can write to.
TEST_F(ManifestFile, RelativePathsResolveWhereTheManifestReallyIs) {
    const std::string real = write(twoModules());
    const auto elsewhere = dir() / "elsewhere";
    std::filesystem::create_directory(elsewhere);
    std::ofstream(elsewhere / "map.so") << "foreign plugin";
    std::filesystem::create_symlink(real, elsewhere / "link.json");
    const tamberline::Manifest read = readManifest((elsewhere / "link.json").string());
    EXPECT_EQ(read.modules[0].plugin, (dir() / "map.so").string());
}

// A FIFO would hold the read forever, a device or a huge file fill memory:
// each is refused before it is read.
TEST_F(ManifestFile, OnlyARegularFileOfBoundedSizeIsRead) {
    const std::string fifo = (dir() / "fifo.json").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string large = (dir() / "large.json").string();
    {
        std::ofstream out(large);
        out << "{\"modules\": []";
        out << std::string(tamberline::kMaxManifestBytes, ' ') << "}";
    }
    const struct {
        std::string path;
        std::string reason;
    } cases[] = {
        {fifo, "is not a regular file"},
        {"/dev/zero", "is not a regular file"},
        {dir().string(), "is not a regular file"},
        {large, "is larger than 16777216 bytes"},
    };
    for (const auto& c : cases) {
        try {
            readManifest(c.path);
            ADD_FAILURE() << c.path << ": accepted";
        } catch (const ManifestError& error) {
            EXPECT_NE(std::string(error.what()).find(c.reason), std::string::npos) << error.what();
            EXPECT_EQ(error.member(), "");
        }
    }
}

TEST_F(ManifestFile, EachFaultNamesTheMemberAtFault) {
    struct Case {
        const char* fault;
        json manifest;  // null: the text below instead
        std::string text;
        std::string member;
    };
    auto with = [](const std::string& pointer, json value) {
        json manifest = twoModules();
        manifest[json::json_pointer(pointer)] = std::move(value);
        return manifest;
    };
    const Case cases[] = {
        {"not JSON", nullptr, "{\"modules\": [", ""},
        {"not an object", nullptr, "[1]", ""},
        {"unknown top member", with("/module", 1), "", "/module"},
        {"no modules", json::object(), "", "/modules"},
        {"empty modules", {{"modules", json::array()}}, "", "/modules"},
        {"missing plugin file", with("/modules/1/plugin", "gone.so"), "", "/modules/1/plugin"},
        {"plugin is a directory", with("/modules/1/plugin", "."), "", "/modules/1/plugin"},
        {"duplicate name", with("/modules/1/name", "map"), "", "/modules/1/name"},
        {"name of the wrong kind", with("/modules/0/name", 3), "", "/modules/0/name"},
        {"empty name", with("/modules/0/name", ""), "", "/modules/0/name"},
        {"config not an object", with("/modules/0/config", "x"), "", "/modules/0/config"},
        {"unknown module member", with("/modules/0/topic", "x"), "", "/modules/0/topic"},
        {"topic the bus refuses", with("/modules/0/request_topic", "?map"), "",
         "/modules/0/request_topic"},
        {"topic with a line break", with("/modules/0/reply_topic", "a\nb"), "",
         "/modules/0/reply_topic"},
        {"two modules on one topic", with("/modules/1/request_topic", "map:request"), "",
         "/modules/1/request_topic"},
        {"servers not a list", with("/nats", {{"servers", "nats://x"}}), "", "/nats/servers"},
        {"empty server list", with("/nats", {{"servers", json::array()}}), "", "/nats/servers"},
        {"import the bus refuses", with("/nats", {{"import", {"ok", "?bad"}}}), "",
         "/nats/import/1"},
        {"unknown log level", with("/logs", {{"console", "loud"}}), "", "/logs/console"},
        {"negative file size", with("/logs", {{"max_file_size", -1}}), "", "/logs/max_file_size"},
        {"nats not an object", with("/nats", true), "", "/nats"},
        {"password in clear", with("/nats", {{"user", "u"}, {"password", "p"}}), "",
         "/nats/password"},
        {"token in clear", with("/nats", {{"token", "t"}}), "", "/nats/token"},
        {"require_tls not a bool", with("/nats", {{"require_tls", "yes"}}), "",
         "/nats/require_tls"},
        {"certificate without key", with("/nats", {{"tls_cert_file", "c.pem"}}), "", "/nats"},
        {"user without password", with("/nats", {{"user", "u"}}), "", "/nats"},
        {"password from file and env",
         with("/nats", {{"user", "u"}, {"password_file", "f"}, {"password_env", "E"}}), "",
         "/nats"},
        {"empty user", with("/nats", {{"user", ""}}), "", "/nats/user"},
        {"clock not an object", with("/clock", 10), "", "/clock"},
        {"unknown clock member", with("/clock", {{"hz", 10}}), "", "/clock/hz"},
        {"rate of zero", with("/clock", {{"rate_hz", 0}}), "", "/clock/rate_hz"},
        {"rate not a number", with("/clock", {{"rate_hz", "fast"}}), "", "/clock/rate_hz"},
        {"unknown mode", with("/clock", {{"mode", "slow"}}), "", "/clock/mode"},
        {"negative catch-up", with("/clock", {{"max_catch_up_ticks", -1}}), "",
         "/clock/max_catch_up_ticks"},
        {"fractional report interval", with("/clock", {{"report_every_ticks", 1.5}}), "",
         "/clock/report_every_ticks"},
        {"no publishing at all", with("/clock", {{"max_publish_per_tick", 0}}), "",
         "/clock/max_publish_per_tick"},
        {"control topic a module serves", with("/clock", {{"control_topic", "map:request"}}), "",
         "/clock/control_topic"},
        {"negative tick_every", with("/modules/0/tick_every", -2), "", "/modules/0/tick_every"},
        {"password file without a user", with("/nats", {{"password_file", "f"}}), "", "/nats"},
        {"password variable without a user", with("/nats", {{"password_env", "E"}}), "", "/nats"},
        {"key with a slash and a tilde", with("/modules/1/a~1b~0c", 1), "", "/modules/1/a~1b~0c"},
        {"export at index 2", with("/nats", {{"export", {"a", "b", "?c"}}}), "", "/nats/export/2"},
        {"servers at index 1", with("/nats", {{"servers", {"nats://x", ""}}}), "",
         "/nats/servers/1"},
        {"limits not an object", with("/limits", 5), "", "/limits"},
        {"unknown limit", with("/limits", {{"max_fun", 1}}), "", "/limits/max_fun"},
        {"zero bound", with("/limits", {{"max_queued_requests", 0}}), "",
         "/limits/max_queued_requests"},
        {"negative deadline", with("/limits", {{"call_deadline_ms", -5}}), "",
         "/limits/call_deadline_ms"},
        {"deadline of the wrong kind", with("/limits", {{"process_deadline_ms", "5s"}}), "",
         "/limits/process_deadline_ms"},
        {"reply bound too small", with("/limits", {{"max_reply_bytes", 10}}), "",
         "/limits/max_reply_bytes"},
        {"module sets the host's bound", with("/modules/1/limits", {{"stop_deadline_ms", 5}}), "",
         "/modules/1/limits/stop_deadline_ms"},
        {"module bound out of range", with("/modules/1/limits", {{"max_request_age_ms", 0}}), "",
         "/modules/1/limits/max_request_age_ms"},
        {"unknown instances", with("/modules/0/instances", "two"), "", "/modules/0/instances"},
        {"queue group of a module of one", with("/modules/0/queue_group", "g"), "",
         "/modules/0/queue_group"},
        {"role with a dot", with("/modules/0/role", "a.b"), "", "/modules/0/role"},
        {"requests take every reply", with("/modules/1/request_topic", "*"), "",
         "/modules/1/request_topic"},
        {"requests take a reply topic", with("/modules/0/request_topic", "economy:resp*"), "",
         "/modules/0/request_topic"},
        {"requests take their own replies", with("/modules/0/reply_topic", "map:request"), "",
         "/modules/0/request_topic"},
    };
    for (const Case& c : cases) {
        const std::string path = c.manifest.is_null() ? write(c.text) : write(c.manifest);
        try {
            readManifest(path);
            ADD_FAILURE() << c.fault << ": accepted";
        } catch (const ManifestError& error) {
            EXPECT_EQ(error.member(), c.member) << c.fault << ": " << error.what();
            const std::string what = error.what();
            EXPECT_NE(what.find(path), std::string::npos) << c.fault << ": " << what;
            EXPECT_NE(what.find(c.member), std::string::npos) << c.fault << ": " << what;
        }
    }
    EXPECT_THROW(readManifest((dir() / "absent.json").string()), ManifestError);
}

// A slip of a member's name is answered with the known name it is nearest to;
// a name far from every known one gets no guess.
TEST_F(ManifestFile, AnUnknownMemberSuggestsTheKnownOneItIsNearest) {
    const struct {
        const char* pointer;
        json value;
        const char* suggested;  // empty: no suggestion
    } cases[] = {
        {"/modules/0/request_topc", "x", "request_topic"},
        {"/modules/0/confg", json::object(), "config"},
        {"/modules/0/pluign", "x", "plugin"},
        {"/logs/consol", "info", "console"},
        {"/module", 1, "modules"},
        {"/modules/0/topic", "x", ""},
        {"/colour", 1, ""},
    };
    for (const auto& c : cases) {
        json manifest = twoModules();
        manifest[json::json_pointer(c.pointer)] = c.value;
        try {
            readManifest(write(manifest));
            ADD_FAILURE() << c.pointer << ": accepted";
        } catch (const ManifestError& error) {
            const std::string what = error.what();
            EXPECT_EQ(error.member(), c.pointer) << what;
            const std::string guess = std::string(" (did you mean \"") + c.suggested + "\"?)";
            if (*c.suggested != '\0') {
                EXPECT_EQ(what.substr(what.size() - guess.size()), guess) << what;
            } else {
                EXPECT_EQ(what.find("did you mean"), std::string::npos) << what;
            }
        }
    }
}

// A plugin named without a folder is taken from beside the manifest, else from
// the first plugin folder that holds it; a path with a folder is never searched.
TEST_F(ManifestFile, APluginNamedWithoutAFolderIsLookedForInThePluginFolders) {
    const auto first = dir() / "first";
    const auto second = dir() / "second";
    std::filesystem::create_directories(first);
    std::filesystem::create_directories(second);
    std::ofstream(second / "atlas.so") << "plugin";
    std::ofstream(first / "map.so") << "plugin";
    json manifest = twoModules();
    manifest["modules"][1]["plugin"] = "atlas.so";
    const std::vector<std::string> folders = {first.string(), second.string()};
    const auto read = readManifest(write(manifest), folders);
    EXPECT_EQ(read.modules[0].plugin, (dir() / "map.so").string()) << "beside the manifest first";
    EXPECT_EQ(read.modules[1].plugin, (second / "atlas.so").string());
    EXPECT_THROW(readManifest(write(manifest)), ManifestError) << "no folders, no atlas";

    manifest["modules"][1]["plugin"] = "sub/atlas.so";
    try {
        readManifest(write(manifest), folders);
        ADD_FAILURE() << "a path with a folder was searched for";
    } catch (const ManifestError& error) {
        EXPECT_EQ(std::string(error.what()).find("nor in"), std::string::npos) << error.what();
    }
    manifest["modules"][1]["plugin"] = "gone.so";
    try {
        readManifest(write(manifest), folders);
        ADD_FAILURE() << "gone.so found";
    } catch (const ManifestError& error) {
        EXPECT_NE(std::string(error.what())
                      .find("no plugin file at " + (dir() / "gone.so").string() + " nor in " +
                            first.string() + ", " + second.string()),
                  std::string::npos)
            << error.what();
    }
}

}  // namespace
