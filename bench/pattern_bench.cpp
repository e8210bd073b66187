// Cost of matching long inputs, each against one memchr pass over the same topic
// measured in the same run (the least any matcher must do to read the topic):
//
// - a 10 MB topic against a 2 kB route "*a*a…*a", for topics that match, that
//   fail at the first segment, and that fail at a line end near their end
//   (target: within 20 times the memchr pass);
// - a 5-character topic against a subscribed pattern of 10 MB (target: under
//   one microsecond per match).
//
// Each benchmark reports its memchr pass as counter "memchr_ns" and its own
// cost in those units as "x_memchr"; the run ends with a summary against the
// targets. Times are CPU time of the benchmark thread, so a busy machine
// stretches both sides alike; ask for repetitions (--benchmark_repetitions=5)
// for steadier figures.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <random>
#include <string>

#include "BenchSupport.h"
#include "tamberline/TopicPattern.h"

namespace {

using tamberline::TopicPattern;

constexpr size_t kLongTopic = 10 * 1000 * 1000;
constexpr size_t kLongPattern = 10 * 1000 * 1000;

double threadNanoseconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e9 + static_cast<double>(now.tv_nsec);
}

// One memchr pass over the whole topic, for a byte it does not hold: the best
// of several batches, in nanoseconds per pass.
double memchrPass(const std::string& topic) {
    const size_t passes = std::max<size_t>(1, (1u << 24) / (topic.size() + 64));
    double best = 0.0;
    for (int batch = 0; batch < 5; ++batch) {
        const double start = threadNanoseconds();
        for (size_t i = 0; i < passes; ++i) {
            const void* found = std::memchr(topic.data(), '#', topic.size());
            benchmark::DoNotOptimize(found);
            benchmark::ClobberMemory();
        }
        const double perPass = (threadNanoseconds() - start) / static_cast<double>(passes);
        best = batch == 0 ? perPass : std::min(best, perPass);
    }
    return best;
}

struct Figure {
    double matchNanoseconds = 0.0;
    double memchrNanoseconds = 0.0;
};
// The last (final) run of each benchmark, for the summary.
std::map<std::string, Figure>& figures() {
    static std::map<std::string, Figure> all;
    return all;
}

void measure(benchmark::State& state, const std::string& figure, const TopicPattern& pattern,
             const std::string& topic, bool expected) {
    const double baseline = memchrPass(topic);
    const double start = threadNanoseconds();
    for (auto _ : state) {
        const bool matched = pattern.matches(topic);
        benchmark::DoNotOptimize(matched);
        if (matched != expected) {
            state.SkipWithError("wrong match result");
            break;
        }
    }
    const double perMatch = (threadNanoseconds() - start) / static_cast<double>(state.iterations());
    state.counters["memchr_ns"] = baseline;
    state.counters["x_memchr"] = perMatch / baseline;
    figures()[figure] = {perMatch, baseline};
}

// ------------------------------------------------------- 10 MB topic, 2 kB route

const TopicPattern& alternatingRoute() {
    static const TopicPattern route([] {
        std::string text;
        while (text.size() < 2048) {
            text += "*a";
        }
        return text;
    }());
    return route;
}

std::string longTopic(int shape) {
    switch (shape) {
        case 0:  // every character an 'a': every segment found at once, then one long run
            return std::string(kLongTopic, 'a');
        case 1: {  // text of lower-case letters, ending in 'a'
            std::mt19937 rng(7);
            std::string text(kLongTopic, 'a');
            for (size_t i = 0; i + 1 < text.size(); ++i) {
                text[i] = static_cast<char>('a' + rng() % 26);
            }
            return text;
        }
        case 2: {  // a single 'a', at the end: the first segment is searched for in vain
            std::string text(kLongTopic, 'b');
            text.back() = 'a';
            return text;
        }
        default: {  // a line end just before the end: the last run fails
            std::string text(kLongTopic, 'a');
            text[text.size() - 2] = '\n';
            return text;
        }
    }
}

void BM_LongTopic(benchmark::State& state) {
    const int shape = static_cast<int>(state.range(0));
    static std::map<int, std::string> topics;
    if (topics.count(shape) == 0) {
        topics[shape] = longTopic(shape);
    }
    measure(state, "long topic " + std::to_string(shape), alternatingRoute(), topics[shape],
            shape <= 1);
}
BENCHMARK(BM_LongTopic)
    ->ArgName("shape")
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Arg(3)
    ->Unit(benchmark::kMillisecond);

// --------------------------------------------------- 5 characters, 10 MB pattern

const TopicPattern& longPattern(int shape) {
    static std::map<int, TopicPattern> patterns;
    auto found = patterns.find(shape);
    if (found != patterns.end()) {
        return found->second;
    }
    std::string text;
    if (shape == 0) {
        // Mostly runs with three literals: nothing rejects it before the search.
        text = "h" + std::string(kLongPattern / 2, '*') + "l" + std::string(kLongPattern / 2, '*') +
               "o";
    } else if (shape == 1) {
        // Runs and literals alternating: more literal steps than the topic has characters.
        text = "h";
        while (text.size() < kLongPattern) {
            text += "*l";
        }
        text += "*o";
    } else {
        // Literal segments of a hundred characters between runs.
        text = "*";
        while (text.size() < kLongPattern) {
            text += std::string(100, 'e') + "*";
        }
    }
    return patterns.emplace(shape, TopicPattern(text)).first->second;
}

void BM_ShortTopic(benchmark::State& state) {
    const int shape = static_cast<int>(state.range(0));
    static const std::string topic = "hello";
    measure(state, "short topic " + std::to_string(shape), longPattern(shape), topic, shape == 0);
}
BENCHMARK(BM_ShortTopic)->ArgName("shape")->Arg(0)->Arg(1)->Arg(2);

void printSummary() {
    std::printf("\nCPU time per match against one memchr pass over the same topic\n");
    const char* longShapes[] = {"all 'a', matches", "letters, matches", "one 'a' at the end",
                                "line end before the end"};
    for (int shape = 0; shape < 4; ++shape) {
        const auto found = figures().find("long topic " + std::to_string(shape));
        if (found == figures().end()) {
            continue;
        }
        const double ratio = found->second.matchNanoseconds / found->second.memchrNanoseconds;
        std::printf(
            "10 MB topic vs 2 kB route, %s: %.3f ms = %.2fx memchr (%.3f ms) "
            "(target <= 20x: %s)\n",
            longShapes[shape], found->second.matchNanoseconds / 1e6, ratio,
            found->second.memchrNanoseconds / 1e6, ratio <= 20.0 ? "met" : "MISSED");
    }
    const char* shortShapes[] = {"three literals among runs", "alternating *l",
                                 "segments of 100 characters"};
    for (int shape = 0; shape < 3; ++shape) {
        const auto found = figures().find("short topic " + std::to_string(shape));
        if (found == figures().end()) {
            continue;
        }
        const double nanoseconds = found->second.matchNanoseconds;
        std::printf(
            "5-character topic vs 10 MB pattern, %s: %.1f ns = %.2fx memchr (%.1f ns) "
            "(target < 1000 ns: %s)\n",
            shortShapes[shape], nanoseconds, nanoseconds / found->second.memchrNanoseconds,
            found->second.memchrNanoseconds, nanoseconds < 1000.0 ? "met" : "MISSED");
    }
}

}  // namespace

int main(int argc, char** argv) {
    const int status = tamberline::bench::runBenchmarks(argc, argv, nullptr);
    if (status == 0) {
        printSummary();
    }
    return status;
}
