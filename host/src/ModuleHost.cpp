#include "tamberline/ModuleHost.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include <spdlog/spdlog.h>

#include "GameClock.h"
#include "PluginCall.h"
#include "PluginWatch.h"
#include "tamberline/IOFactory.h"
#include "tamberline/IntraIOManager.h"
#include "tamberline/Logging.h"
#include "tamberline/ModulePlugin.h"
#include "tamberline/ModuleService.h"
#include "tamberline/ModuleStart.h"
#ifdef TAMBERLINE_HOST_WITH_NATS
#include "tamberline/ManifestNatsSettings.h"
#include "tamberline/NatsBridge.h"
#endif

namespace tamberline {

namespace {

using nlohmann::json;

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

Fingerprint fingerprintOf(const std::string& path) {
    struct stat info {};
    Fingerprint print;
    if (::stat(path.c_str(), &info) == 0) {
        print = {info.st_dev, info.st_ino, info.st_size,
                 static_cast<int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec};
    }
    return print;
}

spdlog::level::level_enum levelOf(const std::string& name) {
    return spdlog::level::from_str(name);
}

// The one logger of the host's own lines, on standard error beside the bus's,
// following the log settings (the manifest's, once the host applied them).
std::shared_ptr<spdlog::logger> hostLogger() {
    return makeComponentLogger("ModuleHost");
}

// Runs one stage of a reload, naming the stage in what it throws.
template <typename Stage>
auto stage(const char* name, Stage&& run) -> decltype(run()) {
    try {
        return run();
    } catch (const PluginError&) {
        throw;
    } catch (const details::CallTimedOut&) {
        throw;
    } catch (const std::exception& error) {
        throw std::runtime_error(std::string(name) + " threw: " + error.what());
    }
}

// A module being made, shared with the threads that call into it: a call past
// its deadline keeps it, and disposes of it once it returns.
// One that never took over (its reload given up on) is shut down when the last
// holder lets it go.
void disposeOf(std::unique_ptr<HostedModule>& module) {
    if (module) {
        try {
            module->shutdown();
        } catch (...) {
            // Never served; it goes either way.
        }
        module.reset();
    }
}

struct Newcomer {
    std::unique_ptr<HostedModule> module;
    Newcomer() = default;
    Newcomer(const Newcomer&) = delete;
    Newcomer& operator=(const Newcomer&) = delete;
    ~Newcomer() { disposeOf(module); }
};

void disposeOf(Newcomer& newcomer) {
    disposeOf(newcomer.module);
}

// The module that is to take over: made by `plugin` and initialized with
// `config`, before the module it replaces is held, so that the hold (and the
// ticks of a clocked game behind it) lasts only as long as the state's carrying.
// Each call runs within `deadline` on a thread of its own: past it the reload
// fails, the old module serving all along.
std::shared_ptr<Newcomer> successor(const std::shared_ptr<ModulePlugin>& plugin, const json& config,
                                    const std::string& name, std::chrono::milliseconds deadline) {
    auto next = std::make_shared<Newcomer>();
    const std::string of = " of module '" + name + "' (a reload)";
    details::callOrGiveUp(
        "create" + of, deadline, [next, plugin] { next->module = plugin->create(); },
        [next] { disposeOf(*next); });
    stage("initialize", [&] {
        details::callOrGiveUp(
            "initialize" + of, deadline, [next, config] { next->module->initialize(config); },
            [next] { next->module.reset(); });
        return 0;
    });
    return next;
}

// Carries `current`'s state into `next` when both carry one; on a failure `next`
// is shut down and the error thrown. The old module's saveState runs here, on
// its serving thread, which watches it against its deadline; the new one's
// restoreState within `deadline` on a thread of its own.
void carryState(HostedModule& current, const std::shared_ptr<Newcomer>& next,
                const std::string& name, std::chrono::milliseconds deadline) {
    const std::string of = " of module '" + name + "' (a reload)";
    const auto dispose = [next] { disposeOf(*next); };
    try {
        std::optional<json> carried;
        if (current.hasState()) {
            carried = stage("saveState", [&] { return current.saveState(); });
        }
        if (carried && next->module->hasState()) {
            stage("restoreState", [&] {
                details::callOrGiveUp(
                    "restoreState" + of, deadline,
                    [next, carried] { next->module->restoreState(*carried); }, dispose);
                return 0;
            });
        }
    } catch (const details::CallTimedOut&) {
        throw;  // the call's thread disposes of it
    } catch (...) {
        // Leaving anyway: the carrying's error is the one to report.
        details::callWithin("shutdown" + of, deadline, dispose);
        throw;
    }
}

}  // namespace

struct ModuleHost::State {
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

    void start(const ManifestModule& declared);
    bool reload(Hosted& hosted);
    void startWatching();
    // Reloads `hosted` when its file differs from the last attempt: nullopt when
    // it did not, else whether the reload succeeded. A missing file is not
    // tried: the loaded version keeps serving, and with `sayIfGone` one line per
    // disappearance says so.
    std::optional<bool> reloadIfChanged(Hosted& hosted, bool sayIfGone);
    void stopWatching();
};

#ifdef TAMBERLINE_HOST_WITH_NATS
void ModuleHost::State::join(const Manifest& manifest) {
    const auto optionsFor = [&](const std::string& id, std::vector<std::string> imports,
                                std::vector<std::string> exports) {
        NatsBridgeOptions nats;
        natsSettingsOf(manifest.nats).applyTo(nats);
        nats.importPatterns = std::move(imports);
        nats.exportPatterns = std::move(exports);
        nats.instanceId = id;
        nats.maxImportedBytes = static_cast<size_t>(manifest.maxRequestBytes);
        // As world_server: a flooding client's excess is dropped at the bridge,
        // at its own cost, and another client waits one turn of it at most.
        nats.maxImportQueuedPerOrigin = 256;
        nats.maxImportQueued = 8192;
        return nats;
    };
    // The requests of the modules of many instances come in on their group's
    // bridge only (on two bridges a request would be taken twice); every reply
    // leaves through the first bridge.
    std::map<std::string, std::vector<std::string>> groups;
    std::vector<std::string> imports = manifest.nats.importTopics;
    for (const ManifestModule& module : manifest.modules) {
        const auto found = std::find(imports.begin(), imports.end(), module.requestTopic);
        if (module.many && found != imports.end()) {
            imports.erase(found);
            groups[module.queueGroup].push_back(module.requestTopic);
        }
    }
    // Roles first, on a bridge that takes nothing yet: a module of one instance
    // must not answer a single request when another host already serves it.
    auto roles = std::make_unique<NatsBridge>(optionsFor("tamberline-host-roles", {}, {}));
    for (const ManifestModule& module : manifest.modules) {
        if (!module.many && !roles->claimRole(module.role, std::chrono::milliseconds(500))) {
            throw std::runtime_error(
                "another host already serves module '" + module.name + "' (role '" + module.role +
                "') on prefix '" + manifest.nats.prefix +
                "': a second one would diverge from it (declare \"instances\": \"many\" for "
                "a module whose answers depend on no state of its own)");
        }
    }
    std::lock_guard<std::mutex> lock(statsMutex);
    bridges.emplace_back("roles", std::move(roles));
    bridges.emplace_back("replies", std::make_unique<NatsBridge>(optionsFor(
                                        "tamberline-host-bridge", {}, manifest.nats.exportTopics)));
    bridges.emplace_back("requests", std::make_unique<NatsBridge>(optionsFor(
                                         "tamberline-host-requests", std::move(imports), {})));
    for (auto& [name, topics] : groups) {
        NatsBridgeOptions nats = optionsFor("tamberline-host-bridge-" + name, topics, {});
        nats.queueGroup = name;
        bridges.emplace_back(name, std::make_unique<NatsBridge>(nats));
    }
}

// `into` plus `more`, member by member: counters add up, a flag holds when it
// holds in both.
void addCounters(json& into, const json& more) {
    for (const auto& item : more.items()) {
        json& mine = into[item.key()];
        if (item.value().is_object()) {
            addCounters(mine, item.value());
        } else if (item.value().is_number_unsigned() && mine.is_number_unsigned()) {
            mine = mine.get<uint64_t>() + item.value().get<uint64_t>();
        } else if (item.value().is_boolean() && mine.is_boolean()) {
            mine = mine.get<bool>() && item.value().get<bool>();
        } else if (mine.is_null()) {
            mine = item.value();
        }
    }
}

// Every bridge's counters added up, as one bridge's read, and each queue
// group's own under "groups".
json ModuleHost::State::bridgeStats() const {
    std::vector<std::pair<std::string, json>> each = finalBridgeStats;
    for (const auto& [name, bridge] : bridges) {
        each.emplace_back(name, bridge->getStats());
    }
    json stats;
    for (size_t i = 0; i < each.size(); ++i) {
        const auto& [name, counters] = each[i];
        if (name == "roles") {
            continue;
        }
        if (stats.is_null()) {
            stats = counters;
        } else {
            addCounters(stats, counters);
        }
        if (name != "replies" && name != "requests") {
            stats["groups"][name] = counters;
        }
    }
    return stats;
}
#endif

// startModule within the module's call deadline for each of its create and
// initialize; past it the start fails, naming the phase, and the call's thread
// keeps the module.
static std::unique_ptr<HostedModule> startWithin(const ManifestModule& declared) {
    const std::chrono::milliseconds deadline(declared.limits.callDeadlineMs * 2);
    auto started = std::make_shared<Newcomer>();
    auto phase = std::make_shared<std::atomic<const char*>>("load");
    const bool inTime = details::callWithin(
        "start of module '" + declared.name + "'", deadline,
        [started, phase, declared] {
            started->module =
                startModule(declared, [phase](const char* entered) { phase->store(entered); });
        },
        [started] { disposeOf(*started); });
    if (!inTime) {
        throw ModuleStartError(declared.name, declared.plugin, phase->load(),
                               "did not return within " + std::to_string(deadline.count()) + " ms");
    }
    return std::move(started->module);
}

void ModuleHost::State::start(const ManifestModule& declared) {
    auto hosted = std::make_unique<Hosted>();
    hosted->declared = declared;
    hosted->attempted = fingerprintOf(declared.plugin);
    std::unique_ptr<HostedModule> module = startWithin(declared);
    std::shared_ptr<IIO> endpoint = IOFactory::create("intra", endpointPrefix + declared.name);
    hosted->endpoint = endpoint;
    const ManifestLimits& limits = declared.limits;
    ModuleService::Options service{declared.requestTopic, declared.replyTopic,
                                   declared.replySource};
    service.name = declared.name;
    service.maxRequestIdBytes = static_cast<size_t>(limits.maxRequestIdBytes);
    service.maxRequestAge = std::chrono::milliseconds(limits.maxRequestAgeMs);
    service.maxQueuedPerAsker = static_cast<size_t>(limits.maxQueuedPerClient);
    service.maxQueuedRequests = static_cast<size_t>(limits.maxQueuedRequests);
    service.maxReplyBytes = static_cast<size_t>(limits.maxReplyBytes);
    service.processDeadline = std::chrono::milliseconds(limits.processDeadlineMs);
    service.callDeadline = std::chrono::milliseconds(limits.callDeadlineMs);
    if (clocked) {
        hosted->stamp = std::make_unique<details::TickStamp>();
        hosted->events = IOFactory::create("intra", endpointPrefix + declared.name + ".events");
        service.stampReply = [stamp = hosted->stamp.get()](json& reply) {
            stamp->stampReply(reply);
        };
    }
    hosted->service =
        std::make_unique<ModuleService>(endpoint, std::move(module), std::move(service));
    modules.push_back(std::move(hosted));
}

bool ModuleHost::State::reload(Hosted& hosted) {
    std::lock_guard<std::timed_mutex> lock(reloadMutex);
    hosted.attempted = fingerprintOf(hosted.declared.plugin);
    try {
        const std::shared_ptr<ModulePlugin> plugin = ModulePlugin::load(hosted.declared.plugin);
        const std::string& name = hosted.declared.name;
        const std::chrono::milliseconds deadline(hosted.declared.limits.callDeadlineMs);
        std::shared_ptr<Newcomer> next = successor(plugin, hosted.declared.config, name, deadline);
        // By value: a replacement given up on may still run on the serving thread.
        Hosted* const target = &hosted;
        hosted.service->replaceModule([next, target, deadline](HostedModule& current) {
            carryState(current, next, target->declared.name, deadline);
            if (target->stamp) {
                ++target->stamp->generation;  // held as the clock holds it
            }
            return std::move(next->module);
        });
    } catch (const std::exception& error) {
        {
            std::lock_guard<std::mutex> counters(statsMutex);
            ++hosted.failures;
            hosted.lastError = error.what();
        }
        logger->warn("reload of module '{}' failed, the old version keeps serving: {}",
                     hosted.declared.name, error.what());
        return false;
    }
    {
        std::lock_guard<std::mutex> counters(statsMutex);
        ++hosted.reloads;
    }
    logger->info("module '{}' reloaded from {}", hosted.declared.name, hosted.declared.plugin);
    return true;
}

void ModuleHost::State::startWatching() {
    std::vector<std::string> paths;
    for (const auto& hosted : modules) {
        paths.push_back(hosted->declared.plugin);
    }
    watch = std::make_unique<host_detail::PluginWatch>(
        std::move(paths), [this](host_detail::PluginWatch::Reason reason) {
            for (const auto& hosted : modules) {
                reloadIfChanged(*hosted, reason == host_detail::PluginWatch::Reason::Settle);
            }
        });
}

std::optional<bool> ModuleHost::State::reloadIfChanged(Hosted& hosted, bool sayIfGone) {
    {
        std::lock_guard<std::timed_mutex> lock(reloadMutex);
        const Fingerprint now = fingerprintOf(hosted.declared.plugin);
        if (now.missing()) {
            if (sayIfGone && !hosted.goneSaid) {
                hosted.goneSaid = true;
                logger->warn(
                    "plugin file {} of module '{}' is gone; the loaded version keeps "
                    "serving",
                    hosted.declared.plugin, hosted.declared.name);
            }
            return std::nullopt;
        }
        hosted.goneSaid = false;
        if (now == hosted.attempted) {
            return std::nullopt;
        }
    }
    return reload(hosted);
}

void ModuleHost::State::stopWatching() {
    std::lock_guard<std::mutex> lock(watchMutex);
    if (watch) {
        watch->stop();
    }
}

ModuleHost::ModuleHost(const Manifest& manifest, ModuleHostOptions options)
    : state(std::make_unique<State>()) {
    if (options.applyLogSettings) {
        LogSettings logs;
        logs.consoleLevel = levelOf(manifest.logs.console);
        logs.fileLevel = levelOf(manifest.logs.file);
        logs.logDirectory = manifest.logs.directory;
        logs.maxFileSize = static_cast<size_t>(manifest.logs.maxFileSize);
        setLogSettings(logs);
        IntraIOManager::getInstance().setLogLevel(logs.consoleLevel);
    }
    state->logger = hostLogger();
    state->stopDeadline = std::chrono::milliseconds(manifest.stopDeadlineMs);
    state->endpointPrefix = options.endpointPrefix;
    state->clocked = manifest.hasClock;
    try {
        for (const ManifestModule& declared : manifest.modules) {
            state->start(declared);
        }
        if (manifest.hasNats) {
#ifdef TAMBERLINE_HOST_WITH_NATS
            state->join(manifest);
#else
            throw std::runtime_error("this build of the host has no NATS support");
#endif
        }
        if (options.watchPlugins) {
            state->startWatching();
        }
        // Last: the first tick's messages and report find the bridge in place.
        if (manifest.hasClock) {
            std::vector<details::ClockedModule> clocked;
            for (const auto& hosted : state->modules) {
                clocked.push_back({hosted->declared.name, hosted->service.get(),
                                   hosted->stamp.get(), hosted->declared.tickEvery,
                                   hosted->events});
            }
            state->clockEndpoint = IOFactory::create("intra", options.endpointPrefix + ".clock");
            state->clock = std::make_unique<details::GameClock>(
                details::GameClock::Options{manifest.clock, options.pauseAtTick,
                                            state->clockEndpoint, state->logger},
                std::move(clocked));
        }

        state->logger->info("serving {} module(s){}", state->modules.size(),
                            options.watchPlugins ? ", watching their plugin files" : "");
    } catch (...) {
        state->stopWatching();
        state->clock.reset();
#ifdef TAMBERLINE_HOST_WITH_NATS
        state->bridges.clear();
#endif
        state->modules.clear();
        throw;
    }
}

ModuleHost::~ModuleHost() {
    stop();
    state->modules.clear();
}

void ModuleHost::stop() {
    // The watch first, outside the lock: a reload it is running takes the lock.
    state->stopWatching();
    if (state->clock) {
        state->clock->stop();  // between two ticks; its figures stay readable
    }
    // A reload holds the lock for its calls' deadlines at most; a stop waits
    // for it no longer than for a module.
    const auto until = std::chrono::steady_clock::now() + state->stopDeadline;
    // Polled with try_lock rather than a timed lock: ThreadSanitizer does not see
    // pthread_mutex_timedlock take the mutex, and then calls its unlock wrong.
    std::unique_lock<std::timed_mutex> lock(state->reloadMutex, std::defer_lock);
    while (!lock.try_lock() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!lock.owns_lock()) {
        state->logger->warn("a reload still runs; stopping without waiting for it");
    }
    const auto remaining = [&] {
        return std::max(std::chrono::milliseconds(1),
                        std::chrono::duration_cast<std::chrono::milliseconds>(
                            until - std::chrono::steady_clock::now()));
    };
#ifdef TAMBERLINE_HOST_WITH_NATS
    // Requests stop coming first, so that each service's counts, frozen once
    // it stops, account for every request its bridge took.
    const auto leave = [&](size_t first) {
        std::vector<std::unique_ptr<NatsBridge>> leaving;
        std::lock_guard<std::mutex> counters(state->statsMutex);
        while (state->bridges.size() > first) {
            state->finalBridgeStats.emplace_back(state->bridges.back().first,
                                                 state->bridges.back().second->getStats());
            leaving.push_back(std::move(state->bridges.back().second));
            state->bridges.pop_back();
        }
        return leaving;
    };
    leave(2);
#endif
    for (const auto& hosted : state->modules) {
        if (!hosted->service->stopWithin(remaining())) {
            state->logger->warn("module '{}' is stuck in a call; stopping without it",
                                hosted->declared.name);
        }
        const json stats = hosted->service->getStats();
        std::lock_guard<std::mutex> counters(state->statsMutex);
        hosted->finalStats = stats;
    }
#ifdef TAMBERLINE_HOST_WITH_NATS
    if (!state->bridges.empty()) {
        // The last replies are on their way out: give them to the server first.
        state->bridges[1].second->flush(std::chrono::seconds(2));
    }
    leave(0);
#endif
}

void ModuleHost::checkSecrets(const Manifest& manifest) {
    if (!manifest.hasNats) {
        return;
    }
#ifdef TAMBERLINE_HOST_WITH_NATS
    NatsBridgeOptions nats;
    natsSettingsOf(manifest.nats).applyTo(nats);
#else
    throw std::runtime_error("this build of the host has no NATS support");
#endif
}

bool ModuleHost::reload(const std::string& name) {
    for (const auto& hosted : state->modules) {
        if (hosted->declared.name == name) {
            return state->reload(*hosted);
        }
    }
    throw std::invalid_argument("no module named '" + name + "' in this host");
}

size_t ModuleHost::reloadChanged() {
    size_t reloaded = 0;
    for (const auto& hosted : state->modules) {
        if (state->reloadIfChanged(*hosted, true).value_or(false)) {
            ++reloaded;
        }
    }
    return reloaded;
}

std::vector<std::string> ModuleHost::callsPastDeadline() {
    return details::callsStillRunning();
}

json ModuleHost::getStats() const {
    json modules = json::object();
    for (const auto& hosted : state->modules) {
        json stats;
        {
            std::lock_guard<std::mutex> lock(state->statsMutex);
            stats = hosted->finalStats;
        }
        if (stats.is_null()) {
            stats = hosted->service->getStats();
        }
        std::lock_guard<std::mutex> lock(state->statsMutex);
        stats["reloads"] = hosted->reloads;
        stats["reload_failures"] = hosted->failures;
        stats["last_reload_error"] = hosted->lastError;
        modules[hosted->declared.name] = std::move(stats);
    }
    json stats{{"modules", std::move(modules)}};
    json stuck = json::array();
    for (const auto& item : stats["modules"].items()) {
        if (item.value().value("stuck", false)) {
            stuck.push_back("module '" + item.key() + "' in a call");
        }
    }
    for (const std::string& call : details::callsStillRunning()) {
        stuck.push_back(call);
    }
    if (!stuck.empty()) {
        stats["stuck"] = std::move(stuck);
    }
    if (state->clock) {
        stats["clock"] = state->clock->stats();
    }
#ifdef TAMBERLINE_HOST_WITH_NATS
    std::lock_guard<std::mutex> lock(state->statsMutex);
    json bridges = state->bridgeStats();
    if (!bridges.is_null()) {
        stats["nats"] = std::move(bridges);
    }
#endif
    return stats;
}

}  // namespace tamberline
