// Updates: the update feature's shared state, and the background thread that checks
// periodically.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/app_handle.hpp"

namespace lumra::updates {

// A downloaded, verified update waiting to be installed.
struct PendingUpdate {};

class Updates {
 public:
  // Set while a check runs, so only one check runs at a time.
  std::atomic<bool> check_in_progress{false};

  // Runs `fn(std::optional<PendingUpdate>&)` under the pending update's lock.
  template <class F>
  decltype(auto) with_pending(F&& fn) {
    std::lock_guard lock(pending_mutex_);
    return std::forward<F>(fn)(pending_);
  }

 private:
  std::mutex pending_mutex_;
  std::optional<PendingUpdate> pending_;
};

// Starts `background_update_loop` on a detached thread with `app`. Ends the process when the
// thread cannot be started.
void start_update_thread(std::shared_ptr<base::AppHandle> app);

// Calls the process-wide callback that the updater's before-exit hook runs (a do-nothing
// callback once `start_update_thread` has installed it; nothing before that).
void run_before_exit_callback();

// The periodic update check; never returns.
[[noreturn]] void background_update_loop(std::shared_ptr<base::AppHandle> app);

}  // namespace lumra::updates
