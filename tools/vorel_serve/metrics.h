// Counters of the server, rendered in the Prometheus text format.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace vorel_serve {

// A histogram over fixed upper bounds (the last bucket is +Inf).
class Histogram {
public:
    explicit Histogram(std::vector<double> bounds);
    void observe(double value);
    void render(std::string& out, const std::string& name) const;

private:
    const std::vector<double> bounds_;
    mutable std::mutex mutex_;
    std::vector<uint64_t> counts_;  // one per bound, plus +Inf
    double sum_ = 0;
    uint64_t count_ = 0;
};

class Metrics {
public:
    Metrics();
    // route: one of the served routes, else "other".
    void request_received(const std::string& route);
    void request_done(const std::string& route, int status, double seconds);
    void observe_batch(size_t texts, uint64_t tokens);
    void queue_depth_add(int delta) { queue_depth_ += delta; }
    std::atomic<int> in_flight{0};

    std::string render() const;

private:
    mutable std::mutex mutex_;
    std::map<std::string, uint64_t> received_;                   // by route
    std::map<std::pair<std::string, int>, uint64_t> answered_;  // by route and status
    Histogram duration_;
    Histogram batch_texts_;
    std::atomic<int64_t> queue_depth_{0};
    std::atomic<uint64_t> texts_{0};
    std::atomic<uint64_t> tokens_{0};
    std::atomic<uint64_t> batches_{0};
};

}  // namespace vorel_serve
