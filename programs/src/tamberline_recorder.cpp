// tamberline_recorder keeps a session's bus messages in a recording and works
// with recordings: record, info, play, and verify (when the engine host is built).
// Results go to standard output; bus log lines (warnings and worse) and errors to
// standard error. Exit status 0 on success, 1 when a run fails, 2 for bad input:
// bad options, a file that is not a recording or has a newer schema, a bad pattern.
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "CheckpointRequest.h"
#include "NatsOptions.h"
#include "ProgramOutput.h"
#include "tamberline/IIO.h"
#include "tamberline/IntraIOManager.h"
#include "tamberline/Logging.h"
#include "tamberline/Recorder.h"
#include "tamberline/Recording.h"
#include "tamberline/TopicPattern.h"
#ifdef TAMBERLINE_RECORDER_NATS
#include "tamberline/NatsBridge.h"
#endif
#ifdef TAMBERLINE_RECORDER_VERIFY
#include "PluginFolders.h"
#include "RecordingVerifier.h"
#include "tamberline/Manifest.h"
#include "tamberline/ModulePlugin.h"
#endif

namespace {

using nlohmann::json;
using tamberline::RecordedMessage;
using tamberline::RecordingReader;
using Clock = std::chrono::steady_clock;

constexpr const char* kProgram = "tamberline_recorder";
constexpr int kBadInput = 2;

// Input the user can correct: reported as one line, status 2.
class BadInput : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

std::vector<tamberline::TopicPattern> compilePatterns(const std::vector<std::string>& patterns) {
    std::vector<tamberline::TopicPattern> compiled;
    for (const std::string& pattern : patterns) {
        try {
            compiled.emplace_back(pattern);
        } catch (const std::regex_error& error) {
            throw BadInput("bad pattern '" + pattern + "': " + error.what());
        }
    }
    return compiled;
}

// SIGINT and SIGTERM are blocked in every thread and taken synchronously by
// waitForStop, so that no handler runs inside the bus or SQLite.
class StopSignals {
  public:
    StopSignals() {
        sigemptyset(&set);
        sigaddset(&set, SIGINT);
        sigaddset(&set, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &set, nullptr);
    }
    // True when a stop signal arrived within `timeout` (zero: only looks).
    bool waitForStop(std::chrono::nanoseconds timeout) {
        if (stopped) {
            return true;
        }
        timeout = std::max(timeout, std::chrono::nanoseconds(0));
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout);
        timespec wait{static_cast<time_t>(seconds.count()),
                      static_cast<long>((timeout - seconds).count())};
        stopped = sigtimedwait(&set, nullptr, &wait) > 0;
        return stopped;
    }
    bool waitForStopUntil(Clock::time_point deadline) {
        do {
            if (waitForStop(deadline - Clock::now())) {
                return true;
            }
        } while (Clock::now() < deadline);  // sigtimedwait may return early (EINTR)
        return false;
    }

  private:
    sigset_t set;
    bool stopped = false;
};

// The NATS options as the host takes them: any of them joins NATS, and the NATS
// tools' variables fill what they leave blank (NATS_URL alone joins nothing).
struct NatsOptions {
    tamberline::programs::NatsOptions options;

    void addTo(CLI::App& command) {
        options.addTo(command, "NATS server URL(s), comma-separated (else env NATS_URL)",
                      "subject prefix of the game (default: tamberline)");
    }
    bool wanted() const { return options.layer().namesAnything(); }

    // The bridge's options, its secrets read: before anything is created, so
    // that an unusable secret file stops the program with nothing left behind.
    tamberline::NatsBridgeOptions bridgeOptions(std::vector<std::string> imports,
                                                std::vector<std::string> exports) const {
        tamberline::NatsBridgeOptions bridge;
        try {
            options.resolved().applyTo(bridge);
        } catch (const std::runtime_error& error) {
            throw BadInput(error.what());
        }
        bridge.importPatterns = std::move(imports);
        bridge.exportPatterns = std::move(exports);
        // A recording keeps the whole session, answers sent to one asker alone included.
        bridge.observePrivateReplies = !bridge.importPatterns.empty();
        return bridge;
    }
};

#ifdef TAMBERLINE_RECORDER_NATS
std::unique_ptr<tamberline::NatsBridge> makeBridge(const tamberline::NatsBridgeOptions& options) {
    return std::make_unique<tamberline::NatsBridge>(options);
}
#else
struct NoBridge {
    bool flush(std::chrono::milliseconds) { return true; }
    json getStats() const { return json::object(); }
};
std::unique_ptr<NoBridge> makeBridge(const tamberline::NatsBridgeOptions&) {
    throw BadInput("--nats: this build has no NATS client (install libnats-dev and rebuild)");
}
#endif

// ------------------------------------------------------------------- record

// A failed batch loses messages now, so the first is said at once; a disk that
// stays full fails every batch, so later ones are summed, a line at most every
// kFailureEvery.
constexpr auto kFailureCheck = std::chrono::milliseconds(200);
constexpr auto kFailureEvery = std::chrono::seconds(10);

class FailureLines {
  public:
    void check(const tamberline::RecorderStats& stats) {
        if (stats.writeFailures == said) {
            return;
        }
        const Clock::time_point now = Clock::now();
        if (said != 0 && now - lastLine < kFailureEvery) {
            return;
        }
        if (said == 0) {
            std::fprintf(stderr, "%s: a batch could not be written, its messages are lost: %s\n",
                         kProgram, stats.lastError.c_str());
        } else {
            std::fprintf(stderr, "%s: %llu more batches could not be written (%llu dropped): %s\n",
                         kProgram, static_cast<unsigned long long>(stats.writeFailures - said),
                         static_cast<unsigned long long>(stats.dropped), stats.lastError.c_str());
        }
        said = stats.writeFailures;
        lastLine = now;
    }

  private:
    uint64_t said = 0;
    Clock::time_point lastLine;
};

struct RecordCommand {
    std::string out;
    std::vector<std::string> patterns{"*"};
    NatsOptions nats;
    double duration = 0;
    tamberline::programs::CheckpointOptions checkpointOptions;

    void addTo(CLI::App& app) {
        CLI::App* command = app.add_subcommand("record", "record the bus until SIGINT or SIGTERM");
        command->add_option("--out", out, "recording to create")->required();
        command->add_option("--pattern", patterns, "topic pattern to keep (repeatable)")
            ->capture_default_str();
        nats.addTo(*command);
        command->add_option("--duration", duration, "stop after this many seconds")
            ->check(CLI::NonNegativeNumber);
        checkpointOptions.addTo(*command);
    }

    int run(tamberline::programs::ResultOutput& results, StopSignals& signals) {
        compilePatterns(patterns);
        const bool askCheckpoint = nats.wanted() && !checkpointOptions.skip;
        std::vector<std::string> imports = patterns;
        std::vector<std::string> exports;
        if (askCheckpoint) {
            checkpointOptions.addTopics(imports, exports);
        }
        const std::optional<tamberline::NatsBridgeOptions> bridgeOptions =
            nats.wanted() ? std::optional(nats.bridgeOptions(imports, exports)) : std::nullopt;
        tamberline::RecorderOptions options;
        options.path = out;
        options.patterns = patterns;
        tamberline::Recorder recorder(options);
        // The bridge publishes what it imports on this bus, under its own id, so
        // the recorder, registered first, sees all of it.
        auto bridge = bridgeOptions ? makeBridge(*bridgeOptions) : nullptr;
        if (!bridge) {
            std::fprintf(stderr, "%s: without --nats only this process's own bus is recorded\n",
                         kProgram);
        }
        // Asked once the bridge takes everything recorded, so that the requests
        // the host applies after its checkpoint are all in the recording.
        std::optional<tamberline::programs::CheckpointRequest> checkpoint;
        if (bridge && askCheckpoint) {
            checkpoint.emplace(kProgram, checkpointOptions);
        }
        results.line(std::string(kProgram) + " recording to " + out);
        const bool timed = duration > 0;
        const Clock::time_point end =
            timed ? Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                       std::chrono::duration<double>(duration))
                  : Clock::time_point::max();
        FailureLines failures;
        for (;;) {
            const Clock::time_point slice = Clock::now() + kFailureCheck;
            if (signals.waitForStopUntil(std::min(end, slice))) {
                break;
            }
            failures.check(recorder.getStats());
            if (checkpoint) {
                checkpoint->settle(recorder);
            }
            if (timed && Clock::now() >= end) {
                break;
            }
        }
        checkpoint.reset();
        bridge.reset();
        recorder.stop();
        const tamberline::RecorderStats stats = recorder.getStats();
        results.line("recorded " + out + ": kept " + std::to_string(stats.written) + ", dropped " +
                     std::to_string(stats.dropped));
        if (stats.writeFailures > 0) {
            std::fprintf(stderr, "%s: %llu batches could not be written: %s\n", kProgram,
                         static_cast<unsigned long long>(stats.writeFailures),
                         stats.lastError.c_str());
            return 1;
        }
        return 0;
    }
};

// --------------------------------------------------------------------- info

// The time from `from` to `to` (nanoseconds since the epoch, as a recording
// keeps them). A file from elsewhere may hold any values: none of them
// overflows here, and times out of order are said to be so.
std::string seconds(int64_t from, int64_t to) {
    if (to < from) {
        return "unknown (the times are out of order)";
    }
    const uint64_t ns = static_cast<uint64_t>(to) - static_cast<uint64_t>(from);
    char text[48];
    std::snprintf(text, sizeof text, "%.3f s", static_cast<double>(ns) / 1e9);
    return text;
}

struct InfoCommand {
    std::string file;
    bool asJson = false;

    void addTo(CLI::App& app) {
        CLI::App* command = app.add_subcommand("info", "what a recording holds");
        command->add_option("FILE", file, "recording")->required();
        command->add_flag("--json", asJson, "print it as one JSON object");
    }

    int run(tamberline::programs::ResultOutput& results) {
        RecordingReader reader(file);
        const tamberline::RecordingSummary summary = reader.summary();
        if (asJson) {
            json value = summary.toJson();
            value["file"] = file;
            results.line(value.dump(-1, ' ', false, json::error_handler_t::replace));
            return 0;
        }
        results.line("file: " + file);
        results.line("schema version: " + std::to_string(summary.schemaVersion));
        results.line(std::string("complete: ") +
                     (summary.complete ? "yes" : "no (the recorder did not close it)"));
        results.line("messages: " + std::to_string(summary.messages));
        results.line("duration: " + seconds(summary.firstNs, summary.lastNs));
        if (summary.meta.contains("dropped")) {
            results.line("dropped while recording: " + summary.meta["dropped"].dump());
        }
        results.line("topics: " + std::to_string(summary.topics.size()));
        for (const tamberline::RecordedTopic& topic : summary.topics) {
            results.line("  " +
                         json(topic.topic).dump(-1, ' ', false, json::error_handler_t::replace) +
                         ": " + std::to_string(topic.count) + " messages, first +" +
                         seconds(summary.firstNs, topic.firstNs) + ", last +" +
                         seconds(summary.firstNs, topic.lastNs) + ", " +
                         std::to_string(topic.payloadBytes) + " bytes");
        }
        return 0;
    }
};

// --------------------------------------------------------------------- play

// Publishes on this process's bus under its own id; it receives nothing.
class PlayerEndpoint : public tamberline::IIntraIODelivery {
  public:
    explicit PlayerEndpoint(std::string instanceId) : id(std::move(instanceId)) {}
    void deliverMessage(const std::string&, const json&, bool) override {}
    const std::string& getInstanceId() const override { return id; }

  private:
    const std::string id;
};

struct PlayCommand {
    std::string file;
    double rate = 1.0;
    bool fast = false;
    std::vector<std::string> topics;
    double start = 0;
    bool loop = false;
    double tickRate = 0;
    std::string reportTopic = "host:tick";
    NatsOptions nats;

    void addTo(CLI::App& app) {
        CLI::App* command = app.add_subcommand("play", "publish a recording again, in order");
        command->add_option("FILE", file, "recording")->required();
        CLI::Option* rateOption =
            command->add_option("--rate", rate, "speed factor of the recorded timing")
                ->check(CLI::PositiveNumber);
        CLI::Option* fastOption =
            command->add_flag("--fast", fast, "publish without waiting")->excludes(rateOption);
        command
            ->add_option("--tick-rate", tickRate,
                         "pace a clocked game's recording by its ticks instead: this many ticks "
                         "per second, a message played at the tick of the report before it")
            ->check(CLI::PositiveNumber)
            ->excludes(rateOption)
            ->excludes(fastOption);
        command->add_option("--report-topic", reportTopic, "where the tick reports are")
            ->capture_default_str();
        command->add_option("--topic", topics, "topic pattern to play (repeatable; default all)");
        command->add_option("--start", start, "skip the first S seconds")
            ->check(CLI::NonNegativeNumber);
        command->add_flag("--loop", loop, "start again at the end, until SIGINT or SIGTERM");
        nats.addTo(*command);
    }

    int run(tamberline::programs::ResultOutput& results, StopSignals& signals) {
        const auto filters = compilePatterns(topics);
        RecordingReader reader(file);
        const int64_t firstNs = reader.summary().firstNs;
        const int64_t fromNs = firstNs + static_cast<int64_t>(std::llround(start * 1e9));
        auto bridge = nats.wanted()
                          ? makeBridge(nats.bridgeOptions(
                                {}, topics.empty() ? std::vector<std::string>{"*"} : topics))
                          : nullptr;
        tamberline::IntraIOManager& router = tamberline::IntraIOManager::getInstance();
        const std::string id = "player-" + std::to_string(::getpid());
        router.registerInstance(id, std::make_shared<PlayerEndpoint>(id));

        uint64_t played = 0;
        bool stopped = false;
        do {
            const Clock::time_point began = Clock::now();
            std::optional<int64_t> baseNs;
            std::optional<uint64_t> firstTick;
            uint64_t tick = 0;
            reader.forEach(fromNs, [&](const RecordedMessage& message) {
                // A tick report moves the game's time on, played or not.
                if (tickRate > 0 && message.topic == reportTopic && message.data.is_object() &&
                    message.data.value("tick", nlohmann::json()).is_number_unsigned()) {
                    tick = message.data["tick"].get<uint64_t>();
                    if (!firstTick) {
                        firstTick = tick;
                    }
                }
                if (!filters.empty() && !matchesAny(filters, message.topic)) {
                    return true;
                }
                if (!baseNs) {
                    baseNs = message.timeNs;
                }
                if (tickRate > 0) {
                    const double ticks = firstTick ? static_cast<double>(tick - *firstTick) : 0.0;
                    stopped = signals.waitForStopUntil(
                        began + std::chrono::duration_cast<Clock::duration>(
                                    std::chrono::duration<double>(ticks / tickRate)));
                } else {
                    stopped = fast
                                  ? signals.waitForStop(std::chrono::nanoseconds(0))
                                  : signals.waitForStopUntil(began + due(message.timeNs - *baseNs));
                }
                if (stopped) {
                    return false;
                }
                router.routeMessage(id, message.topic, message.data);
                ++played;
                // The bridge's queue is bounded: a fast replay lets it catch up now and then.
                if (bridge && played % 1024 == 0) {
                    bridge->flush(std::chrono::seconds(10));
                }
                return true;
            });
        } while (loop && !stopped && !signals.waitForStop(std::chrono::nanoseconds(0)));
        router.removeInstance(id);
        int status = 0;
        if (bridge) {
            if (!bridge->flush(std::chrono::seconds(10)) ||
                bridge->getStats().value("dropped", 0) != 0) {
                std::fprintf(stderr, "%s: not everything reached NATS: %s\n", kProgram,
                             bridge->getStats().dump().c_str());
                status = 1;
            }
        }
        results.line("played " + std::to_string(played) + " messages from " + file);
        return status;
    }

    Clock::duration due(int64_t offsetNs) const {
        return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::nano>(
            static_cast<double>(std::max<int64_t>(offsetNs, 0)) / rate));
    }

    static bool matchesAny(const std::vector<tamberline::TopicPattern>& filters,
                           const std::string& topic) {
        for (const auto& filter : filters) {
            if (filter.matches(topic)) {
                return true;
            }
        }
        return false;
    }
};

// ------------------------------------------------------------------- verify

struct VerifyCommand {
    std::string file;
    std::string manifest;
    std::vector<std::string> ignore;
    double timeout = 10;

    void addTo(CLI::App& app) {
        CLI::App* command = app.add_subcommand(
            "verify", "check a manifest's modules against the replies of a recording");
        command->add_option("FILE", file, "recording")->required();
        command->add_option("--manifest", manifest, "engine-host manifest")->required();
        command->add_option("--ignore", ignore,
                            "member name (any depth) or JSON pointer left out (repeatable)");
        command->add_option("--timeout", timeout, "seconds to wait for each reply")
            ->capture_default_str()
            ->check(CLI::PositiveNumber);
    }

#ifdef TAMBERLINE_RECORDER_VERIFY
    int run(tamberline::programs::ResultOutput& results) {
        RecordingReader reader(file);
        tamberline::Manifest game;
        try {
            game = tamberline::readManifest(manifest, tamberline::programs::pluginFolders());
        } catch (const tamberline::ManifestError& error) {
            throw BadInput(error.what());
        }
        tamberline::verify::Options options;
        options.ignore = ignore;
        options.replyTimeout = std::chrono::milliseconds(std::llround(timeout * 1000));
        tamberline::verify::Result result;
        try {
            result = tamberline::verify::run(reader, game, options);
        } catch (const tamberline::PluginError& error) {
            throw BadInput(error.what());
        }
        if (!result.failure.empty()) {
            results.line("verify " + file + ": " + result.failure);
            return 1;
        }
        if (result.compared == 0 && result.ticks == 0) {
            // Agreement on nothing proves nothing.
            results.line(
                "verify " + file + ": nothing to compare: no recorded reply to a request " +
                "of the manifest's modules (" + std::to_string(result.requests) + " requests)");
            return 1;
        }
        std::string line = "verify " + file + ": " + std::to_string(result.compared) +
                           " replies agree (" + std::to_string(result.requests) + " requests, " +
                           std::to_string(result.unmatched) + " without a recorded reply)";
        if (game.hasClock) {
            line += ", " + std::to_string(result.ticks) + " tick reports agree";
        }
        if (result.checkpointTick) {
            line += ", from the host's checkpoint at tick " +
                    std::to_string(*result.checkpointTick) + " (" +
                    std::to_string(result.beforeCheckpoint) + " requests it held)";
        }
        results.line(line);
        return 0;
    }
#else
    int run(tamberline::programs::ResultOutput&) {
        throw BadInput("verify: this build has no engine host (the host and plugin areas)");
    }
#endif
};

}  // namespace

int main(int argc, char** argv) {
    StopSignals signals;  // before any thread starts

    CLI::App app{"Record the bus into an SQLite file, inspect and play recordings"};
    app.require_subcommand(1);
    RecordCommand record;
    InfoCommand info;
    PlayCommand play;
    VerifyCommand verify;
    record.addTo(app);
    info.addTo(app);
    play.addTo(app);
    verify.addTo(app);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        const int status = app.exit(error);  // --help on the real standard output
        return status == 0 ? 0 : kBadInput;
    }
    tamberline::programs::ResultOutput results;  // before anything creates a logger
    tamberline::LogSettings logs;
    logs.consoleLevel = spdlog::level::warn;
    logs.fileLevel = spdlog::level::off;
    tamberline::setLogSettings(logs);

    if (app.got_subcommand("info") || app.got_subcommand("verify")) {
        // These work on this thread, on files from elsewhere and with modules
        // that may never return: a stop signal ends them from a thread of its own.
        std::thread([] {
            sigset_t set;
            sigemptyset(&set);
            sigaddset(&set, SIGINT);
            sigaddset(&set, SIGTERM);
            int signal = 0;
            if (sigwait(&set, &signal) == 0) {
                std::fprintf(stderr, "%s: stopped by %s\n", kProgram,
                             signal == SIGINT ? "SIGINT" : "SIGTERM");
                _exit(1);
            }
        }).detach();
    }
    try {
        if (app.got_subcommand("record")) {
            return record.run(results, signals);
        }
        if (app.got_subcommand("info")) {
            return info.run(results);
        }
        if (app.got_subcommand("play")) {
            return play.run(results, signals);
        }
        return verify.run(results);
    } catch (const BadInput& error) {
        std::fprintf(stderr, "%s: %s\n", kProgram, error.what());
        return kBadInput;
    } catch (const tamberline::RecordingError& error) {
        std::fprintf(stderr, "%s: %s\n", kProgram, error.what());
        return kBadInput;
    } catch (const std::invalid_argument& error) {
        std::fprintf(stderr, "%s: %s\n", kProgram, error.what());
        return kBadInput;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s: %s\n", kProgram, error.what());
        return 1;
    }
}
