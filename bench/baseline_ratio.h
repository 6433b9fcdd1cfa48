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

// Times the whole state loop of one repetition, per iteration.
class iteration_timer {
public:
    iteration_timer() : start_(std::chrono::steady_clock::now()) {}
    double seconds_per_iteration(const benchmark::State& state) const {
        std::chrono::duration<double> took = std::chrono::steady_clock::now() - start_;
        return state.iterations() ? took.count() / static_cast<double>(state.iterations()) : 0;
    }

private:
    std::chrono::steady_clock::time_point start_;
};

// The baseline's repetitions so far, per argument (a message size, say); the
// ratio is taken against their median for the same argument.
struct baseline_times {
    std::map<int64_t, std::vector<double>> seconds;

    void add(int64_t argument, double per_iteration) { seconds[argument].push_back(per_iteration); }
    double median(int64_t argument) const {
        auto found = seconds.find(argument);
        if (found == seconds.end() || found->second.empty()) return 0;
        std::vector<double> sorted = found->second;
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
