// The bootstrap asked for ahead: a signed-in launch asks the server for the page's first
// `GET bootstrap` while the window and its web engine start, and the page's own request then
// takes that answer instead of waiting for the server and the check of a large answer.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/app_handle.hpp"
#include "chat/state.hpp"

namespace lumra::chat {

// An answer asked for ahead is given to the page only this long after it came.
inline constexpr std::chrono::seconds BOOTSTRAP_AHEAD_FRESH{15};

class BootstrapAhead {
 public:
  // The asking job's outcome, once (later calls change nothing): the page's answer text when
  // the server answered (any status), else none, and the session's token and the server it
  // was asked with.
  void finish(std::optional<std::string> text, std::string token, std::string server);
  // Waits for `finish` (or the runtime's stop) and answers the text when it was asked with
  // `chat`'s current session at its current server, no longer ago than BOOTSTRAP_AHEAD_FRESH;
  // none otherwise, and the page's request goes to the server. Blocking; answers once.
  std::optional<std::string> take(const ChatState& chat);

 private:
  std::mutex mutex_;
  std::condition_variable finished_;
  bool done_ = false;
  std::optional<std::string> text_;
  std::string token_;
  std::string server_;
  std::chrono::steady_clock::time_point at_;
};

// Starts asking for the bootstrap on the `api` lane and leaves the answer in `chat` for the
// page's first request. Without a session (once the stored one has been read) nothing is
// asked.
void ask_bootstrap_ahead(base::AppHandle& app, const std::shared_ptr<ChatState>& chat);

}  // namespace lumra::chat
