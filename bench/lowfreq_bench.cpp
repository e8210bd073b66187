// Cost of a burst into a low-frequency subscription: 10,000 updates spread over
// 10 topics are published, the batch is flushed, and everything released is
// pulled. A replaceable subscription keeps one message per topic, so its burst
// releases 10; an accumulating one releases all 10,000. Loggers are off.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include "tamberline/IntraIO.h"
#include "tamberline/IntraIOManager.h"

namespace {

using tamberline::IntraIO;
using tamberline::IntraIOManager;

// Spread over the topics, this makes 1,000 updates for each topic in a burst.
constexpr int kUpdates = 10000;
constexpr int kTopics = 10;

std::shared_ptr<IntraIO> quietEndpoint(const std::string& id) {
    auto endpoint = IntraIOManager::getInstance().createInstance(id);
    // Set per endpoint, in addition to the manager's level that runBurst turns off.
    endpoint->setLogLevel(spdlog::level::off);
    return endpoint;
}

void runBurst(benchmark::State& state, bool replaceable) {
    // The library may call a benchmark several times while it settles on an iteration count. The
    // counter gives each call fresh ids, "burst-publisher-0" and then "burst-publisher-1".
    static int scene = 0;
    const std::string suffix = std::to_string(scene++);
    IntraIOManager::getInstance().setLogLevel(spdlog::level::off);
    auto publisher = quietEndpoint("burst-publisher-" + suffix);
    auto owner = quietEndpoint("burst-owner-" + suffix);
    tamberline::SubscriptionConfig config;
    config.replaceable = replaceable;
    owner->subscribeLowFreq("unit:*", config);

    std::vector<std::string> topics;
    for (int t = 0; t < kTopics; ++t) {
        topics.push_back("unit:" + std::to_string(t));
    }
    const nlohmann::json update = {{"hp", 100}, {"x", 12.5}, {"y", -3.0}};

    int64_t released = 0;
    for (auto _ : state) {
        for (int i = 0; i < kUpdates; ++i) {
            // Topics take turns: "unit:3" gets updates 3, 13, 23 and so on up to 9993.
            publisher->publish(topics[i % kTopics], update);
        }
        // Flushing here puts the release inside the timed iteration. The loop below then empties
        // the queue, so the next burst starts with nothing left over.
        owner->forceProcessLowFreqBatches();
        while (owner->hasMessages() > 0) {
            benchmark::DoNotOptimize(owner->pullMessage());
            ++released;
        }
    }
    state.counters["released_per_burst"] =
        static_cast<double>(released) / static_cast<double>(state.iterations());
    // Counts published updates, not released ones, so the two variants' rates compare the same
    // work.
    state.SetItemsProcessed(state.iterations() * kUpdates);

    // Both endpoints were created through the manager, so they are removed there by id before the
    // next call adds its own.
    IntraIOManager::getInstance().removeInstance(publisher->getInstanceId());
    IntraIOManager::getInstance().removeInstance(owner->getInstanceId());
}

void BM_BurstIntoReplaceableBatch(benchmark::State& state) {
    runBurst(state, true);
}
void BM_BurstIntoAccumulatingBatch(benchmark::State& state) {
    runBurst(state, false);
}

BENCHMARK(BM_BurstIntoReplaceableBatch)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BurstIntoAccumulatingBatch)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
