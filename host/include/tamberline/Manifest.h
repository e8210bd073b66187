// Manifest is an engine host's description of a game, read from a JSON file:
// the modules to load (plugin, configuration, topics), the optional NATS link and
// the optional log settings, the service bounds and the deadlines on calls into
// plugins. Relative paths are resolved against the directory the manifest really
// is in (symbolic links followed), not the one a link to it is in. Plain data;
// readManifest is safe from any thread.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tamberline/Error.h"
#include "tamberline/Export.h"
#include "tamberline/JsonAbi.h"

namespace tamberline {

// The bounds of one module's service and the deadlines on its plugin's calls
// ("limits", at the top for every module, in a module to change some for it).
// The defaults are world_server's.
struct ManifestLimits {
    uint64_t maxRequestIdBytes = 256;    // "max_request_id_bytes": longer ids are refused
    uint64_t maxRequestAgeMs = 5000;     // "max_request_age_ms": older requests are dropped
    uint64_t maxQueuedPerClient = 1000;  // "max_queued_per_client": its oldest dropped beyond
    uint64_t maxQueuedRequests = 10000;  // "max_queued_requests": new ones dropped beyond
    // "max_reply_bytes": a reply whose JSON text is longer is answered with an
    // error instead; the default leaves room below NATS's 1 MiB payload limit.
    // Over NATS the server's own limit (its max_payload) applies when smaller.
    uint64_t maxReplyBytes = 1000000;
    // "call_deadline_ms": create, initialize, saveState, restoreState, shutdown.
    uint64_t callDeadlineMs = 10000;
    // "process_deadline_ms": one request; past it the module is stuck.
    uint64_t processDeadlineMs = 5000;
    // "tick_deadline_ms": with a clock, the module's part of one tick (the
    // messages it hears, its tick call and, on a report tick, its saved
    // state); past it the module is stuck and the clock goes on without it.
    uint64_t tickDeadlineMs = 5000;
};

// One entry of "modules": a plugin to load and the topics its service uses.
struct ManifestModule {
    std::string name;    // unique within the manifest; the endpoint is named after it
    std::string plugin;  // absolute path (found in a plugin folder: see readManifest)
    nlohmann::json config = nlohmann::json::object();  // handed to the module's initialize
    std::string requestTopic;                          // "request_topic": where its requests arrive
    std::string replyTopic;                            // "reply_topic": where its replies go
    std::string replySource;  // "reply_source": see ModuleService::Options; empty: none
    // "tick_every": with a clock, the module takes every Nth tick (1: every tick;
    // 0: none, though it still hears its messages once per tick).
    uint32_t tickEvery = 1;
    ManifestLimits limits;  // the top "limits", changed by the module's own
    // "instances": false ("one", the default) when only one host of a NATS
    // prefix may serve it (it holds state); true ("many") when any number may,
    // sharing its requests as the NATS queue group `queueGroup`.
    bool many = false;
    std::string queueGroup;  // "queue_group": with "many"; default the module's name
    std::string role;        // "role": the role a "one" module claims; default its name
};

// The "clock" member: the host runs the game in ticks (see ModuleHost).
struct ManifestClock {
    double rateHz = 10;             // "rate_hz": ticks per second; a tick's step is 1/rate_hz
    std::string mode = "realtime";  // "mode": "realtime", "fast" or "paused"
    uint32_t maxCatchUpTicks = 5;   // "max_catch_up_ticks": late ticks run back to back
    uint64_t reportEveryTicks = 0;  // "report_every_ticks": a tick report every N; 0: none
    std::string controlTopic = "host:request";  // "control_topic": time control and status
    std::string replyTopic = "host:response";   // "reply_topic": its replies
    std::string reportTopic = "host:tick";      // "report_topic": the tick reports
    // "max_publish_per_tick": what one module may publish in one tick; beyond it
    // messages are dropped and counted.
    uint32_t maxPublishPerTick = 10000;
};

// The "journal" member: the host keeps each request its modules apply and
// checkpoints of their states in a file, so that a host that died can resume
// where it stood (see "Nothing lost" in the README).
struct ManifestJournal {
    std::string path;            // "path": absolute (relative to the manifest's real folder)
    std::string sync = "batch";  // "sync": "off", "batch" or "always"
    // "checkpoint_every_ticks": with a clock, a checkpoint every N ticks (and at
    // a clean stop); 0: only at a clean stop.
    uint64_t checkpointEveryTicks = 600;
};

// The "nats" member: the link of this host's bus to a NATS server.
struct ManifestNats {
    std::vector<std::string> servers;       // server URLs, tried in order
    bool serversNamed = false;              // false: "servers" is absent, the default is used
    std::string prefix;                     // the subject prefix of this game
    std::vector<std::string> importTopics;  // "import"
    std::vector<std::string> exportTopics;  // "export"
    // Transport security and credentials, as NatsBridgeOptions has them. Files
    // are absolute paths. Secrets are never held in the manifest itself: a
    // password or token is named by a file ("password_file", "token_file") or
    // an environment variable ("password_env", "token_env"), read when the host
    // starts.
    bool requireTls = false;      // "require_tls"
    std::string tlsCaFile;        // "tls_ca_file"
    std::string tlsCertFile;      // "tls_cert_file", with "tls_key_file"
    std::string tlsKeyFile;       // "tls_key_file"
    std::string credentialsFile;  // "credentials_file"
    std::string nkeySeedFile;     // "nkey_seed_file"
    std::string user;             // "user", with a password
    std::string passwordFile;     // "password_file"
    std::string passwordEnv;      // "password_env"
    std::string tokenFile;        // "token_file"
    std::string tokenEnv;         // "token_env"
};

// The "logs" member: the bus's log settings (see LogSettings).
struct ManifestLogs {
    std::string console = "warn";    // a level name, or "off"
    std::string file = "off";        // a level name, or "off"
    std::string directory = "logs";  // absolute path
    uint64_t maxFileSize = 0;        // "max_file_size" in bytes; 0: no bound
};

struct Manifest {
    std::string path;                     // the file it was read from, absolute
    std::vector<ManifestModule> modules;  // in the file's order, which is the load order
    bool hasNats = false;                 // the file has a "nats" member
    ManifestNats nats;                    // meaningful only when hasNats
    ManifestLogs logs;                    // defaults when the file has no "logs"
    bool hasClock = false;                // the file has a "clock" member
    ManifestClock clock;                  // meaningful only when hasClock
    bool hasJournal = false;              // the file has a "journal" member (or --journal)
    ManifestJournal journal;              // meaningful only when hasJournal
    // From the top "limits": the largest request taken from NATS (its frame's
    // bytes), and how long a stop may take before the host gives up on the
    // modules still in a call.
    uint64_t maxRequestBytes = 64 * 1024;  // "max_request_bytes"
    uint64_t stopDeadlineMs = 5000;        // "stop_deadline_ms"
};

// The largest manifest file read.
constexpr uint64_t kMaxManifestBytes = 16 * 1024 * 1024;

// A manifest that cannot be used. member() is the JSON pointer of the member at
// fault ("/modules/1/plugin"), or empty for the file itself; what() is one line
// naming the file, the member and the reason.
class TAMBERLINE_API ManifestError : public std::runtime_error, public Error {
  public:
    // `member` is the JSON pointer at fault; `message` becomes what().
    ManifestError(const std::string& member, const std::string& message);
    // The JSON pointer of the member at fault, empty for the file itself.
    const std::string& member() const noexcept;

  private:
    std::string memberPointer;
};

// Reads and checks the manifest at `path`: a regular file of at most
// kMaxManifestBytes, JSON syntax, member kinds, plugin files that exist, unique
// module names, topics the bus accepts, no request topic that takes a module's
// replies (the two would answer each other without end). Throws ManifestError.
TAMBERLINE_API Manifest readManifest(const std::string& path);
// The same, where a plugin named without a folder ("economy.so") that is not
// beside the manifest is looked for in each of `pluginFolders` in turn (absolute
// paths), as tamberline_host looks in the installed modules folder.
TAMBERLINE_API Manifest readManifest(const std::string& path,
                                     const std::vector<std::string>& pluginFolders);

}  // namespace tamberline
