#include "tamberline/ModuleHost.h"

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

#include "HostCheckpoint.h"
#include "ModuleHostState.h"
#include "PluginCall.h"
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

using details::disposeOf;
using details::fingerprintOf;
using details::Newcomer;
using nlohmann::json;

// spdlog maps a name it does not know to off, so a wrong name would silence output without an
// error. Manifests from readManifest hold only names that passed its level check.
spdlog::level::level_enum levelOf(const std::string& name) {
    return spdlog::level::from_str(name);
}

// The one logger of the host's own lines, on standard error beside the bus's,
// following the log settings (the manifest's, once the host applied them).
std::shared_ptr<spdlog::logger> hostLogger() {
    return makeComponentLogger("ModuleHost");
}

}  // namespace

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
    if (journal) {
        service.journal = journal->hookFor(declared.name, hosted->stamp.get());
    }
    hosted->service =
        std::make_unique<ModuleService>(endpoint, std::move(module), std::move(service));
    modules.push_back(std::move(hosted));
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
        if (manifest.hasJournal) {
            state->journal =
                std::make_unique<details::HostJournal>(manifest, options, state->logger);
        }
        for (const ManifestModule& declared : manifest.modules) {
            state->start(declared);
        }
        std::vector<details::CheckpointedModule> checkpointed;
        for (const auto& hosted : state->modules) {
            checkpointed.push_back(
                {&hosted->declared.name, hosted->service.get(), hosted->stamp.get()});
        }
        std::optional<details::HostCheckpoint> restored;
        if (!options.checkpoint.is_null()) {  // before NATS brings the first request
            restored = details::restoreModules(options.checkpoint, checkpointed, manifest.hasClock);
        }
        if (state->journal) {
            // Before NATS: a resume applies the journal's requests before any new one.
            std::vector<details::JournaledModule> journaled;
            for (const auto& hosted : state->modules) {
                journaled.push_back(
                    {hosted->declared.name, hosted->service.get(), hosted->stamp.get(),
                     hosted->declared.replyTopic,
                     std::chrono::milliseconds(hosted->declared.limits.tickDeadlineMs)});
            }
            restored = state->journal->restore(std::move(journaled), std::move(restored));
            if (manifest.hasClock) {
                state->makeClock(manifest, options, std::move(restored));
            }
            state->journal->attach(state->clock.get());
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
            if (!state->clock) {
                state->makeClock(manifest, options, std::move(restored));
            }
            state->clock->start();
        }
        if (state->journal) {
            const auto refusals = IOFactory::create("intra", options.endpointPrefix + ".journal");
            state->journal->sendRefusals(*refusals);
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

void ModuleHost::State::makeClock(const Manifest& manifest, const ModuleHostOptions& options,
                                  std::optional<details::HostCheckpoint> start) {
    std::vector<details::ClockedModule> clocked;
    for (const auto& hosted : modules) {
        clocked.push_back({hosted->declared.name, hosted->service.get(), hosted->stamp.get(),
                           hosted->declared.tickEvery, hosted->events,
                           std::chrono::milliseconds(hosted->declared.limits.tickDeadlineMs)});
    }
    clockEndpoint = IOFactory::create("intra", options.endpointPrefix + ".clock");
    details::GameClock::Options settings{manifest.clock, options.pauseAtTick, clockEndpoint, logger,
                                         std::move(start)};
    if (journal) {
        settings = journal->clockOptions(std::move(settings));
    }
    clock = std::make_unique<details::GameClock>(std::move(settings), std::move(clocked));
}

JournalRefusedError::~JournalRefusedError() = default;

ModuleHost::~ModuleHost() {
    stop();
    state->modules.clear();
}

void ModuleHost::stop() {
    // The watch first, outside the lock: a reload it is running takes the lock.
    state->stopWatching();
    // The clock's wait for a tick in hand counts against the stop deadline too.
    const auto until = std::chrono::steady_clock::now() + state->stopDeadline;
    if (state->clock) {
        state->clock->stop();  // between two ticks; its figures stay readable
    }
    // A reload holds the lock for its calls' deadlines at most; a stop waits
    // for it no longer than for a module.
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
    bool allStopped = true;
    for (const auto& hosted : state->modules) {
        if (!hosted->service->stopWithin(remaining())) {
            allStopped = false;
            state->logger->warn("module '{}' is stuck in a call; stopping without it",
                                hosted->declared.name);
        }
        const json stats = hosted->service->getStats();
        std::lock_guard<std::mutex> counters(state->statsMutex);
        hosted->finalStats = stats;
    }
    if (state->journal && allStopped && !state->stopped) {
        state->journal->finalCheckpoint();  // a stuck module could not be held for it
    }
    state->stopped = true;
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
    if (state->clock) {
        stats["clock"] = state->clock->stats();
        for (const json& call : stats["clock"].value("stuck", json::array())) {
            stuck.push_back(call);
        }
    }
    if (!stuck.empty()) {
        stats["stuck"] = std::move(stuck);
    }
    if (state->journal) {
        stats["journal"] = state->journal->stats();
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
