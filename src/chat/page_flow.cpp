// PageFlow: batches in flight to the page and their acknowledgements.
#include "chat/page_flow.hpp"

#include <algorithm>

namespace lumra::chat {

// Keeps a queue of numbered batches awaiting acknowledgement and the running sum of their payload
// bytes, both under one mutex. Sending appends and adds; acknowledging pops from the front and
// subtracts, so numbers stay ascending and the sum matches the queue. Freed room then runs the
// registered wakers.
std::uint64_t PageFlow::send(std::size_t bytes) {
  std::lock_guard lock(mutex_);
  in_flight_.push_back(Sent{++last_sent_, bytes});
  bytes_ += bytes;
  return last_sent_;
}

void PageFlow::acknowledge(std::uint64_t batch) {
  std::unique_lock lock(mutex_);
  bool freed = false;
  // With 3, 4 and 5 in flight, acknowledging 4 leaves 5; a repeated 4 pops nothing and wakes
  // nobody.
  while (!in_flight_.empty() && in_flight_.front().batch <= batch) {
    bytes_ -= in_flight_.front().bytes;
    in_flight_.pop_front();
    freed = true;
  }
  if (freed) wake_all(lock);
}

void PageFlow::start_afresh() {
  std::unique_lock lock(mutex_);
  // The numbering carries on, so a late acknowledgement of an old batch cannot release a newer
  // one.
  in_flight_.clear();
  bytes_ = 0;
  wake_all(lock);
}

bool PageFlow::behind(std::size_t batches, std::size_t bytes) const {
  std::lock_guard lock(mutex_);
  return in_flight_.size() >= batches || bytes_ >= bytes;
}

bool PageFlow::hold_reader(std::size_t batches, std::size_t bytes) {
  std::lock_guard lock(mutex_);
  // Repeats the test of behind() because calling it here would lock the non-recursive mutex twice.
  const bool held = in_flight_.size() >= batches || bytes_ >= bytes;
  if (held) ++holds_;
  return held;
}

std::uint64_t PageFlow::holds() const {
  std::lock_guard lock(mutex_);
  return holds_;
}

std::size_t PageFlow::batches_in_flight() const {
  std::lock_guard lock(mutex_);
  return in_flight_.size();
}

std::size_t PageFlow::bytes_in_flight() const {
  std::lock_guard lock(mutex_);
  return bytes_;
}

std::shared_ptr<void> PageFlow::on_room(std::function<void()> wake) {
  auto held = std::make_shared<std::function<void()>>(std::move(wake));
  std::lock_guard lock(mutex_);
  std::erase_if(wakers_, [](const auto& waker) { return waker.expired(); });
  wakers_.push_back(held);
  return held;
}

void PageFlow::wake_all(std::unique_lock<std::mutex>& lock) {
  // Run outside the lock: a waker may post, or look at the flow again.
  std::vector<std::shared_ptr<std::function<void()>>> wake;
  for (const auto& waker : wakers_) {
    // The shared pointer keeps a callable alive through its run, even if its handle is dropped
    // meanwhile.
    if (auto held = waker.lock()) wake.push_back(std::move(held));
  }
  lock.unlock();
  for (const auto& fn : wake) (*fn)();
}

}  // namespace lumra::chat
