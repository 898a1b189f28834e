// Request lanes.
#include "chat/request_lanes.hpp"

namespace lumra::chat {

void ThreadLane::post(std::unique_ptr<Job> job) {
  std::lock_guard lock(mutex_);
  if (stopping_) return;
  // The queue is measured against idle threads, not just for emptiness: with one idle thread and
  // two jobs queued, 2 > 1 starts a second thread.
  queue_.push_back(std::move(job));
  // A new thread when every idle one already has a job to take.
  if (queue_.size() > waiting_ && threads_.size() < size_) {
    threads_.emplace_back([this] { serve(); });
  } else {
    wake_.notify_one();
  }
}

void ThreadLane::stop() {
  std::vector<std::thread> threads;
  // Declared outside the locked block, so dropped jobs are destroyed after the joins and without
  // the mutex held.
  std::deque<std::unique_ptr<Job>> dropped;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    threads.swap(threads_);
    dropped.swap(queue_);
  }
  wake_.notify_all();
  for (auto& thread : threads) {
    // The last owner may be a job on this very lane, and a thread cannot join itself.
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();
    } else {
      thread.join();
    }
  }
}

std::size_t ThreadLane::threads() const {
  std::lock_guard lock(mutex_);
  return threads_.size();
}

std::size_t ThreadLane::queued() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

void ThreadLane::serve() {
  std::unique_lock lock(mutex_);
  for (;;) {
    ++waiting_;
    wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    --waiting_;
    if (stopping_) return;
    std::unique_ptr<Job> job = std::move(queue_.front());
    queue_.pop_front();
    // Running and destroying the job both happen unlocked, so `post` and `stop` never wait for a
    // request.
    lock.unlock();
    job->run();
    job.reset();
    lock.lock();
  }
}

}  // namespace lumra::chat
