/*
 * Collects request counts, latencies and batch sizes from the route handlers and batching workers,
 * and renders them as Prometheus text. Each Histogram guards its bucket counts with its own mutex,
 * Metrics guards its per-route maps with another, and the plain totals are read with load().
 * render() takes these locks one after another, so one scrape can mix values from slightly
 * different moments.
 */
#include "metrics.h"

#include <cstdio>

namespace vorel_serve {

namespace {

// %.17g prints enough digits for any double to read back exactly.
void append_number(std::string& out, double value) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.17g", value);
    out += buffer;
}

void header(std::string& out, const char* name, const char* type, const char* help) {
    out += "# HELP ";
    out += name;
    out += ' ';
    out += help;
    out += "\n# TYPE ";
    out += name;
    out += ' ';
    out += type;
    out += '\n';
}

}  // namespace

// counts_ has one slot more than bounds_; the last slot takes values above every bound and is
// rendered as le="+Inf".
Histogram::Histogram(std::vector<double> bounds) : bounds_(std::move(bounds)), counts_(bounds_.size() + 1, 0) {}

void Histogram::observe(double value) {
    size_t bucket = 0;
    while (bucket < bounds_.size() && value > bounds_[bucket]) ++bucket;
    std::lock_guard<std::mutex> lock(mutex_);
    ++counts_[bucket];
    sum_ += value;
    ++count_;
}

void Histogram::render(std::string& out, const std::string& name) const {
    std::lock_guard<std::mutex> lock(mutex_);
    uint64_t cumulative = 0;
    // Prometheus buckets are cumulative, so each line adds the earlier slots: counts {3,1,0,2}
    // print 3, 4, 4, 6, and the +Inf line always equals count_.
    for (size_t i = 0; i <= bounds_.size(); ++i) {
        cumulative += counts_[i];
        out += name + "_bucket{le=\"";
        if (i < bounds_.size()) {
            append_number(out, bounds_[i]);
        } else {
            out += "+Inf";
        }
        out += "\"} " + std::to_string(cumulative) + '\n';
    }
    out += name + "_sum ";
    append_number(out, sum_);
    out += '\n' + name + "_count " + std::to_string(count_) + '\n';
}

Metrics::Metrics()
    : duration_({0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30}),
      batch_texts_({1, 2, 4, 8, 16, 32, 64, 128, 256, 512, 1024}) {}

// Counted when a handler is entered; request_done counts the answer, so received minus answered
// per route is roughly what is still running.
void Metrics::request_received(const std::string& route) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++received_[route];
}

void Metrics::request_done(const std::string& route, int status, double seconds) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The map key is the route and status pair. The duration is observed after this lock is
        // released, because the histogram has its own lock.
        ++answered_[{route, status}];
    }
    duration_.observe(seconds);
}

// These four updates are separate, so a concurrent render can see texts_ raised before batches_.
void Metrics::observe_batch(size_t texts, uint64_t tokens) {
    batch_texts_.observe(static_cast<double>(texts));
    texts_ += texts;
    tokens_ += tokens;
    ++batches_;
}

// Every metric gets its HELP and TYPE lines before its samples.
std::string Metrics::render() const {
    std::string out;
    header(out, "vorel_requests_received_total", "counter", "Requests that reached a route handler, by route.");
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& [route, n] : received_) {
            out += "vorel_requests_received_total{route=\"" + route + "\"} " + std::to_string(n) + '\n';
        }
        header(out, "vorel_requests_total", "counter", "Requests answered, by route and status.");
        for (const auto& [key, n] : answered_) {
            out += "vorel_requests_total{route=\"" + key.first + "\",status=\"" + std::to_string(key.second) +
                   "\"} " + std::to_string(n) + '\n';
        }
    }
    header(out, "vorel_request_duration_seconds", "histogram", "Time from the request's body to its answer.");
    duration_.render(out, "vorel_request_duration_seconds");
    header(out, "vorel_batch_size", "histogram", "Texts per library call of the batching workers.");
    batch_texts_.render(out, "vorel_batch_size");
    header(out, "vorel_queue_depth", "gauge", "Requests queued or running at the batching workers.");
    // Gauges are read once, at the moment of rendering.
    out += "vorel_queue_depth " + std::to_string(queue_depth_.load()) + '\n';
    header(out, "vorel_requests_in_flight", "gauge", "Requests inside a route handler.");
    out += "vorel_requests_in_flight " + std::to_string(in_flight.load()) + '\n';
    header(out, "vorel_texts_embedded_total", "counter", "Texts run through the batching workers.");
    out += "vorel_texts_embedded_total " + std::to_string(texts_.load()) + '\n';
    header(out, "vorel_tokens_embedded_total", "counter", "Tokens of those texts (after truncation).");
    out += "vorel_tokens_embedded_total " + std::to_string(tokens_.load()) + '\n';
    header(out, "vorel_batches_total", "counter", "Library calls of the batching workers.");
    out += "vorel_batches_total " + std::to_string(batches_.load()) + '\n';
    return out;
}

}  // namespace vorel_serve
