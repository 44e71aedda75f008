// Dynamic batching: one queue and one worker thread per model handle.
//
// Request handlers submit jobs and wait; the worker alone calls its handle, so
// a handle is never used by two threads. Text jobs that wait together are
// merged into one library call of at most max_batch_tokens tokens and
// max_batch_requests requests (a job larger than the limit is split over
// several calls); every job gets its own rows in its own order. Jobs are
// taken in arrival order: a job with other call settings ends the batch. Solo jobs
// (tokenize, rerank) run whole, in queue order.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vorel_serve {

class Metrics;

enum class FailureKind { None, Validation, Backend };

struct SparseRow {
    std::vector<int32_t> indices;
    std::vector<float> values;
};

struct Job {
    // Text jobs: the texts, their token counts (filled once by the worker's
    // measure hook) and the rows the run hook writes.
    std::vector<std::string> texts;
    bool truncate = true;
    // Per-request settings of the library call (prompt, dimensions): jobs
    // share a call only with jobs of the same key.
    uint64_t batch_key = 0;
    std::vector<size_t> tokens;
    // Text jobs on ONNX handles: each text's ids from the measure hook, so the
    // run hook embeds them without encoding the texts again.
    std::vector<std::vector<int32_t>> ids;
    std::vector<float> dense;       // texts.size() x dim
    std::vector<SparseRow> sparse;  // one per text
    // Solo jobs: the whole work, run on the worker thread.
    std::function<void(Job&)> solo;

    FailureKind failure = FailureKind::None;
    std::string message;
    void fail(FailureKind kind, std::string text) {
        if (failure != FailureKind::None) return;
        failure = kind;
        message = std::move(text);
    }

    // Set by the worker.
    size_t cursor = 0;  // texts handed to batches
    size_t done = 0;    // texts with results
    bool measured = false;
    std::promise<void> finished;
};

using JobPtr = std::shared_ptr<Job>;

// A slice of one job inside a batch: texts [start, start + count).
struct Segment {
    Job* job;
    size_t start;
    size_t count;
};

struct WorkerHooks {
    // Fills job.tokens (one count per text) or fails the job (Validation).
    std::function<void(Job&)> measure;
    // Runs texts (the segments' texts back to back) in one library call and
    // writes each segment's rows; raises std::runtime_error with the library's
    // message on failure.
    std::function<void(const std::vector<const char*>& texts, const std::vector<Segment>& segments)> run;
    // Whether measure counts real tokens (else a bound), for the tokens metric.
    bool exact_tokens = true;
};

class ModelWorker {
public:
    ModelWorker(std::string name, WorkerHooks hooks, int64_t max_batch_tokens, int max_batch_requests,
                Metrics& metrics);
    ~ModelWorker();
    ModelWorker(const ModelWorker&) = delete;
    ModelWorker& operator=(const ModelWorker&) = delete;

    // Queues a job; wait on job->finished. Jobs submitted after stop() fail.
    void submit(const JobPtr& job);
    // Finishes every queued job, then ends the thread.
    void stop();

private:
    void run();
    // Pops solo jobs and failed jobs at the front; gathers the next batch.
    // Jobs whose last texts joined the batch move to gathered.
    bool next_batch(std::vector<const char*>& texts, std::vector<Segment>& segments, std::vector<JobPtr>& gathered);
    void finish(const JobPtr& job);

    const std::string name_;
    const WorkerHooks hooks_;
    const int64_t max_batch_tokens_;
    const int max_batch_requests_;
    Metrics& metrics_;

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<JobPtr> queue_;  // guarded by mutex_
    bool stopping_ = false;     // guarded by mutex_
    std::deque<JobPtr> pending_;  // the worker's own: jobs taken from queue_
    std::thread thread_;
};

}  // namespace vorel_serve
