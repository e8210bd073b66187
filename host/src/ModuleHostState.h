// What a ModuleHost holds: its modules, their services and reload counters,
// the clock, the plugin watch and, with NATS, the bridges; and the pieces the
// host's files share for starting and reloading a module.
// Internal to the host library.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include "GameClock.h"
#include "HostJournal.h"
#include "PluginWatch.h"
#include "tamberline/IIO.h"
#include "tamberline/Manifest.h"
#include "tamberline/ModuleHost.h"
#include "tamberline/ModuleService.h"
#ifdef TAMBERLINE_HOST_WITH_NATS
#include "tamberline/NatsBridge.h"
#endif

namespace tamberline {
namespace details {

// What identifies one version of a plugin file on disk.
struct Fingerprint {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = -1;
    int64_t modifiedNs = -1;

    bool operator==(const Fingerprint& other) const {
        return device == other.device && inode == other.inode && size == other.size &&
               modifiedNs == other.modifiedNs;
    }
    bool operator!=(const Fingerprint& other) const { return !(*this == other); }
    bool missing() const { return size < 0; }
};

Fingerprint fingerprintOf(const std::string& path);

// A module being made, shared with the threads that call into it: a call past
// its deadline keeps it, and disposes of it once it returns.
// One that never took over (its reload given up on) is shut down when the last
// holder lets it go.
void disposeOf(std::unique_ptr<HostedModule>& module);

struct Newcomer {
    std::unique_ptr<HostedModule> module;
    Newcomer() = default;
    Newcomer(const Newcomer&) = delete;
    Newcomer& operator=(const Newcomer&) = delete;
    ~Newcomer() { disposeOf(module); }
};

void disposeOf(Newcomer& newcomer);

}  // namespace details

struct ModuleHost::State {
    using json = nlohmann::json;
    using Fingerprint = details::Fingerprint;

    struct Hosted {
        ManifestModule declared;
        std::shared_ptr<IIO> endpoint;
        std::unique_ptr<ModuleService> service;
        std::unique_ptr<details::TickStamp> stamp;  // with a clock only
        std::shared_ptr<IIO> events;                // with a clock only
        Fingerprint attempted;  // the file as its last load or reload found it (reloadMutex)
        bool goneSaid = false;  // its file is missing and a line said so (reloadMutex)
        // Counters, under statsMutex so that reading them never waits for a reload.
        uint64_t reloads = 0;
        uint64_t failures = 0;
        json lastError;   // null until a reload fails
        json finalStats;  // the service's counters once stopped (statsMutex)
    };

    std::shared_ptr<spdlog::logger> logger;
    std::string endpointPrefix;
    std::vector<std::unique_ptr<Hosted>> modules;  // fixed after construction
    bool clocked = false;
    std::unique_ptr<details::GameClock> clock;  // stopped first, destroyed before the modules
    std::shared_ptr<IIO> clockEndpoint;
    std::timed_mutex reloadMutex;  // one reload at a time
    std::chrono::milliseconds stopDeadline{0};
    mutable std::mutex statsMutex;  // the counters of every module
#ifdef TAMBERLINE_HOST_WITH_NATS
    // Gone after stop, their last counters kept; the pointers under statsMutex.
    // The first claims the roles of the modules of one instance before any
    // request is taken; the second sends every reply; the third takes the
    // requests of the modules of one instance, and each queue group of
    // modules of many instances has a bridge of its own after it (a queue
    // subscription is a bridge's). Requests and replies apart, a stop can end
    // the requests first and still send the last replies.
    std::vector<std::pair<std::string, std::unique_ptr<NatsBridge>>> bridges;
    std::vector<std::pair<std::string, json>> finalBridgeStats;

    void join(const Manifest& manifest);
    json bridgeStats() const;
#endif

    std::unique_ptr<host_detail::PluginWatch> watch;
    std::mutex watchMutex;  // one stopWatching at a time

    // With a "journal": made first, its hooks in every service (never null then).
    std::unique_ptr<details::HostJournal> journal;
    bool stopped = false;  // a stop ran (its final checkpoint too)

    void start(const ManifestModule& declared);
    // The clock of a manifest with a "clock"; with a journal its start waits
    // for GameClock::start.
    void makeClock(const Manifest& manifest, const ModuleHostOptions& options,
                   std::optional<details::HostCheckpoint> start);
    bool reload(Hosted& hosted);
    void startWatching();
    // Reloads `hosted` when its file differs from the last attempt: nullopt when
    // it did not, else whether the reload succeeded. A missing file is not
    // tried: the loaded version keeps serving, and with `sayIfGone` one line per
    // disappearance says so.
    std::optional<bool> reloadIfChanged(Hosted& hosted, bool sayIfGone);
    void stopWatching();
};

}  // namespace tamberline
