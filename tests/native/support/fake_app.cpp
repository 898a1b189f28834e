// The fake application handle and the recording reply used by the native tests.
#include "support/fake_app.hpp"

#include <utility>

namespace lumra::testing {

// Stands in for the application: it records events and window calls, queues main-thread work until
// a test drains it, and runs tasks on a real runtime. One mutex guards that state, and functions
// supplied by callers run after it is released, so they may call back into the handle. The reply
// class has its own mutex, keeps the first answer and wakes waiters.
FakeAppHandle::FakeAppHandle(base::RuntimeOptions options) : runtime_(options) {}

// Shuts the runtime down while the other members still exist, since tasks on it may be posting or
// emitting.
FakeAppHandle::~FakeAppHandle() { runtime_.shutdown(); }

void FakeAppHandle::post_main(std::function<void()> fn) {
  {
    std::lock_guard lock(mutex_);
    if (!run_main_inline_) {
      main_queue_.push_back(std::move(fn));
      changed_.notify_all();
      return;
    }
  }
  fn();
}

std::size_t FakeAppHandle::drain_main() {
  std::size_t ran = 0;
  for (;;) {
    std::function<void()> next;
    {
      // The lock is taken anew for each function, so one that posts another does not deadlock, and
      // the new one runs in the same drain: a queued function that posts one more gives 2.
      std::lock_guard lock(mutex_);
      if (main_queue_.empty()) return ran;
      next = std::move(main_queue_.front());
      main_queue_.pop_front();
    }
    next();
    ++ran;
  }
}

void FakeAppHandle::set_run_main_inline(bool inline_main) {
  {
    std::lock_guard lock(mutex_);
    run_main_inline_ = inline_main;
  }
  // Runs what was queued before the switch, on the calling thread; a post from another thread may
  // now run ahead of it.
  if (inline_main) drain_main();
}

void FakeAppHandle::emit(std::string_view event, std::string json_payload) {
  std::function<void(const EmittedEvent&)> on_emit;
  EmittedEvent copy;
  {
    std::lock_guard lock(mutex_);
    events_.push_back({std::string(event), std::move(json_payload)});
    on_emit = on_emit_;
    // Copied under the lock because a later emit can reallocate events_ while the callback still
    // reads its event.
    if (on_emit) copy = events_.back();
    changed_.notify_all();
  }
  if (on_emit) on_emit(copy);
}

void FakeAppHandle::set_on_emit(std::function<void(const EmittedEvent&)> on_emit) {
  std::lock_guard lock(mutex_);
  on_emit_ = std::move(on_emit);
}

std::vector<EmittedEvent> FakeAppHandle::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

bool FakeAppHandle::wait_for_events(std::size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // Counts events since construction, not since this call, so it returns at once if enough are
  // already there.
  return changed_.wait_for(lock, timeout, [&] { return events_.size() >= count; });
}

void FakeAppHandle::record(std::string call) {
  std::lock_guard lock(mutex_);
  window_calls_.push_back(std::move(call));
}

void FakeAppHandle::show_main_window() { record("show"); }

void FakeAppHandle::set_theme(base::Theme theme) {
  switch (theme) {
    case base::Theme::light:
      return record("theme:light");
    case base::Theme::dark:
      return record("theme:dark");
    case base::Theme::system:
      return record("theme:system");
  }
}

void FakeAppHandle::set_badge(std::optional<std::int64_t> count) {
  record(count ? "badge:" + std::to_string(*count) : std::string("badge:none"));
}

void FakeAppHandle::request_attention() { record("attention"); }

std::vector<std::string> FakeAppHandle::window_calls() const {
  std::lock_guard lock(mutex_);
  return window_calls_;
}

void FakeAppHandle::manage(std::type_index type, std::shared_ptr<void> value) {
  std::lock_guard lock(mutex_);
  managed_[type] = std::move(value);
}

std::shared_ptr<void> FakeAppHandle::find_managed(std::type_index type) const {
  std::lock_guard lock(mutex_);
  const auto found = managed_.find(type);
  return found == managed_.end() ? nullptr : found->second;
}

void RecordingReply::take(Answer answer) {
  std::lock_guard lock(mutex_);
  ++count_;
  answer.thread = std::this_thread::get_id();
  // A resolve followed by a reject leaves the first answer in place with a count of 2.
  if (!answer_) answer_ = std::move(answer);
  answered_.notify_all();
}

void RecordingReply::resolve_json(std::string json_text) {
  take({Answer::Kind::json, std::move(json_text), {}, {}});
}

void RecordingReply::resolve_bytes(base::Bytes bytes) { take({Answer::Kind::bytes, {}, std::move(bytes), {}}); }

void RecordingReply::reject(std::string text) { take({Answer::Kind::rejected, std::move(text), {}, {}}); }

std::optional<Answer> RecordingReply::wait(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // The result is not needed: on a time-out answer_ is still empty, so nullopt is returned.
  answered_.wait_for(lock, timeout, [&] { return answer_.has_value(); });
  return answer_;
}

std::optional<Answer> RecordingReply::answer() const {
  std::lock_guard lock(mutex_);
  return answer_;
}

int RecordingReply::answer_count() const {
  std::lock_guard lock(mutex_);
  return count_;
}

}  // namespace lumra::testing
