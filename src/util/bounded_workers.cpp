#include "util/bounded_workers.hpp"

#include <system_error>

namespace tq::util {

BoundedWorkers::BoundedWorkers(size_t workers, size_t queue)
    : max_workers_(workers == 0 ? 1 : workers), max_queue_(queue) {}

BoundedWorkers::~BoundedWorkers() {
    {
        std::lock_guard lock(mu_);
        closing_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
}

bool BoundedWorkers::try_submit(std::function<void()> job) {
    std::unique_lock lock(mu_);
    if (closing_) return false;
    // Only work that no idle worker will pick up needs a place in the queue.
    const size_t waiting = queue_.size() + 1;
    const bool needs_thread = waiting > idle_ && threads_.size() < max_workers_;
    if (!needs_thread && waiting > idle_ + max_queue_) return false;
    if (needs_thread) {
        try {
            threads_.emplace_back([this] { work(); });
            ++idle_;  // counted idle until it takes a job
        } catch (const std::system_error&) {
            // Out of threads: fall back on the workers already there.
            if (threads_.empty() || waiting > idle_ + max_queue_) return false;
        }
    }
    queue_.push_back(std::move(job));
    lock.unlock();
    cv_.notify_one();
    return true;
}

size_t BoundedWorkers::pending() const {
    std::lock_guard lock(mu_);
    return queue_.size() + running_;
}

size_t BoundedWorkers::threads() const {
    std::lock_guard lock(mu_);
    return threads_.size();
}

void BoundedWorkers::work() {
    std::unique_lock lock(mu_);
    for (;;) {
        cv_.wait(lock, [&] { return closing_ || !queue_.empty(); });
        if (queue_.empty()) return;  // closing with nothing left
        auto job = std::move(queue_.front());
        queue_.pop_front();
        --idle_;
        ++running_;
        lock.unlock();
        try {
            job();
        } catch (...) {
            // A job's own failure must not take the worker, or the pool, down.
        }
        job = nullptr;
        lock.lock();
        --running_;
        ++idle_;
    }
}

}  // namespace tq::util
