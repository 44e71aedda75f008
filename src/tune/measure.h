// The measuring engine of tuning, benchmarking and selection. A search is a
// grid of configurations, a measurement per configuration and a rule that
// says when a candidate beats the best so far; the timing core below runs the
// warm-up and timed calls, the threads, and one failure policy; progress goes
// through one logging callback.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <functional>
#include <optional>
#include <vector>

namespace vorel::detail {

// ---- Progress lines ---------------------------------------------------------

// Receives each progress line (with its line feed) of the searches.
struct TuneLogTarget {
    void (*sink)(const char* text, void* user);
    void* user;
};

// Prints one progress line through the current target: standard error unless
// set_tune_log replaced it.
void tune_log(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Replaces the target for the whole process ({nullptr, nullptr}: standard
// error again) and returns the previous one.
TuneLogTarget set_tune_log(TuneLogTarget target) noexcept;

// ---- Timing core -----------------------------------------------------------

// Whether a call that reports failure still gives a time.
enum class FailedCalls { kTimed, kLeftOut };

// `warmups` untimed calls, then `calls` timed ones; each call returns whether it
// succeeded, and `release` (when given) runs after each call, outside its time.
// Returns the times in milliseconds, in call order.
std::vector<double> time_calls(int warmups, int calls, FailedCalls policy, const std::function<bool()>& call,
                               const std::function<void()>& release = nullptr);

// Runs work(0) ... work(count - 1) on `count` threads and joins them all. The
// first failure (an exception of a thread, or a thread that cannot start) is
// raised after the join; the threads already running finish their work.
void run_on_threads(int count, const std::function<void(int)>& work);

// `threads` threads share one counter of items 0 .. items - 1, each taking the
// next until none is left. The first failure stops the others from taking
// more and is raised after the join.
void run_shared_queue(int threads, std::size_t items, const std::function<void(std::size_t)>& each);

// ---- Searches --------------------------------------------------------------

template <typename Result>
struct SearchOutcome {
    Result best;
    bool chosen = false;  // a candidate replaced the starting record
};

// Measures the configurations in order; measure(trial) gives a candidate or
// nullopt (left out), and a candidate replaces the best when
// better(candidate, best) holds, so on ties the earlier configuration stays.
template <typename Trial, typename Result, typename Measure, typename Better>
SearchOutcome<Result> best_of(const std::vector<Trial>& grid, Result start, Measure&& measure, Better&& better) {
    SearchOutcome<Result> outcome{start, false};
    for (const Trial& trial : grid) {
        std::optional<Result> candidate = measure(trial);
        if (candidate && better(*candidate, outcome.best)) {
            outcome.best = *candidate;
            outcome.chosen = true;
        }
    }
    return outcome;
}

}  // namespace vorel::detail
