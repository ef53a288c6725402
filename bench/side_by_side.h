#pragma once
// Runs an operation of ours and its baseline alternately in one process, so
// that both see the same machine load, and prints the two medians and their
// ratio as counters of one benchmark row:
//
//   ours_ms       median time of our operation
//   baseline_ms   median time of the baseline on the same bytes
//   ratio         ours_ms / baseline_ms
//   goal_ratio    the ratio aimed at (or goal_ms, the time of ours aimed at;
//                 neither when the row has no goal)
//
// Each operation is called with a Stopwatch that is already running; an
// operation with untimed set-up calls start() after it (and stop() before
// untimed clean-up). An operation returns false when it failed, which ends
// the row with an error. The order of the two alternates between iterations
// so that neither always runs on a cache the other warmed.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

namespace velmo::bench {

class Stopwatch {
public:
    void start() {
        began_ = Clock::now();
        running_ = true;
    }
    void stop() {
        if (running_) elapsed_ = Clock::now() - began_;
        running_ = false;
    }
    double ms() const { return std::chrono::duration<double, std::milli>(elapsed_).count(); }

private:
    using Clock = std::chrono::steady_clock;
    Clock::time_point began_{};
    Clock::duration elapsed_{};
    bool running_ = false;
};

inline double median(std::vector<double> samples) {
    if (samples.empty()) return 0;
    std::sort(samples.begin(), samples.end());
    const std::size_t n = samples.size();
    return n % 2 ? samples[n / 2] : (samples[n / 2 - 1] + samples[n / 2]) / 2;
}

template <typename Operation>
bool timed(Operation& operation, std::vector<double>& samples) {
    Stopwatch watch;
    watch.start();
    const bool ok = operation(watch);
    watch.stop();
    samples.push_back(watch.ms());
    return ok;
}

enum class GoalKind { ratio, milliseconds };

// The benchmark's own time column is ours alone (manual time); register the
// row with ->UseManualTime().
template <typename Ours, typename Baseline>
void side_by_side(benchmark::State& state, double goal, Ours&& ours, Baseline&& baseline,
                  GoalKind kind = GoalKind::ratio) {
    std::vector<double> ours_ms, baseline_ms;
    bool ours_first = true;
    for (auto _ : state) {
        bool ok;
        if (ours_first) {
            ok = timed(ours, ours_ms) && timed(baseline, baseline_ms);
        } else {
            ok = timed(baseline, baseline_ms) && timed(ours, ours_ms);
        }
        ours_first = !ours_first;
        if (!ok) {
            state.SkipWithError("an operation failed");
            break;
        }
        state.SetIterationTime(ours_ms.back() / 1000.0);
    }
    const double a = median(ours_ms);
    const double b = median(baseline_ms);
    state.counters["ours_ms"] = a;
    state.counters["baseline_ms"] = b;
    state.counters["ratio"] = b > 0 ? a / b : 0;
    if (goal > 0) state.counters[kind == GoalKind::ratio ? "goal_ratio" : "goal_ms"] = goal;
}

}  // namespace velmo::bench
