#pragma once
// A fixed number of worker threads with a short queue, for work a peer we do
// not control can make us start (relayed requests and the like). Work beyond
// the queue is refused at once, so a flood costs a refusal, never a thread.
// Threads start on demand up to the limit; a thread that cannot be started
// is a refusal, not an exception.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tq::util {

class BoundedWorkers {
  public:
    BoundedWorkers(size_t workers, size_t queue);
    // Runs what is queued, then joins every worker.
    ~BoundedWorkers();
    BoundedWorkers(const BoundedWorkers&) = delete;
    BoundedWorkers& operator=(const BoundedWorkers&) = delete;

    // False when the job was refused: every worker busy and the queue full,
    // no worker could be started, or the pool is closing.
    [[nodiscard]] bool try_submit(std::function<void()> job);
    // Jobs running or waiting.
    size_t pending() const;
    size_t threads() const;

  private:
    void work();

    const size_t max_workers_;
    const size_t max_queue_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> queue_;
    std::vector<std::thread> threads_;
    size_t idle_ = 0;
    size_t running_ = 0;
    bool closing_ = false;
};

}  // namespace tq::util
