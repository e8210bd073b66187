// The host's journal, each case beside its baseline in the same run, --runs
// times (median and range printed), by engine hosts in this process:
//
//   requests:  8 client threads on the bus, each asking one request after
//              another for --seconds (4 "get_tile" to the map, 4 "trade" to the
//              market) of examples/game.json (paused clock, no NATS), with the
//              journal at sync "batch" (--sync) against the same manifest without it;
//              requests per second over all clients (target >= 50,000) and the
//              p50 round trip (target <= 1.5x the unjournaled one).
//   resume:    a journal holding --resume-requests requests since its last
//              checkpoint (written by a child process that then dies without
//              stopping), resumed by a new host: the seconds until it serves
//              (target <= 2 s), beside a fresh start of the same game.
//
// Runs by hand: build/bin/journal_bench [--quick]; pin it with taskset.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "BenchSupport.h"
#include "QuietLogs.h"
#include "tamberline/IOFactory.h"
#include "tamberline/IntraIO.h"
#include "tamberline/IntraIOManager.h"
#include "tamberline/Logging.h"
#include "tamberline/Manifest.h"
#include "tamberline/ModuleHost.h"

namespace {

using nlohmann::json;
using tamberline::bench::line;
using tamberline::bench::spread;
using tamberline::bench::verdict;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

struct Settings {
    int runs = 5;
    double seconds = 3;
    int resumeRequests = 100000;
    std::string sync = "batch";  // the journal's policy in the requests case
};

int hostsMade = 0;
const fs::path kDir = fs::path(JOURNAL_BENCH_DIR) / "journal_bench";

// examples/game.json with this build's plugins and no NATS, its clock paused
// (the requests are what is measured), with `journal` when it is not null.
std::string manifestFile(const json& journal, const std::string& name) {
    std::ifstream in(JOURNAL_BENCH_GAME_MANIFEST);
    json manifest = json::parse(in);
    manifest.erase("nats");
    manifest["clock"]["mode"] = "paused";
    for (json& module : manifest["modules"]) {
        module["plugin"] = std::string(JOURNAL_BENCH_MODULES_DIR) + "/" +
                           module["name"].get<std::string>() + ".so";
    }
    if (!journal.is_null()) {
        manifest["journal"] = journal;
    }
    const fs::path path = kDir / (name + ".json");
    std::ofstream(path) << manifest.dump(2);
    return path.string();
}

std::unique_ptr<tamberline::ModuleHost> startHost(const std::string& manifest, bool resume) {
    tamberline::ModuleHostOptions options;
    options.watchPlugins = false;
    options.applyLogSettings = false;
    options.resume = resume;
    options.endpointPrefix = "bench" + std::to_string(++hostsMade) + "-";
    return std::make_unique<tamberline::ModuleHost>(tamberline::readManifest(manifest), options);
}

// One client: one request after another until `until`, each round trip kept.
struct Client {
    Client(int index, const std::string& topic, const std::string& replies)
        : index(index), topic(topic) {
        io = tamberline::IOFactory::create(
            "intra", "bench-client-" + std::to_string(hostsMade) + "-" + std::to_string(index));
        if (auto* intra = dynamic_cast<tamberline::IntraIO*>(io.get())) {
            intra->setLogLevel(spdlog::level::warn);
        }
        io->subscribe(replies);
    }

    void run(Clock::time_point until) {
        while (Clock::now() < until) {
            askOnce();
        }
    }

    void askOnce() {
        const char* goods[] = {"food", "wood", "iron_ore", "coal"};
        {
            const uint64_t i = asked++;
            const std::string id = std::to_string(index) + "-" + std::to_string(i);
            json request = topic == "globalmap:request"
                               ? json{{"type", "get_tile"}, {"tile_x", i % 64}, {"tile_y", index}}
                               : json{{"type", "trade"},
                                      {"action", i % 2 == 0 ? "buy" : "sell"},
                                      {"item", goods[i % 4]},
                                      {"quantity", 1}};
            request["request_id"] = id;
            const auto sent = Clock::now();
            io->publish(topic, request);
            if (!awaitReply(id)) {
                std::fprintf(stderr, "journal_bench: no reply on %s\n", topic.c_str());
                std::exit(1);
            }
            trips.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent).count());
        }
    }

    bool awaitReply(const std::string& id) {
        for (;;) {
            if (io->waitForMessages(std::chrono::milliseconds(30000)) <= 0) {
                return false;
            }
            while (io->hasMessages() > 0) {
                const json reply = io->pullMessage().data;
                if (reply.value("request_id", "") == id) {
                    return true;
                }
            }
        }
    }

    int index;
    uint64_t asked = 0;
    std::string topic;
    std::unique_ptr<tamberline::IIO> io;
    std::vector<double> trips;
};

struct Load {
    double perSecond = 0;
    double p50 = 0;
    uint64_t requests = 0;
};

// Eight clients against `host` for `seconds`.
Load load(double seconds) {
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 8; ++i) {
        clients.push_back(
            i < 4 ? std::make_unique<Client>(i, "globalmap:request", "globalmap:response")
                  : std::make_unique<Client>(i, "economy:request", "economy:response"));
    }
    const auto started = Clock::now();
    const auto until = started + std::chrono::duration_cast<Clock::duration>(
                                     std::chrono::duration<double>(seconds));
    std::vector<std::thread> threads;
    for (auto& client : clients) {
        threads.emplace_back([&client, until] { client->run(until); });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
    std::vector<double> trips;
    for (const auto& client : clients) {
        trips.insert(trips.end(), client->trips.begin(), client->trips.end());
    }
    std::nth_element(trips.begin(), trips.begin() + static_cast<std::ptrdiff_t>(trips.size() / 2),
                     trips.end());
    return {static_cast<double>(trips.size()) / elapsed, trips[trips.size() / 2], trips.size()};
}

Load requests(const Settings& settings, bool journaled, int run) {
    const std::string name = (journaled ? "journaled-" : "plain-") + std::to_string(run);
    const fs::path journal = kDir / (name + ".journal");
    auto host = startHost(
        manifestFile(journaled ? json{{"path", journal.string()}, {"sync", settings.sync}} : json(),
                     name),
        false);
    const Load figures = load(settings.seconds);
    host.reset();
    return figures;
}

// Writes a journal of `count` requests with no checkpoint after them: a child
// host takes them and dies without stopping. Returns the manifest.
std::string deadHostsJournal(const Settings& settings) {
    const fs::path journal = kDir / "dead.journal";
    for (const char* suffix : {"", "-wal", "-shm"}) {
        fs::remove(journal.string() + suffix);
    }
    const std::string manifest = manifestFile(
        {{"path", journal.string()}, {"sync", "batch"}, {"checkpoint_every_ticks", 0}}, "dead");
    const pid_t child = ::fork();
    if (child == 0) {
        auto host = startHost(manifest, false);
        std::vector<std::unique_ptr<Client>> clients;
        for (int i = 0; i < 8; ++i) {
            clients.push_back(
                i < 4 ? std::make_unique<Client>(i, "globalmap:request", "globalmap:response")
                      : std::make_unique<Client>(i, "economy:request", "economy:response"));
        }
        std::vector<std::thread> threads;
        std::atomic<int> left{settings.resumeRequests};
        for (auto& client : clients) {
            threads.emplace_back([&client, &left] {
                while (left.fetch_sub(1) > 0) {
                    client->askOnce();
                }
            });
        }
        for (std::thread& thread : threads) {
            thread.join();
        }
        std::fflush(nullptr);
        std::_Exit(0);  // dies as a killed host would: no stop, no last checkpoint
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "journal_bench: the host writing the journal failed\n");
        std::exit(1);
    }
    return manifest;
}

// Milliseconds until a resumed host serves, on a copy of the dead host's journal.
double resume(const std::string& manifest, uint64_t& applied) {
    const fs::path journal = kDir / "dead.journal";
    const fs::path copy = kDir / "resumed.journal";
    for (const char* suffix : {"", "-wal", "-shm"}) {
        fs::remove(copy.string() + suffix);
        if (fs::exists(journal.string() + suffix)) {
            fs::copy_file(journal.string() + suffix, copy.string() + suffix);
        }
    }
    json resumedManifest = json::parse(std::ifstream(manifest));
    resumedManifest["journal"]["path"] = copy.string();
    const std::string file = (kDir / "resumed.json").string();
    std::ofstream(file) << resumedManifest.dump(2);
    const auto started = Clock::now();
    auto host = startHost(file, true);
    const double seconds =
        std::chrono::duration<double, std::milli>(Clock::now() - started).count();
    applied = host->getStats()["journal"]["resumed"]["applied_again"].get<uint64_t>();
    return seconds;
}

double freshStart(const std::string& manifest) {
    const auto started = Clock::now();
    auto host = startHost(manifest, false);
    return std::chrono::duration<double, std::milli>(Clock::now() - started).count();
}

}  // namespace

int main(int argc, char** argv) {
    Settings settings;
    const std::vector<std::string> args(argv + 1, argv + argc);
    for (size_t i = 0; i < args.size(); ++i) {
        const bool hasValue = i + 1 < args.size();
        if (args[i] == "--quick") {
            settings = Settings{3, 1, 20000, settings.sync};
        } else if (hasValue && args[i] == "--runs") {
            settings.runs = std::max(1, std::atoi(args[++i].c_str()));
        } else if (hasValue && args[i] == "--seconds") {
            settings.seconds = std::max(0.1, std::atof(args[++i].c_str()));
        } else if (hasValue && args[i] == "--sync") {
            settings.sync = args[++i];
        } else if (hasValue && args[i] == "--resume-requests") {
            settings.resumeRequests = std::max(1, std::atoi(args[++i].c_str()));
        } else {
            std::fprintf(stderr,
                         "usage: journal_bench [--quick] [--runs N] [--seconds S] "
                         "[--resume-requests N] [--sync off|batch|always]\n");
            return 2;
        }
    }
    fs::remove_all(kDir);
    fs::create_directories(kDir);
    tamberline::bench::quietLogs();
    std::printf("journal_bench: %d runs per case; %u CPUs online to this process\n", settings.runs,
                std::thread::hardware_concurrency());

    std::vector<double> plainRate, journaledRate, plainP50, journaledP50, p50Ratios;
    for (int run = 0; run < settings.runs; ++run) {
        const Load plain = requests(settings, false, run);
        const Load journaled = requests(settings, true, run);
        plainRate.push_back(plain.perSecond);
        journaledRate.push_back(journaled.perSecond);
        plainP50.push_back(plain.p50);
        journaledP50.push_back(journaled.p50);
        p50Ratios.push_back(journaled.p50 / plain.p50);
    }
    const auto rate = spread(journaledRate);
    line("8 clients, unjournaled: requests/s", spread(plainRate), "req/s", "");
    const std::string journaledName = "8 clients, journal sync " + settings.sync + ": requests/s";
    line(journaledName.c_str(), rate, "req/s",
         verdict(rate.median >= 50000, rate.median / 50000, "over 50,000"));
    line("p50 round trip, unjournaled", spread(plainP50), "us", "");
    line(("p50 round trip, journal sync " + settings.sync).c_str(), spread(journaledP50), "us", "");
    const auto ratio = spread(p50Ratios);
    line("p50 ratio, journaled over unjournaled", ratio, "x",
         verdict(ratio.median <= 1.5, ratio.median, "ratio"));

    const std::string manifest = deadHostsJournal(settings);
    std::vector<double> resumed, fresh;
    uint64_t applied = 0;
    for (int run = 0; run < settings.runs; ++run) {
        resumed.push_back(resume(manifest, applied));
        fresh.push_back(freshStart(manifestFile(json(), "fresh-" + std::to_string(run))));
    }
    std::printf("resume: %llu requests since the last checkpoint applied again\n",
                static_cast<unsigned long long>(applied));
    line("fresh start of the game (baseline)", spread(fresh), "ms", "");
    const auto resume = spread(resumed);
    line("resume, the requests since the checkpoint", resume, "ms",
         verdict(resume.median <= 2000, resume.median / 2000, "over 2 s"));
    fs::remove_all(kDir);
    return 0;
}
