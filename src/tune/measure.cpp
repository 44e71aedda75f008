/*
 * Implements the timing core shared by the searches: a progress log for the whole process, a
 * timed-call loop and two ways to run work on threads. tune_log and set_tune_log share one target,
 * guarded by one mutex that is never freed, so changing the target never overlaps with a line
 * being delivered. run_on_threads starts one thread per index, collects each thread's exception in
 * a FirstFailure, and rethrows the first one only after every started thread has been joined.
 * run_shared_queue builds on it, using an atomic counter to hand out items.
 */
#include "tune/measure.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>
#include <mutex>
#include <string>
#include <thread>

namespace vorel::detail {

namespace {

std::mutex& log_mutex() {
    static auto* mutex = new std::mutex();  // never destroyed: threads may log during exit
    return *mutex;
}

TuneLogTarget& log_target() {
    static TuneLogTarget target{nullptr, nullptr};
    return target;
}

// The first failure of several threads, raised once all are joined.
class FirstFailure {
public:
    // Keeps only the first exception recorded; later ones are dropped. The lock makes concurrent
    // threads agree on which one came first.
    void record(std::exception_ptr failure) noexcept {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!failure_) failure_ = failure;
    }
    // Called only after all joins, so no thread writes failure_ any more and no lock is needed.
    void raise() {
        if (failure_) std::rethrow_exception(failure_);
    }

private:
    std::mutex mutex_;
    std::exception_ptr failure_;
};

}  // namespace

void tune_log(const char* format, ...) {
    char line[1024];
    va_list args;
    va_start(args, format);
    // Lines longer than the 1023 characters the buffer can hold are truncated.
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    std::lock_guard<std::mutex> lock(log_mutex());
    const TuneLogTarget target = log_target();
    if (target.sink != nullptr) {
        // The sink is called while the mutex is held, so lines never interleave. A sink must not
        // call tune_log itself, because it would wait on the same mutex.
        target.sink(line, target.user);
    } else {
        std::fputs(line, stderr);
    }
}

TuneLogTarget set_tune_log(TuneLogTarget target) noexcept {
    std::lock_guard<std::mutex> lock(log_mutex());
    const TuneLogTarget previous = log_target();
    log_target() = target;
    return previous;
}

std::vector<double> time_calls(int warmups, int calls, FailedCalls policy, const std::function<bool()>& call,
                               const std::function<void()>& release) {
    for (int i = 0; i < warmups; ++i) {
        call();
        if (release) release();
    }
    std::vector<double> times;
    times.reserve(static_cast<std::size_t>(calls > 0 ? calls : 0));
    for (int i = 0; i < calls; ++i) {
        const auto start = std::chrono::steady_clock::now();
        const bool ok = call();
        const std::chrono::duration<double, std::milli> elapsed = std::chrono::steady_clock::now() - start;
        if (release) release();
        // Warm-up results are ignored under both policies. With kLeftOut a failed call gives no
        // time, so the vector can be shorter than calls.
        if (ok || policy == FailedCalls::kTimed) times.push_back(elapsed.count());
    }
    return times;
}

void run_on_threads(int count, const std::function<void(int)>& work) {
    FirstFailure failure;
    std::vector<std::thread> threads;
    try {
        threads.reserve(static_cast<std::size_t>(count > 0 ? count : 0));
        for (int k = 0; k < count; ++k) {
            // An exception must not leave a thread (that would end the process).
            threads.emplace_back([&work, &failure, k]() noexcept {
                try {
                    work(k);
                } catch (...) {
                    failure.record(std::current_exception());
                }
            });
        }
    } catch (...) {
        failure.record(std::current_exception());
    }
    for (std::thread& thread : threads) thread.join();
    failure.raise();
}

void run_shared_queue(int threads, std::size_t items, const std::function<void(std::size_t)>& each) {
    std::atomic<std::size_t> next{0};
    run_on_threads(threads, [&](int) {
        try {
            // fetch_add gives each index to exactly one thread. Once the counter passes items,
            // every thread stops.
            for (std::size_t i = next.fetch_add(1); i < items; i = next.fetch_add(1)) each(i);
        } catch (...) {
            next.store(items);  // the others take nothing more
            throw;
        }
    });
}

}  // namespace vorel::detail
