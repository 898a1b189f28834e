// PageFlow: the socket's batches of frames on their way to the page, from the moment the main
// thread hands one over until the page's bridge acknowledges that it dispatched its frames.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace lumra::chat {

// Safe from any thread. Batches are numbered 1, 2, … for the life of the program; the page
// acknowledges by number, and a number covers every batch before it too, so a repeated or a
// lost acknowledgement is harmless. A number beyond the last batch sent counts as the last.
class PageFlow {
 public:
  // A batch whose payload is `bytes` long goes to the page: answers its number.
  std::uint64_t send(std::size_t bytes);
  // The page dispatched every batch up to `batch`.
  void acknowledge(std::uint64_t batch);
  // Nothing sent so far is waited for any more: a new page (whose bridge never saw the
  // batches sent to the old one) or a new connection starts fresh.
  void start_afresh();

  // Whether the page is `batches` batches, or `bytes` bytes of payload, behind.
  bool behind(std::size_t batches, std::size_t bytes) const;
  // As `behind`, asked by a reader that then waits for room; counts the times it answered
  // true (`holds`).
  bool hold_reader(std::size_t batches, std::size_t bytes);
  std::uint64_t holds() const;
  // How many batches and bytes wait for an acknowledgement.
  std::size_t batches_in_flight() const;
  std::size_t bytes_in_flight() const;

  // Runs `wake` (from whichever thread acknowledged) after every acknowledgement or fresh
  // start, for as long as the answered handle is kept.
  std::shared_ptr<void> on_room(std::function<void()> wake);

 private:
  struct Sent {
    std::uint64_t batch;
    std::size_t bytes;
  };
  void wake_all(std::unique_lock<std::mutex>& lock);

  mutable std::mutex mutex_;
  std::uint64_t last_sent_ = 0;
  std::deque<Sent> in_flight_;
  std::size_t bytes_ = 0;
  std::uint64_t holds_ = 0;
  std::vector<std::weak_ptr<std::function<void()>>> wakers_;
};

}  // namespace lumra::chat
