// Serialises the calls on one handle: its working buffers, tokenizer scratch,
// session and statistics are shared by every call, so two threads calling the
// same handle take turns.
#pragma once

#include <atomic>
#include <mutex>
#include <thread>

#include "frame/error.h"

namespace vorel::detail {

class CallLock {
public:
    // Holds the lock for one call; releases it on every way out.
    class Guard {
    public:
        explicit Guard(CallLock* lock) noexcept : lock_(lock) {}
        ~Guard() {
            if (lock_ != nullptr) lock_->release();
        }
        Guard(Guard&& other) noexcept : lock_(other.lock_) { other.lock_ = nullptr; }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        Guard& operator=(Guard&&) = delete;

    private:
        CallLock* lock_;
    };

    // Waits until no other thread is inside a call on the handle. A thread
    // that already holds it (a stream callback calling its own handle) would
    // wait for itself, or overwrite the buffers the running call still
    // reads: that fails with `status` instead.
    Guard enter(vorel_status_t status) {
        if (held_by_this_thread()) {
            throw Error(status, "The handle is already in a call on this thread (a callback called its own handle)");
        }
        mutex_.lock();
        owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
        return Guard(this);
    }

    // For readers that cannot fail (statistics): the lock, or nothing when
    // this thread already holds it (the running call then is paused in a
    // callback and changes nothing meanwhile).
    Guard enter_for_reading() {
        if (held_by_this_thread()) return Guard(nullptr);
        mutex_.lock();
        owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
        return Guard(this);
    }

private:
    // Only the thread that stored its id can see it there, so the relaxed
    // load answers "is it me" exactly.
    bool held_by_this_thread() const noexcept {
        return owner_.load(std::memory_order_relaxed) == std::this_thread::get_id();
    }
    void release() noexcept {
        owner_.store(std::thread::id(), std::memory_order_relaxed);
        mutex_.unlock();
    }

    std::mutex mutex_;
    std::atomic<std::thread::id> owner_{};
};

}  // namespace vorel::detail
