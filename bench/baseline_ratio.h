// Benchmarks here run beside a baseline in the same run: the baseline records
// each repetition's time per iteration, and the benchmark under study reports
// its own time over the baseline's median as a counter.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <vector>

// One run's time per iteration, and the iterations it ran: the baseline
// keeps only the runs at its final count. Read as a number, it is the time.
struct run_time {
    double seconds;
    benchmark::IterationCount iterations;
    operator double() const { return seconds; }
};

// Times the whole state loop of one repetition, per iteration.
class iteration_timer {
public:
    iteration_timer() : start_(std::chrono::steady_clock::now()) {}
    run_time seconds_per_iteration(const benchmark::State& state) const {
        std::chrono::duration<double> took = std::chrono::steady_clock::now() - start_;
        const benchmark::IterationCount n = state.iterations();
        return {n ? took.count() / static_cast<double>(n) : 0, n};
    }

private:
    std::chrono::steady_clock::time_point start_;
};

// The baseline's repetitions so far, per argument (a message size, say); the
// ratio is taken against their median for the same argument. Before its
// first reported run, the library runs a benchmark at growing counts (1, 10,
// 100 ... iterations) until a run lasts long enough, and every repetition
// after it at that final count: a run at a higher count than those kept
// replaces them, so the probe runs, cold and short, never reach the median.
struct baseline_times {
    struct runs {
        benchmark::IterationCount iterations = 0;
        std::vector<double> seconds;
    };
    std::map<int64_t, runs> by_argument;

    void add(int64_t argument, run_time run) {
        runs& kept = by_argument[argument];
        if (run.iterations > kept.iterations) {
            kept.iterations = run.iterations;
            kept.seconds.clear();
        }
        if (run.iterations == kept.iterations) kept.seconds.push_back(run.seconds);
    }
    double median(int64_t argument) const {
        auto found = by_argument.find(argument);
        if (found == by_argument.end() || found->second.seconds.empty()) return 0;
        std::vector<double> sorted = found->second.seconds;
        std::sort(sorted.begin(), sorted.end());
        return sorted[sorted.size() / 2];
    }
    // Sets state.counters[name] to per_iteration over the baseline's median.
    void report_ratio(benchmark::State& state, const char* name, int64_t argument,
                      double per_iteration) const {
        double base = median(argument);
        if (base > 0) state.counters[name] = per_iteration / base;
    }
};
