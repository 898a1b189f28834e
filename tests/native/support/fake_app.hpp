// FakeAppHandle: an AppHandle for tests, with a real Runtime, recorded events and window
// calls, and a main-thread queue the test drains. RecordingReply: captures a call's answer.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <typeindex>
#include <variant>
#include <vector>

#include "base/app_handle.hpp"
#include "base/invocation.hpp"
#include "base/runtime.hpp"

namespace lumra::testing {

struct EmittedEvent {
  std::string event;
  std::string json_payload;
};

class FakeAppHandle : public base::AppHandle {
 public:
  explicit FakeAppHandle(base::RuntimeOptions options = {.workers = 2, .blocking_threads = 8});
  ~FakeAppHandle() override;

  std::string package_name() const override { return "Lumra Chat"; }
  std::string package_version() const override { return "0.17.0-build.23"; }
  std::string application_identifier() const override { return "example.lumra.chat"; }
  base::Runtime& runtime() override { return runtime_; }

  // Queued; run by `drain_main` (or at once when `run_main_inline` is set).
  void post_main(std::function<void()> fn) override;
  void emit(std::string_view event, std::string json_payload) override;

  void show_main_window() override;
  void set_theme(base::Theme theme) override;
  void set_badge(std::optional<std::int64_t> count) override;
  void request_attention() override;

  void manage(std::type_index type, std::shared_ptr<void> value) override;
  std::shared_ptr<void> find_managed(std::type_index type) const override;
  using base::AppHandle::manage;

  // Runs everything queued for the main thread (and what that queues), in order; answers how
  // many functions ran.
  std::size_t drain_main();
  void set_run_main_inline(bool inline_main);

  // Runs after every emitted event is recorded, on the emitting thread (the page's side of an
  // event, such as acknowledging a batch).
  void set_on_emit(std::function<void(const EmittedEvent&)> on_emit);

  std::vector<EmittedEvent> events() const;
  // Waits until at least `count` events were emitted; false on time-out.
  bool wait_for_events(std::size_t count, std::chrono::milliseconds timeout);

  // Window calls, in the order made: "show", "theme:dark", "badge:12", "badge:none", "attention".
  std::vector<std::string> window_calls() const;

 private:
  void record(std::string call);

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> main_queue_;
  bool run_main_inline_ = false;
  std::vector<EmittedEvent> events_;
  std::function<void(const EmittedEvent&)> on_emit_;
  std::vector<std::string> window_calls_;
  std::map<std::type_index, std::shared_ptr<void>> managed_;
  // Last member: destroyed (and joined) first, while the rest is still alive.
  base::Runtime runtime_;
};

// One answer to a call.
struct Answer {
  enum class Kind { json, bytes, rejected };
  Kind kind = Kind::json;
  std::string text;  // the JSON text, or the rejection text
  base::Bytes bytes;
  std::thread::id thread;  // where the answer was given
};

class RecordingReply : public base::Reply {
 public:
  void resolve_json(std::string json_text) override;
  void resolve_bytes(base::Bytes bytes) override;
  void reject(std::string text) override;

  // The first answer, waiting up to `timeout` for it.
  std::optional<Answer> wait(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // The first answer if one came already.
  std::optional<Answer> answer() const;
  // How many times the call was answered (later answers are counted, not kept).
  int answer_count() const;

 private:
  void take(Answer answer);

  mutable std::mutex mutex_;
  std::condition_variable answered_;
  std::optional<Answer> answer_;
  int count_ = 0;
};

}  // namespace lumra::testing
