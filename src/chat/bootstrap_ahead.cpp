// The bootstrap asked for ahead of the page.
#include "chat/bootstrap_ahead.hpp"

#include <utility>

#include "base/runtime.hpp"
#include "chat/api_call.hpp"
#include "chat/api_command.hpp"
#include "chat/request_lanes.hpp"

namespace lumra::chat {

namespace {

// How often a page's request waiting for the answer looks at the runtime's stop flag.
constexpr std::chrono::milliseconds STOP_LOOK{100};

// Finishes the answer without a text when the asking job ends early or is dropped unrun (a
// runtime that stops drops the jobs still queued), so that nobody waits for it for ever.
struct FinishGuard {
  explicit FinishGuard(std::shared_ptr<BootstrapAhead> ahead) : ahead(std::move(ahead)) {}
  FinishGuard(const FinishGuard&) = delete;
  FinishGuard(FinishGuard&&) noexcept = default;
  ~FinishGuard() {
    if (ahead) ahead->finish(std::nullopt, {}, {});
  }
  std::shared_ptr<BootstrapAhead> ahead;
};

boost::asio::awaitable<void> ask(std::shared_ptr<ChatState> chat, std::shared_ptr<BootstrapAhead> ahead) {
  auto job = [chat = std::move(chat), guard = FinishGuard{std::move(ahead)}]() mutable {
    // Waits for the stored session when the keyring is still reading it.
    const std::optional<Session> session = chat->session();
    if (!session) {
      guard.ahead->finish(std::nullopt, {}, {});
      return false;
    }
    // The server asked: an answer from any other (a 421 and a rediscovery during the call, or
    // a move by anybody else) is not given to the page.
    const std::string server = current_server(*chat).href();
    ApiTimeouts timeouts;
    timeouts.total = chat->deadlines.api;
    const auto outcome = api_call(*chat, "GET", "bootstrap", std::nullopt, "application/json", true, timeouts);
    // Whatever the server answered is what the page would have read had it asked then; without
    // an answer (no connection yet, a broken one) the page asks again itself.
    std::optional<std::string> text;
    if (outcome.ok()) text = api_reply_text(outcome);
    guard.ahead->finish(std::move(text), session->token, server);
    chat.reset();
    return true;
  };
  co_await run_in_lane(Lane::api, std::move(job));
}

}  // namespace

void BootstrapAhead::finish(std::optional<std::string> text, std::string token, std::string server) {
  {
    std::lock_guard lock(mutex_);
    if (done_) return;
    done_ = true;
    text_ = std::move(text);
    token_ = std::move(token);
    server_ = std::move(server);
    at_ = std::chrono::steady_clock::now();
  }
  finished_.notify_all();
}

std::optional<std::string> BootstrapAhead::take(const ChatState& chat) {
  const std::atomic<bool>* stopping = base::blocking_stop_flag();
  std::unique_lock lock(mutex_);
  while (!done_) {
    if (stopping != nullptr && stopping->load()) return std::nullopt;
    finished_.wait_for(lock, STOP_LOOK);
  }
  if (!text_) return std::nullopt;
  const std::optional<Session> session = chat.session();
  if (!session || session->token.empty() || token_ != session->token || server_ != current_server(chat).href())
    return std::nullopt;
  if (std::chrono::steady_clock::now() - at_ > BOOTSTRAP_AHEAD_FRESH) return std::nullopt;
  return std::exchange(text_, std::nullopt);
}

void ask_bootstrap_ahead(base::AppHandle& app, const std::shared_ptr<ChatState>& chat) {
  auto ahead = std::make_shared<BootstrapAhead>();
  chat->set_bootstrap_ahead(ahead);
  app.runtime().spawn(ask(chat, std::move(ahead)));
}

}  // namespace lumra::chat
