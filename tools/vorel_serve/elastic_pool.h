// The connection threads of the HTTP server: started on demand up to a cap
// and kept for later connections, so an idle server holds few threads while
// a burst of clients each gets its own. Connections beyond the cap wait.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <httplib.h>

namespace vorel_serve {

class ElasticPool : public httplib::TaskQueue {
public:
    explicit ElasticPool(size_t max_threads) : max_threads_(max_threads) {}
    ~ElasticPool() override { shutdown(); }

    void enqueue(std::function<void()> fn) override {
        std::lock_guard<std::mutex> lock(mutex_);
        jobs_.push_back(std::move(fn));
        if (!stopping_ && idle_ < jobs_.size() && threads_.size() < max_threads_) {
            threads_.emplace_back([this] { work(); });
        }
        wake_.notify_one();
    }

    // Runs every queued job, then joins the threads.
    void shutdown() override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stopping_) return;
            stopping_ = true;
        }
        wake_.notify_all();
        for (std::thread& t : threads_) t.join();  // no thread starts once stopping_ is set
    }

private:
    void work() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            ++idle_;
            wake_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
            --idle_;
            if (jobs_.empty()) return;
            std::function<void()> job = std::move(jobs_.front());
            jobs_.pop_front();
            lock.unlock();
            job();
            lock.lock();
        }
    }

    const size_t max_threads_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    std::vector<std::thread> threads_;
    size_t idle_ = 0;
    bool stopping_ = false;
};

}  // namespace vorel_serve
