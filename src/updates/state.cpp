// The background update thread. The periodic check itself is not built yet: the loop only
// keeps its thread waiting.
#include "updates/state.hpp"

#include <chrono>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <mutex>
#include <system_error>
#include <thread>

namespace lumra::updates {

namespace {

// The process-wide slot the updater's before-exit hook calls.
std::function<void()>& before_exit_slot() {
  static std::function<void()> slot;
  return slot;
}

std::once_flag before_exit_once;
std::mutex before_exit_mutex;

}  // namespace

void start_update_thread(std::shared_ptr<base::AppHandle> app) {
  std::call_once(before_exit_once, [] {
    std::lock_guard lock(before_exit_mutex);
    before_exit_slot() = [] {};
  });
  try {
    std::thread(background_update_loop, std::move(app)).detach();
  } catch (const std::system_error& e) {
    std::cerr << "lumra-chat: failed to start the update thread: " << e.what() << '\n';
    std::exit(101);
  }
}

void run_before_exit_callback() {
  std::function<void()> callback;
  {
    std::lock_guard lock(before_exit_mutex);
    callback = before_exit_slot();
  }
  if (callback) callback();
}

void background_update_loop(std::shared_ptr<base::AppHandle> app) {
  (void)app;
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

}  // namespace lumra::updates
