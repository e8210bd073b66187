// tamberline_host runs the game a manifest describes: it loads each module's
// plugin, serves it on the bus (and over NATS when asked), reloads a plugin when
// its file is rebuilt or on SIGHUP, and on SIGINT or SIGTERM prints one line,
// "tamberline_host stopped <stats>", and exits 0. --check validates the manifest
// and starts each module as start-up would, each in a child process, refusing
// what start-up refuses with the same line and status, then stops them; it
// connects nowhere. A manifest or plugin that cannot be used exits 2 and starts
// nothing. --supervise runs the game in a child process and restarts it from
// its journal when it dies by a signal (Supervisor.h).
// Each NATS setting comes from the command line, else the manifest, else the
// NATS tools' environment variables (NatsEnvironment.h); the variables never
// turn NATS on by themselves (see kNatsUrlIgnored).
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>

#include "ModuleCheck.h"
#include "NatsOptions.h"
#include "PluginFolders.h"
#include "ProgramOutput.h"
#include "Supervisor.h"
#include "tamberline/CrashReport.h"
#include "tamberline/Manifest.h"
#include "tamberline/ManifestNatsSettings.h"
#include "tamberline/ModuleHost.h"
#include "tamberline/ModulePlugin.h"

namespace {

using tamberline::NatsEnvironment;

constexpr int kBadInput = 2;

constexpr const char* kNatsHelp =
    "NATS: the host joins NATS when the manifest has a \"nats\" member or a NATS option\n"
    "is given. Each setting is then taken from the command line, else from the manifest,\n"
    "else from the variable the NATS tools read (NATS_URL, NATS_CA, NATS_CERT, NATS_KEY,\n"
    "NATS_USER, NATS_PASSWORD, NATS_TOKEN, NATS_CREDS, NATS_NKEY). The variables'\n"
    "credentials are used only when neither names credentials of another kind. NATS_URL\n"
    "alone does not make a host join NATS: without a \"nats\" member or an option the\n"
    "host serves its own bus only, and says so on standard error.";

// A shell's NATS_URL is often set for the NATS tools; a game whose manifest keeps
// it on one machine must not start taking requests from that server unasked.
constexpr const char* kNatsUrlIgnored =
    "tamberline_host: NATS_URL is set, but neither the manifest (\"nats\") nor the "
    "command line asks for NATS: serving this process's bus only";

struct CommandLine {
    std::string manifest;
    bool check = false;
    uint64_t pauseAtTick = 0;
    std::string clockMode;
    std::string journal;  // --journal: overrides the manifest's journal path
    bool resume = false;
    bool supervise = false;
    // As every program takes them; each given one overrides the manifest's.
    tamberline::programs::NatsOptions nats;

    bool natsGiven() const { return nats.layer().namesAnything(); }
};

// The command line's NATS options override the manifest's; either one asks for NATS.
void applyOverrides(const CommandLine& line, tamberline::Manifest& manifest) {
    if (!line.natsGiven()) {
        return;
    }
    if (!manifest.hasNats) {
        manifest.hasNats = true;
        manifest.nats.servers = {tamberline::kDefaultNatsUrl};
        manifest.nats.prefix = "tamberline";
        for (const tamberline::ManifestModule& module : manifest.modules) {
            manifest.nats.importTopics.push_back(module.requestTopic);
            manifest.nats.exportTopics.push_back(module.replyTopic);
        }
        if (manifest.hasClock) {
            manifest.nats.importTopics.push_back(manifest.clock.controlTopic);
            manifest.nats.exportTopics.push_back(manifest.clock.replyTopic);
            manifest.nats.exportTopics.push_back(manifest.clock.reportTopic);
        }
    }
}

// The settings in their one order: the command line over the manifest over the
// NATS tools' variables, which fill only what both left blank.
void resolveNats(const CommandLine& line, const NatsEnvironment& environment,
                 tamberline::ManifestNats& nats) {
    tamberline::NatsSettings settings = tamberline::natsSettingsOf(nats, false);
    settings.overrideWith(line.nats.layer());
    settings.fillFromEnvironment(environment);
    tamberline::storeNatsSettings(settings, nats);
}

// Signals are taken by sigwait on the main thread, so every thread the host
// starts inherits them blocked.
sigset_t blockHostSignals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    sigaddset(&signals, SIGUSR1);  // the start-up thread is done
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    return signals;
}

// The next signal of `signals` (SIGUSR1: the start-up thread is done).
int nextSignal(const sigset_t& signals) {
    int signal = 0;
    while (sigwait(&signals, &signal) != 0) {
    }
    return signal;
}

void serveUntilStopped(tamberline::ModuleHost& host, const sigset_t& signals) {
    for (;;) {
        const int signal = nextSignal(signals);
        if (signal == SIGHUP) {
            host.reloadChanged();
        } else if (signal == SIGINT || signal == SIGTERM) {
            return;
        }
    }
}

// The start-up, on a thread of its own: a module's initialize may take long or
// never return, and a stop signal is taken meanwhile all the same.
struct StartUp {
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    std::unique_ptr<tamberline::ModuleHost> host;
    std::exception_ptr error;

    bool waitFor(std::chrono::milliseconds bound) {
        std::unique_lock<std::mutex> lock(mutex);
        return finished.wait_for(lock, bound, [&] { return done; });
    }
};

// Past the stop deadline, or with a call into a plugin that never returned,
// the host ends at once: that call's thread still runs the plugin's code.
[[noreturn]] void endStuck(tamberline::programs::ResultOutput& out, nlohmann::json stats,
                           const std::string& also) {
    nlohmann::json& stuck = stats["stuck"];
    if (!stuck.is_array()) {
        stuck = nlohmann::json::array();
    }
    if (!also.empty()) {
        stuck.push_back(also);
    }
    for (const std::string& call : tamberline::ModuleHost::callsPastDeadline()) {
        if (std::find(stuck.begin(), stuck.end(), call) == stuck.end()) {
            stuck.push_back(call);
        }
    }
    out.line("tamberline_host stopped " + stats.dump());
    std::fflush(nullptr);
    std::_Exit(1);
}

// A supervisor without a journal would restart the game from its configuration:
// the world it built up would be gone with every crash, silently.
int superviseIfJournaled(const tamberline::Manifest& manifest, int argc, char** argv,
                         const tamberline::programs::ResultOutput& out) {
    if (!manifest.hasJournal) {
        std::fprintf(stderr,
                     "tamberline_host: --supervise needs a journal (the manifest's \"journal\" "
                     "member or --journal): a game restarted without one would lose its world\n");
        return kBadInput;
    }
    std::vector<std::string> arguments;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument != "--supervise" && argument.rfind("--supervise=", 0) != 0) {
            arguments.push_back(argument);
        }
    }
    return tamberline::programs::superviseGame(argv[0], arguments, out.descriptor());
}

}  // namespace

int main(int argc, char** argv) {
    tamberline::installCrashReport("tamberline_host");
    const tamberline::programs::DiedIn diedIn = tamberline::programs::takeSupervisorHandover();
    tamberline::programs::ResultOutput out;  // before anything creates a logger
    CommandLine line;
    CLI::App app{"Serves the game modules a manifest names, and reloads them when rebuilt"};
    app.add_option("MANIFEST", line.manifest, "the game's manifest (JSON)")->required();
    line.nats.addTo(app,
                    "NATS server URL(s), comma-separated (else the manifest's, else env NATS_URL)",
                    "subject prefix (overrides the manifest)");
    CLI::Option* check =
        app.add_flag("--check", line.check,
                     "validate the manifest and start each module in a child process as start-up "
                     "would, then exit, connecting nowhere");
    app.add_flag("--supervise", line.supervise,
                 "run the game in a child process and start it again from its journal "
                 "(--resume) when it dies by a signal; needs a journal")
        ->excludes(check);
    app.add_option("--ticks", line.pauseAtTick,
                   "with a clock: pause once this tick is done (a resume goes on)");
    app.add_option("--mode", line.clockMode, "with a clock: start in this mode instead")
        ->check(CLI::IsMember({"realtime", "fast", "paused"}));
    app.add_option("--journal", line.journal,
                   "keep a journal of the requests and checkpoints in FILE (the manifest's "
                   "\"journal\" member, path overridden)");
    app.add_flag("--resume", line.resume,
                 "with a journal: go on from it where the last host stood (a new game when "
                 "there is no journal yet)");
    app.footer(kNatsHelp);
    CLI11_PARSE(app, argc, argv);

    tamberline::Manifest manifest;
    try {
        manifest = tamberline::readManifest(line.manifest, tamberline::programs::pluginFolders());
    } catch (const tamberline::ManifestError& error) {
        std::fprintf(stderr, "tamberline_host: %s\n", error.what());
        return kBadInput;
    }
    if (!line.clockMode.empty()) {
        if (!manifest.hasClock) {
            std::fprintf(stderr, "tamberline_host: --mode needs a manifest with a \"clock\"\n");
            return kBadInput;
        }
        manifest.clock.mode = line.clockMode;
    }
    applyOverrides(line, manifest);
    if (!line.journal.empty()) {
        manifest.hasJournal = true;
        manifest.journal.path = std::filesystem::absolute(line.journal).lexically_normal().string();
    }
    if (line.supervise) {  // the child says what it finds of the journal
        return superviseIfJournaled(manifest, argc, argv, out);
    }
    if (line.resume && !manifest.hasJournal) {
        std::fprintf(stderr,
                     "tamberline_host: --resume needs a journal (the manifest's \"journal\" "
                     "member or --journal)\n");
        return kBadInput;
    }
    std::error_code noFile;
    if (line.resume && !std::filesystem::exists(manifest.journal.path, noFile)) {
        // A supervisor may always start with --resume: the first start is a new game.
        std::fprintf(stderr, "tamberline_host: no journal at %s yet: a new game starts\n",
                     manifest.journal.path.c_str());
        line.resume = false;
    }
    const NatsEnvironment environment;
    if (manifest.hasNats) {
        resolveNats(line, environment, manifest.nats);
    }
    const bool urlIgnored = !manifest.hasNats && !environment.url.empty();
    if (line.check) {
        // In start-up's order: every module, then what the bridge would read.
        for (const tamberline::ManifestModule& module : manifest.modules) {
            const std::string refusal = tamberline::programs::checkModuleInChild(module);
            if (!refusal.empty()) {
                std::fprintf(stderr, "tamberline_host: %s\n", refusal.c_str());
                return kBadInput;
            }
        }
        try {
            tamberline::ModuleHost::checkSecrets(manifest);
        } catch (const std::exception& error) {
            std::fprintf(stderr, "tamberline_host: cannot start: %s\n", error.what());
            return 1;
        }
        const size_t count = manifest.modules.size();
        std::fprintf(stderr, "tamberline_host: manifest %s is valid (%zu module%s)\n",
                     manifest.path.c_str(), count, count == 1 ? "" : "s");
        if (urlIgnored) {
            std::fprintf(stderr, "%s\n", kNatsUrlIgnored);
        }
        return 0;
    }

    const sigset_t signals = blockHostSignals();
    const std::chrono::milliseconds stopDeadline(manifest.stopDeadlineMs);
    auto startUp = std::make_shared<StartUp>();
    tamberline::ModuleHostOptions options;
    options.pauseAtTick = line.pauseAtTick;
    options.resume = line.resume;
    options.diedInModule = diedIn.module;
    options.diedOnTopic = diedIn.topic;
    const pthread_t mainThread = pthread_self();
    std::thread([startUp, manifest, options, mainThread] {
        std::unique_ptr<tamberline::ModuleHost> started;
        std::exception_ptr error;
        try {
            started = std::make_unique<tamberline::ModuleHost>(manifest, options);
        } catch (...) {
            error = std::current_exception();
        }
        std::lock_guard<std::mutex> lock(startUp->mutex);
        startUp->host = std::move(started);
        startUp->error = error;
        startUp->done = true;
        startUp->finished.notify_all();
        pthread_kill(mainThread, SIGUSR1);
    }).detach();
    bool stopAsked = false;
    while (!startUp->waitFor(std::chrono::milliseconds(0))) {
        const int signal = nextSignal(signals);
        if (signal == SIGINT || signal == SIGTERM) {
            stopAsked = true;
            if (!startUp->waitFor(stopDeadline)) {
                endStuck(out, {{"modules", nlohmann::json::object()}}, "start-up");
            }
        }
    }
    std::unique_ptr<tamberline::ModuleHost> host = std::move(startUp->host);
    try {
        if (startUp->error) {
            std::rethrow_exception(startUp->error);
        }
    } catch (const tamberline::PluginError& error) {
        std::fprintf(stderr, "tamberline_host: %s\n", error.what());
        if (!tamberline::ModuleHost::callsPastDeadline().empty()) {
            std::_Exit(kBadInput);  // a module's start still runs its code
        }
        return kBadInput;
    } catch (const tamberline::JournalRefusedError& error) {
        std::fprintf(stderr, "tamberline_host: journal refused, nothing written: %s%s\n",
                     error.what(), line.resume ? "" : " (--resume goes on from a journal)");
        return kBadInput;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "tamberline_host: cannot start: %s\n", error.what());
        return 1;
    }
    if (line.resume) {
        const nlohmann::json resumed =
            host->getStats()["journal"].value("resumed", nlohmann::json());
        std::fprintf(
            stderr,
            "tamberline_host: resumed from %s at tick %llu (checkpoint of tick %llu, "
            "%llu requests applied again, %llu in flight refused)\n",
            manifest.journal.path.c_str(),
            static_cast<unsigned long long>(resumed.value("tick", uint64_t{0})),
            static_cast<unsigned long long>(resumed.value("checkpoint_tick", uint64_t{0})),
            static_cast<unsigned long long>(resumed.value("applied_again", uint64_t{0})),
            static_cast<unsigned long long>(resumed.value("refused_in_flight", uint64_t{0})));
    }
    if (urlIgnored) {
        std::fprintf(stderr, "%s\n", kNatsUrlIgnored);
    }
    if (!stopAsked) {
        serveUntilStopped(*host, signals);
    }
    // The stop itself waits for each module up to the stop deadline, and for
    // the last replies to leave; past both the host gives up on it.
    auto stopped = std::make_shared<StartUp>();
    std::thread([stopped, target = host.get()] {
        target->stop();
        std::lock_guard<std::mutex> lock(stopped->mutex);
        stopped->done = true;
        stopped->finished.notify_all();
    }).detach();
    if (!stopped->waitFor(stopDeadline + std::chrono::seconds(3))) {
        endStuck(out, host->getStats(), "stop");
    }
    const nlohmann::json stats = host->getStats();
    if (stats.contains("stuck") || !tamberline::ModuleHost::callsPastDeadline().empty()) {
        endStuck(out, stats, "");
    }
    out.line("tamberline_host stopped " + stats.dump());
    host.reset();
    if (tamberline::ModulePlugin::keptLoaded() > 0) {
        // A plugin's thread still runs: the static destructors must not run under it.
        std::fflush(nullptr);
        std::_Exit(0);
    }
    return 0;
}
