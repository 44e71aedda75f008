/*
 * Runs one worker thread that turns submitted jobs into batched library calls. submit appends to
 * queue_ under mutex_. run moves everything from queue_ into pending_, which only the worker
 * thread touches, and has next_batch gather texts and segments. It then calls the run hook once,
 * credits each segment's done count and finishes the jobs whose last texts were in the batch. Solo
 * jobs and failed jobs are finished inside next_batch. Queue depth rises on an accepted submit and
 * falls in finish.
 */
#include "model_worker.h"

#include <exception>
#include <stdexcept>

#include "metrics.h"

namespace vorel_serve {

// thread_ is the last member declared, so every other member is initialised before run() starts on
// the new thread.
ModelWorker::ModelWorker(std::string name, WorkerHooks hooks, int64_t max_batch_tokens, int max_batch_requests,
                         Metrics& metrics)
    : name_(std::move(name)),
      hooks_(std::move(hooks)),
      max_batch_tokens_(max_batch_tokens),
      max_batch_requests_(max_batch_requests),
      metrics_(metrics),
      thread_([this] { run(); }) {}

ModelWorker::~ModelWorker() { stop(); }

void ModelWorker::submit(const JobPtr& job) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A rejected job never reaches queue_, so it is failed and its promise set here, outside
        // the lock, without touching queue depth.
        if (!stopping_) {
            queue_.push_back(job);
            metrics_.queue_depth_add(1);
            wake_.notify_one();
            return;
        }
    }
    job->fail(FailureKind::Backend, "the server is shutting down");
    job->finished.set_value();
}

void ModelWorker::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // run returns only once both queue_ and pending_ are empty, so jobs accepted before this
        // point still run before join returns.
        stopping_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable()) thread_.join();
}

void ModelWorker::finish(const JobPtr& job) {
    metrics_.queue_depth_add(-1);
    job->finished.set_value();
}

// Worked case with max_batch_tokens 100 and job A costing 40, 40 and 40: two texts are taken (80),
// the third would make 120, so the segment is {A, 0, 2} and A stays at the front with cursor 2 for
// the next call.
bool ModelWorker::next_batch(std::vector<const char*>& texts, std::vector<Segment>& segments,
                             std::vector<JobPtr>& gathered) {
    int64_t tokens = 0;
    int requests = 0;
    while (!pending_.empty()) {
        const JobPtr job = pending_.front();
        if (job->solo) {
            // A solo job never shares a call, so it waits until the texts gathered so far have
            // run.
            if (!segments.empty()) break;  // runs after the batch gathered so far
            pending_.pop_front();
            try {
                job->solo(*job);
            } catch (const std::exception& e) {
                job->fail(FailureKind::Backend, e.what());
            }
            finish(job);
            continue;
        }
        // Measured once even when the job is split over several batches.
        if (!job->measured) {
            job->measured = true;
            try {
                hooks_.measure(*job);
            } catch (const std::exception& e) {
                job->fail(FailureKind::Backend, e.what());
            }
        }
        // Refused when measured, or failed in an earlier batch: its other texts do not run.
        if (job->failure != FailureKind::None || job->texts.empty()) {
            pending_.pop_front();
            finish(job);
            continue;
        }
        // requests counts jobs with texts in this batch; a limit of 0 disables the check.
        if (max_batch_requests_ > 0 && requests == max_batch_requests_) break;
        // Ends the batch rather than skipping ahead, which keeps arrival order.
        if (!segments.empty() && job->batch_key != segments.front().job->batch_key) break;
        ++requests;
        const size_t start = job->cursor;
        while (job->cursor < job->texts.size()) {
            const int64_t cost = static_cast<int64_t>(job->tokens[job->cursor]);
            // The first text of a batch is always taken, so a single text over the limit still
            // runs alone.
            if (!texts.empty() && tokens + cost > max_batch_tokens_) break;
            tokens += cost;
            texts.push_back(job->texts[job->cursor].c_str());
            ++job->cursor;
        }
        // No segment when nothing was taken, as when the job's next text does not fit a batch that
        // already has texts.
        if (job->cursor > start) segments.push_back({job.get(), start, job->cursor - start});
        if (job->cursor < job->texts.size()) break;  // the batch is full; the rest goes in the next one
        gathered.push_back(job);
        pending_.pop_front();
    }
    // With a bounding measure hook the tokens metric gets 0 rather than the bound.
    if (!texts.empty()) metrics_.observe_batch(texts.size(), hooks_.exact_tokens ? static_cast<uint64_t>(tokens) : 0);
    return !texts.empty();
}

void ModelWorker::run() {
    std::vector<const char*> texts;
    std::vector<Segment> segments;
    std::vector<JobPtr> gathered;  // jobs whose last texts are in the current batch
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            // Jobs that arrived while the last batch ran join the next one.
            if (pending_.empty()) wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
            // With the wait predicate, both deques are empty here only when stopping_ is set.
            if (pending_.empty() && queue_.empty()) return;  // stopping, and nothing left
            while (!queue_.empty()) {
                pending_.push_back(std::move(queue_.front()));
                queue_.pop_front();
            }
        }
        texts.clear();
        segments.clear();
        gathered.clear();
        // False when every pending job was solo or failed and is already finished.
        if (!next_batch(texts, segments, gathered)) continue;
        try {
            hooks_.run(texts, segments);
        } catch (const std::exception& e) {
            // Every job in the failed call is marked; a split job then stops at next_batch's
            // failure check without running its other texts.
            for (const Segment& s : segments) s.job->fail(FailureKind::Backend, e.what());
        }
        for (const Segment& s : segments) s.job->done += s.count;
        // Only jobs whose last texts ran are finished; a split job stays at the front of pending_.
        for (const JobPtr& job : gathered) finish(job);
    }
}

}  // namespace vorel_serve
