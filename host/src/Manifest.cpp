#include "tamberline/Manifest.h"

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <set>
#include <vector>

#include "ManifestJournal.h"
#include "ManifestReader.h"
#include "tamberline/Logging.h"
#include "tamberline/TopicPattern.h"

namespace tamberline {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using details::bounded;
using details::parseFile;
using details::Reader;

constexpr uint64_t kHour = 3600 * 1000;

// The members of "limits" a module may set for itself.
ManifestLimits readLimits(const Reader& reader, const json& limits, const std::string& at,
                          ManifestLimits out) {
    out.maxRequestIdBytes =
        bounded(reader, limits, at, "max_request_id_bytes", out.maxRequestIdBytes, 1, 1 << 20);
    out.maxRequestAgeMs =
        bounded(reader, limits, at, "max_request_age_ms", out.maxRequestAgeMs, 1, kHour);
    out.maxQueuedPerClient =
        bounded(reader, limits, at, "max_queued_per_client", out.maxQueuedPerClient, 1, 1 << 24);
    out.maxQueuedRequests =
        bounded(reader, limits, at, "max_queued_requests", out.maxQueuedRequests, 1, 1 << 24);
    out.maxReplyBytes =
        bounded(reader, limits, at, "max_reply_bytes", out.maxReplyBytes, 64, 64 << 20);
    out.callDeadlineMs =
        bounded(reader, limits, at, "call_deadline_ms", out.callDeadlineMs, 1, kHour);
    out.processDeadlineMs =
        bounded(reader, limits, at, "process_deadline_ms", out.processDeadlineMs, 1, kHour);
    out.tickDeadlineMs =
        bounded(reader, limits, at, "tick_deadline_ms", out.tickDeadlineMs, 1, kHour);
    return out;
}

constexpr std::initializer_list<const char*> kModuleLimits = {
    "max_request_id_bytes", "max_request_age_ms", "max_queued_per_client", "max_queued_requests",
    "max_reply_bytes",      "call_deadline_ms",   "process_deadline_ms",   "tick_deadline_ms"};

// A role or queue group name as the bridge takes it: letters, digits, '_' and '-'.
std::string roleName(const std::string& name) {
    std::string role;
    for (const char ch : name) {
        const bool plain = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
                           (ch >= '0' && ch <= '9') || ch == '_' || ch == '-';
        role += plain ? ch : '_';
    }
    return role;
}

ManifestModule readModule(const Reader& reader, const json& value, const std::string& at,
                          const fs::path& base, const ManifestLimits& limits) {
    reader.object(value, at,
                  {"name", "plugin", "config", "request_topic", "reply_topic", "reply_source",
                   "tick_every", "limits", "instances", "queue_group", "role"});
    ManifestModule module;
    module.name = reader.text(value, at, "name", "", true);
    const std::string named = reader.text(value, at, "plugin", "", true);
    module.plugin = reader.pluginPath(base, named);
    struct stat info {};
    if (::stat(module.plugin.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
        reader.fail(at + "/plugin",
                    "no plugin file at " + module.plugin + reader.pluginFoldersSearched(named));
    }
    if (value.contains("config")) {
        if (!value["config"].is_object()) {
            reader.fail(at + "/config", "must be an object");
        }
        module.config = value["config"];
    }
    module.requestTopic = reader.text(value, at, "request_topic", module.name + ":request");
    module.replyTopic = reader.text(value, at, "reply_topic", module.name + ":response");
    module.replySource = reader.text(value, at, "reply_source", "");
    reader.topic(at + "/request_topic", module.requestTopic);
    reader.topic(at + "/reply_topic", module.replyTopic);
    module.tickEvery = static_cast<uint32_t>(
        reader.whole(value, at, "tick_every", module.tickEvery, 0, UINT32_MAX));
    module.limits = limits;
    if (value.contains("limits")) {
        module.limits =
            readLimits(reader, reader.object(value["limits"], at + "/limits", kModuleLimits),
                       at + "/limits", limits);
    }
    const std::string instances = reader.text(value, at, "instances", "one");
    if (instances != "one" && instances != "many") {
        reader.fail(at + "/instances", "must be \"one\" or \"many\"");
    }
    module.many = instances == "many";
    if (module.many && value.contains("role")) {
        reader.fail(at + "/role", "a role is claimed by a module of \"instances\": \"one\"");
    }
    if (!module.many && value.contains("queue_group")) {
        reader.fail(at + "/queue_group",
                    "a queue group is for a module of \"instances\": \"many\"");
    }
    module.queueGroup = reader.text(value, at, "queue_group", roleName(module.name));
    module.role = reader.text(value, at, "role", roleName(module.name));
    for (const char* key : {"queue_group", "role"}) {
        const std::string& name = key[0] == 'q' ? module.queueGroup : module.role;
        if (roleName(name) != name) {
            reader.fail(at + "/" + key, "may hold letters, digits, '_' and '-' only");
        }
    }
    return module;
}

// A module whose requests include a module's replies would answer them, and
// the other answer that, without end.
void refuseReplyLoops(const Reader& reader, const Manifest& manifest) {
    for (size_t i = 0; i < manifest.modules.size(); ++i) {
        const TopicPattern requests(manifest.modules[i].requestTopic);
        for (const ManifestModule& other : manifest.modules) {
            if (requests.matches(other.replyTopic)) {
                reader.fail("/modules/" + std::to_string(i) + "/request_topic",
                            "takes the replies of module '" + other.name + "' ('" +
                                other.replyTopic +
                                "') as requests: the two would answer each other without end");
            }
        }
    }
}

void readModules(const Reader& reader, const json& root, const fs::path& base, Manifest& manifest) {
    if (!root.contains("modules")) {
        reader.fail("/modules", "is missing");
    }
    const json& modules = root["modules"];
    if (!modules.is_array() || modules.empty()) {
        reader.fail("/modules", "must be a non-empty array of modules");
    }
    ManifestLimits limits;
    if (root.contains("limits")) {
        std::initializer_list<const char*> known = {"max_request_id_bytes",  "max_request_age_ms",
                                                    "max_queued_per_client", "max_queued_requests",
                                                    "max_reply_bytes",       "call_deadline_ms",
                                                    "process_deadline_ms",   "max_request_bytes",
                                                    "stop_deadline_ms",      "tick_deadline_ms"};
        const json& top = reader.object(root["limits"], "/limits", known);
        limits = readLimits(reader, top, "/limits", limits);
        manifest.maxRequestBytes = bounded(reader, top, "/limits", "max_request_bytes",
                                           manifest.maxRequestBytes, 64, 64 << 20);
        manifest.stopDeadlineMs =
            bounded(reader, top, "/limits", "stop_deadline_ms", manifest.stopDeadlineMs, 1, kHour);
    }
    std::set<std::string> names;
    std::set<std::string> requestTopics;
    for (size_t i = 0; i < modules.size(); ++i) {
        const std::string at = "/modules/" + std::to_string(i);
        ManifestModule module = readModule(reader, modules[i], at, base, limits);
        if (!names.insert(module.name).second) {
            reader.fail(at + "/name", "duplicate module name '" + module.name + "'");
        }
        if (!requestTopics.insert(module.requestTopic).second) {
            reader.fail(at + "/request_topic",
                        "another module already serves '" + module.requestTopic + "'");
        }
        manifest.modules.push_back(std::move(module));
    }
    refuseReplyLoops(reader, manifest);
}

// Where each secret comes from: a file or an environment variable, never the
// manifest's text, which is read by anyone who may read the game's files.
void readNatsSecurity(const Reader& reader, const json& nats, const fs::path& base,
                      ManifestNats& out) {
    for (const char* secret : {"password", "token"}) {
        if (nats.contains(secret)) {
            reader.fail(std::string("/nats/") + secret,
                        std::string("is not kept in the manifest: name a ") + secret +
                            "_file or a " + secret + "_env instead");
        }
    }
    if (nats.contains("require_tls")) {
        if (!nats["require_tls"].is_boolean()) {
            reader.fail("/nats/require_tls", "must be true or false");
        }
        out.requireTls = nats["require_tls"].get<bool>();
    }
    // An absent file setting must stay empty. Resolving "" against the base would give the
    // manifest's directory, and the tests below would take the setting as present.
    const auto file = [&](const char* key) {
        const std::string value = reader.text(nats, "/nats", key, "");
        return value.empty() ? value : reader.path(base, value);
    };
    out.tlsCaFile = file("tls_ca_file");
    out.tlsCertFile = file("tls_cert_file");
    out.tlsKeyFile = file("tls_key_file");
    out.credentialsFile = file("credentials_file");
    out.nkeySeedFile = file("nkey_seed_file");
    out.passwordFile = file("password_file");
    out.tokenFile = file("token_file");
    out.user = reader.text(nats, "/nats", "user", "");
    out.passwordEnv = reader.text(nats, "/nats", "password_env", "");
    out.tokenEnv = reader.text(nats, "/nats", "token_env", "");
    if (out.tlsCertFile.empty() != out.tlsKeyFile.empty()) {
        reader.fail("/nats", "tls_cert_file and tls_key_file go together");
    }
    if (!out.passwordFile.empty() && !out.passwordEnv.empty()) {
        reader.fail("/nats", "name password_file or password_env, not both");
    }
    if (!out.tokenFile.empty() && !out.tokenEnv.empty()) {
        reader.fail("/nats", "name token_file or token_env, not both");
    }
    const bool password = !out.passwordFile.empty() || !out.passwordEnv.empty();
    // Both sides are presence flags, so this rejects a user without a password source as well as a
    // password source without a user. Having neither is fine.
    if (password != !out.user.empty()) {
        reader.fail("/nats", "a user and a password (password_file or password_env) go together");
    }
}

void readClock(const Reader& reader, const json& root, Manifest& manifest) {
    if (!root.contains("clock")) {
        return;
    }
    const json& clock =
        reader.object(root["clock"], "/clock",
                      {"rate_hz", "mode", "max_catch_up_ticks", "report_every_ticks",
                       "control_topic", "reply_topic", "report_topic", "max_publish_per_tick"});
    manifest.hasClock = true;
    ManifestClock& out = manifest.clock;
    if (clock.contains("rate_hz")) {
        const json& rate = clock["rate_hz"];
        // From one tick a day to a million a second.
        if (!rate.is_number() || !(rate.get<double>() >= 1.0 / 86400) ||
            rate.get<double>() > 1000000) {
            reader.fail("/clock/rate_hz",
                        "must be a number of ticks per second above 0 "
                        "(1/86400 to 1000000)");
        }
        out.rateHz = rate.get<double>();
    }
    out.mode = reader.text(clock, "/clock", "mode", out.mode);
    if (out.mode != "realtime" && out.mode != "fast" && out.mode != "paused") {
        reader.fail("/clock/mode", "unknown mode '" + out.mode + "' (realtime, fast or paused)");
    }
    out.maxCatchUpTicks = static_cast<uint32_t>(
        reader.whole(clock, "/clock", "max_catch_up_ticks", out.maxCatchUpTicks, 0, 1000000));
    out.reportEveryTicks =
        reader.whole(clock, "/clock", "report_every_ticks", out.reportEveryTicks, 0, UINT64_MAX);
    out.maxPublishPerTick = static_cast<uint32_t>(reader.whole(
        clock, "/clock", "max_publish_per_tick", out.maxPublishPerTick, 1, UINT32_MAX));
    out.controlTopic = reader.text(clock, "/clock", "control_topic", out.controlTopic);
    out.replyTopic = reader.text(clock, "/clock", "reply_topic", out.replyTopic);
    out.reportTopic = reader.text(clock, "/clock", "report_topic", out.reportTopic);
    reader.topic("/clock/control_topic", out.controlTopic);
    reader.topic("/clock/reply_topic", out.replyTopic);
    reader.topic("/clock/report_topic", out.reportTopic);
    for (size_t i = 0; i < manifest.modules.size(); ++i) {
        if (manifest.modules[i].requestTopic == out.controlTopic) {
            reader.fail("/clock/control_topic", "module '" + manifest.modules[i].name +
                                                    "' already serves '" + out.controlTopic + "'");
        }
    }
}

void readNats(const Reader& reader, const json& root, const fs::path& base, Manifest& manifest) {
    if (!root.contains("nats")) {
        return;
    }
    const json& nats = root["nats"];
    if (nats.is_object()) {
        readNatsSecurity(reader, nats, base, manifest.nats);
    }
    reader.object(nats, "/nats",
                  {"servers", "prefix", "import", "export", "require_tls", "tls_ca_file",
                   "tls_cert_file", "tls_key_file", "credentials_file", "nkey_seed_file", "user",
                   "password_file", "password_env", "token_file", "token_env"});
    manifest.hasNats = true;
    std::vector<std::string> requests;
    std::vector<std::string> replies;
    for (const ManifestModule& module : manifest.modules) {
        requests.push_back(module.requestTopic);
        replies.push_back(module.replyTopic);
    }
    if (manifest.hasClock) {
        // Time control is a request like any module's; the reports go out beside the replies.
        requests.push_back(manifest.clock.controlTopic);
        replies.push_back(manifest.clock.replyTopic);
        replies.push_back(manifest.clock.reportTopic);
    }
    manifest.nats.servers = reader.texts(nats, "/nats", "servers", {"nats://127.0.0.1:4222"});
    manifest.nats.serversNamed = nats.is_object() && nats.contains("servers");
    if (manifest.nats.servers.empty()) {
        reader.fail("/nats/servers", "must name at least one server");
    }
    manifest.nats.prefix = reader.text(nats, "/nats", "prefix", "tamberline");
    manifest.nats.importTopics = reader.texts(nats, "/nats", "import", requests);
    manifest.nats.exportTopics = reader.texts(nats, "/nats", "export", replies);
    for (size_t i = 0; i < manifest.nats.importTopics.size(); ++i) {
        reader.topic("/nats/import/" + std::to_string(i), manifest.nats.importTopics[i]);
    }
    for (size_t i = 0; i < manifest.nats.exportTopics.size(); ++i) {
        reader.topic("/nats/export/" + std::to_string(i), manifest.nats.exportTopics[i]);
    }
}

void readLogs(const Reader& reader, const json& root, const fs::path& base, Manifest& manifest) {
    if (!root.contains("logs")) {
        manifest.logs.directory = reader.path(base, manifest.logs.directory);
        return;
    }
    const json& logs =
        reader.object(root["logs"], "/logs", {"console", "file", "directory", "max_file_size"});
    ManifestLogs& out = manifest.logs;
    out.console = reader.level(logs, "/logs", "console", out.console);
    out.file = reader.level(logs, "/logs", "file", out.file);
    out.directory = reader.path(base, reader.text(logs, "/logs", "directory", out.directory));
    if (logs.contains("max_file_size")) {
        if (!logs["max_file_size"].is_number_unsigned()) {
            reader.fail("/logs/max_file_size", "must be a whole number of bytes, 0 or more");
        }
        out.maxFileSize = logs["max_file_size"].get<uint64_t>();
        if (out.maxFileSize != 0 && out.maxFileSize < kMinLogFileSize) {
            reader.fail("/logs/max_file_size", "must be 0 (no bound) or at least " +
                                                   std::to_string(kMinLogFileSize) + " bytes");
        }
    }
}

}  // namespace

ManifestError::ManifestError(const std::string& member, const std::string& message)
    : std::runtime_error(message), memberPointer(member) {}

const std::string& ManifestError::member() const noexcept {
    return memberPointer;
}

Manifest readManifest(const std::string& path) {
    return readManifest(path, {});
}

Manifest readManifest(const std::string& path, const std::vector<std::string>& pluginFolders) {
    std::error_code ignored;
    const fs::path absolute = fs::absolute(path, ignored).lexically_normal();
    const Reader reader(absolute.string(), pluginFolders);
    const json root = parseFile(reader, absolute.string());
    reader.object(root, "", {"modules", "nats", "logs", "clock", "limits", "journal"});

    Manifest manifest;
    manifest.path = absolute.string();
    // Relative paths are the manifest's own: through a link they would resolve
    // in the link's directory, where someone else may put a plugin.
    std::error_code unresolved;
    const fs::path real = fs::canonical(absolute, unresolved);
    const fs::path base = (unresolved ? absolute : real).parent_path();
    readModules(reader, root, base, manifest);
    readClock(reader, root, manifest);
    readNats(reader, root, base, manifest);
    readLogs(reader, root, base, manifest);
    readJournal(reader, root, base, manifest);
    return manifest;
}

}  // namespace tamberline
