// What the benchmark programs share: running the registered benchmarks from
// main, a summary's empty loop, and a console reporter that keeps, for each
// benchmark, the run its figures come from.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

namespace tamberline::bench {

// Parses the options, runs the registered benchmarks through `reporter` (the
// library's own when null), calls `afterRuns` before the library shuts down, and
// returns main's exit status: 1, having run nothing, for an option it does not know.
inline int runBenchmarks(int argc, char** argv, benchmark::BenchmarkReporter* reporter,
                         const std::function<void()>& afterRuns = {}) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    if (reporter != nullptr) {
        benchmark::RunSpecifiedBenchmarks(reporter);
    } else {
        benchmark::RunSpecifiedBenchmarks();
    }
    if (afterRuns) {
        afterRuns();
    }
    benchmark::Shutdown();
    return 0;
}

// The loop of a summary, which measures nothing itself: the counters it sets
// afterwards, from the figures the cases before it kept, are what it reports.
inline void loopWithoutWork(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::ClobberMemory();
    }
}

// Console output as usual, and each benchmark's figures taken from one run: its
// iteration run, or the median of its repetitions once there is one (a run that
// failed gives none).
class FigureReporter : public benchmark::ConsoleReporter {
  public:
    explicit FigureReporter(OutputOptions options = OO_Defaults) : ConsoleReporter(options) {}

    // Colour only on a terminal, so that redirected output stays plain text.
    static OutputOptions plainUnlessTerminal() {
        return isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular;
    }

    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.error_occurred) {
                continue;
            }
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (run.run_type == Run::RT_Iteration || median) {
                keep(run, median);
            }
        }
    }

  protected:
    // One run of a benchmark's figures; `median` when it is the median of the
    // repetitions, which comes after them.
    virtual void keep(const Run& run, bool median) = 0;
};

// The median and the range of a case's runs.
struct Spread {
    double median, low, high;
};

inline Spread spread(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return {values[values.size() / 2], values.front(), values.back()};
}

// One line of a program that prints its cases: the median, the range, and the
// verdict against its target.
inline void line(const char* what, const Spread& s, const char* unit, const std::string& verdict) {
    std::printf("%-46s median %12.1f %-8s (range %.1f .. %.1f)  %s\n", what, s.median, unit, s.low,
                s.high, verdict.c_str());
    std::fflush(stdout);
}

inline std::string verdict(bool met, double ratio, const char* ratioName) {
    char text[128];
    std::snprintf(text, sizeof text, "%s = %.3f: %s", ratioName, ratio, met ? "met" : "MISSED");
    return text;
}

}  // namespace tamberline::bench
