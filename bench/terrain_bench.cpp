// Benchmarks of the world map module: chunk generation against the bare cost of
// the generator outputs it consumes, the "get_chunk" reply of a cached chunk, a
// walk over many distinct chunks with and without a cache bound, and (when the
// bus is built) one request/reply exchange of the map scenario.
//
// Console output of the module and of the bus loggers goes to /dev/null while the
// benchmarks run; the reports are written to the original standard output.

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <iostream>
#include <memory>
#include <random>
#include <streambuf>
#include <string>
#include <utility>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "tamberline/GlobalMapModule.h"

#ifdef TAMBERLINE_BENCH_WITH_BUS
#include <spdlog/spdlog.h>

#include "tamberline/IOFactory.h"
#include "tamberline/IntraIO.h"
#include "tamberline/IntraIOManager.h"
#include "tamberline/Logging.h"
#endif

namespace {

using json = nlohmann::json;
using tamberline::FeatureType;
using tamberline::GlobalMapModule;

const json kScenarioConfig = GlobalMapModule::scenarioConfig();

// Outputs one generation of the chunk takes: four per tile plus one per amount
// draw (a rejection in the amount draw is too rare to move the figure).
int64_t generatorOutputsOfChunk(const GlobalMapModule::Chunk& chunk) {
    int64_t outputs = 0;
    for (const auto& column : chunk.tiles) {
        for (const auto& tile : column) {
            const bool amount =
                tile.feature == FeatureType::IRON_ORE || tile.feature == FeatureType::COPPER_ORE ||
                tile.feature == FeatureType::COAL || tile.feature == FeatureType::OIL;
            outputs += amount ? 5 : 4;
        }
    }
    return outputs;
}

void BM_GenerateChunk(benchmark::State& state) {
    GlobalMapModule module;
    module.initialize(kScenarioConfig);
    for (auto _ : state) {
        module.generateChunk(0, 0);
        benchmark::DoNotOptimize(module.getLoadedChunks());
    }
    state.SetItemsProcessed(state.iterations() * 4096);
}
BENCHMARK(BM_GenerateChunk);

// Baseline: a fresh generator with the chunk's seed and the same number of outputs.
void BM_GeneratorOutputsOnly(benchmark::State& state) {
    GlobalMapModule module;
    module.initialize(kScenarioConfig);
    module.generateChunk(0, 0);
    const int64_t outputs = generatorOutputsOfChunk(module.getLoadedChunks().at({0, 0}));
    const uint32_t seed = GlobalMapModule::chunkSeed(42, 0, 0);
    for (auto _ : state) {
        std::mt19937 generator(seed);
        uint32_t mix = 0;
        for (int64_t i = 0; i < outputs; ++i) {
            mix ^= static_cast<uint32_t>(generator());
        }
        benchmark::DoNotOptimize(mix);
    }
    state.counters["outputs"] = static_cast<double>(outputs);
    state.SetItemsProcessed(state.iterations() * 4096);
}
BENCHMARK(BM_GeneratorOutputsOnly);

void BM_GetChunkReplyCached(benchmark::State& state) {
    GlobalMapModule module;
    module.initialize(kScenarioConfig);
    const json request = {{"type", "get_chunk"}, {"chunk_x", 0}, {"chunk_y", 0}};
    module.process(request);
    for (auto _ : state) {
        json reply = module.process(request);
        benchmark::DoNotOptimize(reply);
    }
    state.SetItemsProcessed(state.iterations() * 4096);
}
BENCHMARK(BM_GetChunkReplyCached)->Unit(benchmark::kMicrosecond);

// A player scrolling across 1024 chunks, one tile request each, on a fresh module per
// iteration; "max_cached_chunks" is the argument, 0 for none. The counters show what
// the cache holds at the end of a walk.
void BM_WalkDistinctChunks(benchmark::State& state) {
    constexpr int32_t kChunks = 1024;
    json config = kScenarioConfig;
    if (state.range(0) > 0) {
        config["max_cached_chunks"] = state.range(0);
    }
    size_t cached = 0;
    for (auto _ : state) {
        GlobalMapModule module;
        module.initialize(config);
        for (int32_t n = 0; n < kChunks; ++n) {
            json reply = module.process(
                {{"type", "get_tile"}, {"tile_x", n * GlobalMapModule::CHUNK_SIZE}, {"tile_y", 0}});
            benchmark::DoNotOptimize(reply);
        }
        cached = module.getLoadedChunks().size();
    }
    state.counters["cached_chunks"] = static_cast<double>(cached);
    state.counters["cache_MiB"] =
        static_cast<double>(cached * sizeof(GlobalMapModule::Chunk)) / (1024.0 * 1024.0);
    state.SetItemsProcessed(state.iterations() * kChunks);
}
BENCHMARK(BM_WalkDistinctChunks)
    ->ArgName("max_cached_chunks")
    ->Arg(0)
    ->Arg(64)
    ->Unit(benchmark::kMillisecond);

#ifdef TAMBERLINE_BENCH_WITH_BUS

enum Exchange : int64_t { CHUNK = 0, WORLD_INFO = 1, TILE = 2 };

json exchangeRequest(int64_t exchange) {
    switch (exchange) {
        case CHUNK:
            return {{"type", "get_chunk"}, {"chunk_x", 0}, {"chunk_y", 0}};
        case WORLD_INFO:
            return {{"type", "get_world_info"}};
        default:
            return {{"type", "get_tile"}, {"tile_x", 32}, {"tile_y", 32}};
    }
}

// The map program forwards only "chunk" and "status" of a chunk reply.
json forwardedReply(int64_t exchange, json reply) {
    if (exchange != CHUNK) {
        return reply;
    }
    json forwarded(json::value_t::object);
    forwarded["chunk"] = std::move(reply["chunk"]);
    forwarded["status"] = std::move(reply["status"]);
    return forwarded;
}

// One exchange as the scenario runs it: the client publishes the request, the
// program pulls it from the map endpoint, the module answers, the reply is
// published from the map endpoint and the client pulls it. The chunk is cached
// beforehand, as it is for every request after the first.
void BM_ScenarioExchange(benchmark::State& state) {
    const int64_t exchange = state.range(0);
    const bool loggingOn = state.range(1) != 0;
    static int run = 0;
    const std::string suffix = "-bench-" + std::to_string(++run);

    auto& router = tamberline::IntraIOManager::getInstance();
    const auto routerLevel = tamberline::findBusLogger("IntraIOManager")->level();
    std::unique_ptr<tamberline::IIO> client =
        tamberline::IOFactory::create("intra", "client-ui" + suffix);
    std::unique_ptr<tamberline::IIO> mapIO =
        tamberline::IOFactory::create("intra", "globalmap-module" + suffix);
    if (!loggingOn) {
        router.setLogLevel(spdlog::level::off);
        for (auto* endpoint : {client.get(), mapIO.get()}) {
            dynamic_cast<tamberline::IntraIO&>(*endpoint).setLogLevel(spdlog::level::off);
        }
    }
    client->subscribe("globalmap:response" + suffix);
    mapIO->subscribe("globalmap:request" + suffix);

    GlobalMapModule module;
    module.initialize(kScenarioConfig);
    module.generateChunk(0, 0);
    const json request = exchangeRequest(exchange);

    for (auto _ : state) {
        client->publish("globalmap:request" + suffix, request);
        json reply = module.process(mapIO->pullMessage().data);
        mapIO->publish("globalmap:response" + suffix, forwardedReply(exchange, std::move(reply)));
        tamberline::Message received = client->pullMessage();
        benchmark::DoNotOptimize(received);
    }
    tamberline::findBusLogger("IntraIOManager")->set_level(routerLevel);
    state.SetLabel(loggingOn ? "logging at default levels" : "logging off");
}
BENCHMARK(BM_ScenarioExchange)
    ->ArgNames({"exchange", "logging"})
    ->ArgsProduct({{CHUNK, WORLD_INFO, TILE}, {0, 1}})
    ->Unit(benchmark::kMicrosecond);

#endif

// A stream buffer over a C stream, so the reports can go to the original
// standard output while descriptor 1 points at /dev/null.
class FileBuf : public std::streambuf {
  public:
    explicit FileBuf(std::FILE* file) : file(file) {}

  protected:
    int_type overflow(int_type c) override {
        if (c != traits_type::eof() && std::fputc(c, file) == EOF) {
            return traits_type::eof();
        }
        return traits_type::not_eof(c);
    }
    std::streamsize xsputn(const char* text, std::streamsize count) override {
        return static_cast<std::streamsize>(std::fwrite(text, 1, static_cast<size_t>(count), file));
    }
    int sync() override { return std::fflush(file); }

  private:
    std::FILE* file;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    std::fflush(stdout);
    const int reportFd = dup(STDOUT_FILENO);
    const int devNull = open("/dev/null", O_WRONLY);
    std::FILE* reportFile = reportFd >= 0 ? fdopen(reportFd, "w") : nullptr;
    if (reportFile == nullptr || devNull < 0 || dup2(devNull, STDOUT_FILENO) < 0) {
        std::perror("terrain_bench: redirecting standard output");
        return 1;
    }
    close(devNull);

    FileBuf reportBuf(reportFile);
    std::ostream reportStream(&reportBuf);
    benchmark::ConsoleReporter reporter(isatty(reportFd)
                                            ? benchmark::ConsoleReporter::OO_ColorTabular
                                            : benchmark::ConsoleReporter::OO_Tabular);
    reporter.SetOutputStream(&reportStream);
    reporter.SetErrorStream(&std::cerr);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    reportStream.flush();
    std::fclose(reportFile);
    return 0;
}
