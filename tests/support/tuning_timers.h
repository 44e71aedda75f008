// Measuring steps for the tuning searches in tests: given times, or the
// library's own step limited to the first configurations.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace vorel::test {

// Answers the i-th configuration with times[i] (missing: its handle could not
// be created) and records the number of timed calls each one was asked for.
inline auto scripted_times(std::map<int, std::vector<double>> times, std::vector<int>* calls) {
    return
        [times = std::move(times), calls, index = 0](const auto&, int n) mutable -> std::optional<std::vector<double>> {
            calls->push_back(n);
            const auto it = times.find(index++);
            if (it == times.end()) return std::nullopt;
            return it->second;
        };
}

// Lets a real search measure only its first n configurations: the measuring
// step stays the library's, the others count as not created.
template <typename Timer>
Timer first_configurations(Timer timer, int n) {
    auto seen = std::make_shared<int>(0);
    return [timer, n, seen](const auto&... args) -> decltype(timer(args...)) {
        if ((*seen)++ >= n) return std::nullopt;
        return timer(args...);
    };
}

}  // namespace vorel::test
