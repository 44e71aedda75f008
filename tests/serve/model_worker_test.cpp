// The batching worker of vorel-serve: which waiting requests share a library
// call, how a request larger than the limits is split, and that every request
// gets its own rows in its own order.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "metrics.h"
#include "model_worker.h"

namespace vorel_serve {
namespace {

// A text is "<job>.<index>:<tokens>"; its one-float row is job * 100 + index.
std::string text_of(int job, int index, int tokens) {
    return std::to_string(job) + "." + std::to_string(index) + ":" + std::to_string(tokens);
}
float row_of(const std::string& text) {
    const size_t dot = text.find('.');
    return std::stof(text.substr(0, dot)) * 100 + std::stof(text.substr(dot + 1));
}

// Drives one worker: the first batch (a one-text blocker) holds the worker
// until every job of the case is queued, so the case's jobs all wait together.
class Harness {
public:
    Harness(int64_t max_tokens, int max_requests) {
        WorkerHooks hooks;
        hooks.measure = [](Job& job) {
            for (const std::string& t : job.texts) {
                const int tokens = std::stoi(t.substr(t.find(':') + 1));
                if (tokens < 0) {
                    job.fail(FailureKind::Validation, "too long: " + t);
                    return;
                }
                job.tokens.push_back(static_cast<size_t>(tokens));
            }
            job.dense.assign(job.texts.size(), -1.0f);
        };
        hooks.run = [this](const std::vector<const char*>& texts, const std::vector<Segment>& segments) {
            if (!blocked_once_) {
                blocked_once_ = true;
                entered_.set_value();
                gate_.get_future().wait();
                return;
            }
            std::vector<std::string> batch(texts.begin(), texts.end());
            {
                std::lock_guard<std::mutex> lock(mutex_);
                batches_.push_back(batch);
            }
            for (const std::string& t : batch) {
                if (t.find("boom") != std::string::npos) throw std::runtime_error("backend failed");
            }
            size_t k = 0;
            for (const Segment& s : segments) {
                for (size_t i = 0; i < s.count; ++i) s.job->dense[s.start + i] = row_of(batch[k++]);
            }
        };
        worker_ = std::make_unique<ModelWorker>("test", hooks, max_tokens, max_requests, metrics_);
        auto blocker = std::make_shared<Job>();
        blocker->texts = {"0.0:1"};
        blocker_done_ = blocker->finished.get_future();
        worker_->submit(blocker);
        entered_.get_future().wait();
    }

    void submit(const JobPtr& job) {
        futures_.push_back(job->finished.get_future());
        worker_->submit(job);
    }

    // Lets the worker go and waits for every submitted job.
    void release() {
        gate_.set_value();
        blocker_done_.wait();
        for (auto& f : futures_) {
            ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        }
        worker_->stop();
    }

    std::vector<std::vector<std::string>> batches() {
        std::lock_guard<std::mutex> lock(mutex_);
        return batches_;
    }

private:
    Metrics metrics_;
    std::unique_ptr<ModelWorker> worker_;
    bool blocked_once_ = false;
    std::promise<void> entered_, gate_;
    std::future<void> blocker_done_;
    std::vector<std::future<void>> futures_;
    std::mutex mutex_;
    std::vector<std::vector<std::string>> batches_;
};

struct Case {
    const char* name;
    int64_t max_tokens;
    int max_requests;
    // Token counts of each job's texts; a negative count fails the job's
    // measuring; an empty job is a solo job.
    std::vector<std::vector<int>> jobs;
    // Each job's batch key (all 0 when empty).
    std::vector<uint64_t> keys;
    // Expected batches as (job, text index) pairs; {-1, -1} marks a solo job's turn.
    std::vector<std::vector<std::pair<int, int>>> batches;
};

TEST(ModelWorker, GathersWaitingJobsWithinTheLimitsAndGivesEachItsRows) {
    const std::vector<Case> cases = {
        {"waiting jobs share one call", 100, 0, {{10, 10}, {10}, {10, 10, 10}},
         {}, {{{1, 0}, {1, 1}, {2, 0}, {3, 0}, {3, 1}, {3, 2}}}},
        {"request limit", 100, 2, {{10}, {10}, {10}}, {}, {{{1, 0}, {2, 0}}, {{3, 0}}}},
        {"a job over the token limit is split", 25, 0, {{10, 10, 10}, {10}},
         {}, {{{1, 0}, {1, 1}}, {{1, 2}, {2, 0}}}},
        {"a text over the limit runs alone", 5, 0, {{10}, {3}}, {}, {{{1, 0}}, {{2, 0}}}},
        {"a solo job is not overtaken", 100, 0, {{10}, {}, {10}}, {}, {{{1, 0}}, {{-1, -1}}, {{3, 0}}}},
        {"a refused job leaves the others", 100, 0, {{10}, {5, -1}, {10}}, {}, {{{1, 0}, {3, 0}}}},
        {"other call settings end the batch", 100, 0, {{10}, {10}, {10}, {10}}, {0, 0, 1, 0},
         {{{1, 0}, {2, 0}}, {{3, 0}}, {{4, 0}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness harness(c.max_tokens, c.max_requests);
        std::vector<JobPtr> jobs;
        for (size_t j = 0; j < c.jobs.size(); ++j) {
            auto job = std::make_shared<Job>();
            const int id = static_cast<int>(j) + 1;
            for (size_t i = 0; i < c.jobs[j].size(); ++i) job->texts.push_back(text_of(id, static_cast<int>(i), c.jobs[j][i]));
            if (!c.keys.empty()) job->batch_key = c.keys[j];
            if (c.jobs[j].empty()) {
                job->solo = [](Job&) {};
            }
            jobs.push_back(job);
            harness.submit(job);
        }
        harness.release();
        std::vector<std::vector<std::pair<int, int>>> seen;
        for (const auto& batch : harness.batches()) {
            std::vector<std::pair<int, int>> ids;
            for (const std::string& t : batch) ids.emplace_back(std::stoi(t), std::stoi(t.substr(t.find('.') + 1)));
            seen.push_back(ids);
        }
        // Solo turns do not pass through run; check them by order instead.
        std::vector<std::vector<std::pair<int, int>>> expected;
        for (const auto& b : c.batches) {
            if (b.front().first >= 0) expected.push_back(b);
        }
        EXPECT_EQ(seen, expected);
        for (size_t j = 0; j < jobs.size(); ++j) {
            const Job& job = *jobs[j];
            bool refused = false;
            for (int t : c.jobs[j]) refused = refused || t < 0;
            if (refused) {
                EXPECT_EQ(job.failure, FailureKind::Validation);
                continue;
            }
            EXPECT_EQ(job.failure, FailureKind::None);
            for (size_t i = 0; i < job.texts.size(); ++i) {
                EXPECT_EQ(job.dense[i], static_cast<float>((j + 1) * 100 + i)) << job.texts[i];
            }
        }
    }
}

TEST(ModelWorker, ABackendFailureFailsTheJobsOfThatCallOnly) {
    Harness harness(20, 0);
    auto split = std::make_shared<Job>();  // its first two texts run in the failing call
    split->texts = {text_of(1, 0, 10), text_of(1, 1, 10) + "boom", text_of(1, 2, 10)};
    auto later = std::make_shared<Job>();
    later->texts = {text_of(2, 0, 10)};
    harness.submit(split);
    harness.submit(later);
    harness.release();
    EXPECT_EQ(split->failure, FailureKind::Backend);
    EXPECT_EQ(split->message, "backend failed");
    EXPECT_EQ(later->failure, FailureKind::None);
    EXPECT_EQ(later->dense[0], 200.0f);
    // The failed job's third text never ran.
    for (const auto& batch : harness.batches()) {
        for (const std::string& t : batch) EXPECT_NE(t, text_of(1, 2, 10));
    }
}

TEST(ModelWorker, JobsSubmittedAfterStopFailAtOnce) {
    Metrics metrics;
    ModelWorker worker("test", WorkerHooks{}, 10, 0, metrics);
    worker.stop();
    auto job = std::make_shared<Job>();
    job->texts = {"a"};
    auto done = job->finished.get_future();
    worker.submit(job);
    EXPECT_EQ(done.wait_for(std::chrono::seconds(1)), std::future_status::ready);
    EXPECT_EQ(job->failure, FailureKind::Backend);
}

}  // namespace
}  // namespace vorel_serve
