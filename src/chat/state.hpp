// ChatState: the native client's one shared record (server, session, the live socket's
// outbound queue, sign-in bookkeeping), and Session, one device's sign-in at one server.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/system/error_code.hpp>

#include "base/url.hpp"
#include "chat/deadlines.hpp"
#include "chat/page_flow.hpp"

namespace lumra::chat {

struct Session {
  std::string token;   // the bearer token
  std::string device;  // the server's id of this device
  std::int64_t user = 0;

  bool operator==(const Session&) const = default;
};

namespace detail {

// The shared middle of the socket's outbound queue: texts in order, and whether either end
// has gone. The wake channel only signals "look again"; the texts live in `texts`.
struct TextQueue {
  explicit TextQueue(boost::asio::any_io_executor executor) : wake(std::move(executor), 1) {}

  std::mutex mutex;
  std::deque<std::string> texts;
  bool sender_gone = false;
  bool receiver_gone = false;
  // Called (outside the lock) after every change the receiver may wait for: a text queued or
  // the sender gone. Lets a task that waits on several things at once hear of the queue.
  std::function<void()> notify;
  // Called once each (outside the lock) when the receiver goes.
  std::vector<std::function<void()>> receiver_gone_waiters;
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> wake;
};

}  // namespace detail

// The sending end of the live socket's outbound queue (unbounded). Dropping it ends the queue:
// the receiver takes the texts already queued, then sees the end.
class SocketSender {
 public:
  explicit SocketSender(std::shared_ptr<detail::TextQueue> queue) : queue_(std::move(queue)) {}
  SocketSender(SocketSender&&) noexcept = default;
  SocketSender& operator=(SocketSender&& other) noexcept;
  SocketSender(const SocketSender&) = delete;
  SocketSender& operator=(const SocketSender&) = delete;
  ~SocketSender();

  // Queues one text; false when the receiver has gone (its socket task ended).
  bool send(std::string text) const;
  // Whether the receiving task still holds its end.
  bool receiver_alive() const;
  // Runs `fn` once the receiving task has let its end go (on that task's thread), or at once
  // when it already has. `fn` must not block.
  void when_receiver_gone(std::function<void()> fn) const;

 private:
  void close();
  std::shared_ptr<detail::TextQueue> queue_;
};

// The receiving end, owned by the socket task. Dropping it makes later sends fail.
class SocketReceiver {
 public:
  explicit SocketReceiver(std::shared_ptr<detail::TextQueue> queue) : queue_(std::move(queue)) {}
  SocketReceiver(SocketReceiver&&) noexcept = default;
  SocketReceiver& operator=(SocketReceiver&& other) noexcept;
  SocketReceiver(const SocketReceiver&) = delete;
  SocketReceiver& operator=(const SocketReceiver&) = delete;
  ~SocketReceiver();

  // The next text, or none once the sender has gone and every queued text was taken.
  // Cancellable (for instance as one side of an awaitable `||`).
  boost::asio::awaitable<std::optional<std::string>> receive();
  // The next text if one is queued now, without waiting.
  std::optional<std::string> try_receive();
  // The sender has gone and nothing is left to take.
  bool finished() const;
  // Runs `fn` after every text queued and when the sender goes; it may run on any thread and
  // must not block. Closing the receiver forgets it.
  void set_notify(std::function<void()> fn);

 private:
  void close();
  std::shared_ptr<detail::TextQueue> queue_;
};

class BootstrapAhead;

// A new outbound queue whose receiver wakes up on `executor`.
std::pair<SocketSender, SocketReceiver> make_socket_queue(boost::asio::any_io_executor executor);

class ChatState {
 public:
  // `config_dir` holds the user's settings (theme, zoom); without one they live in `data_dir`.
  ChatState(base::Url base, std::filesystem::path data_dir, std::optional<Session> session,
            std::optional<std::filesystem::path> config_dir = std::nullopt);
  ChatState(const ChatState&) = delete;
  ChatState& operator=(const ChatState&) = delete;

  // Never change after setup; read without a lock.
  const base::Url base;
  const std::filesystem::path data_dir;
  const std::filesystem::path config_dir;
  // Set before the first request (tests shorten them); read without a lock.
  RequestDeadlines deadlines;
  // The socket's batches on their way to the page; safe from any thread.
  PageFlow page_flow;

  // `server`: the current server URL.
  base::Url server() const;
  void set_server(base::Url url);
  // Compare-and-replace in one locked step: replaces the server with `url` when their texts
  // differ, and answers whether it did.
  bool replace_server(base::Url url);

  // `session`: the device's session, or none when signed out.
  //
  // At start-up the stored session may still be on its way (the keyring can be slow to
  // answer, and the window must not wait for it): `session` and `take_session` then wait for
  // `pending` first. A session set meanwhile wins over the one read.
  void session_arrives(std::shared_future<std::optional<Session>> pending);
  std::optional<Session> session() const;
  void set_session(std::optional<Session> session);
  // Takes the session out (signing out) and answers what it held.
  std::optional<Session> take_session();
  // Why the device started signed out when the page should be told (the keyring no longer
  // holds the key of the saved sign-in); empty otherwise. Set before the session read at
  // start-up arrives; a session set later clears it.
  void set_signed_out_reason(std::string reason);
  std::string signed_out_reason() const;

  // The bootstrap answer asked for ahead of the page's first request (bootstrap_ahead.hpp):
  // claiming it leaves none. A session set or taken (signing in or out) drops it.
  void set_bootstrap_ahead(std::shared_ptr<BootstrapAhead> ahead);
  std::shared_ptr<BootstrapAhead> claim_bootstrap_ahead();

  // `socket`: runs `fn(std::optional<SocketSender>&)` under the socket lock, for the short
  // steps that must happen under it (queueing a text, emitting the repeated "open").
  template <class F>
  decltype(auto) with_socket(F&& fn) {
    std::lock_guard lock(socket_mutex_);
    return std::forward<F>(fn)(socket_);
  }

  // Generation rule. A new socket task: raises the generation under the socket lock, stores
  // its sender, and answers the task's own number. The sender it replaces is dropped.
  std::uint64_t begin_socket_generation(SocketSender sender);
  // Signing out: raises the generation under the socket lock and drops the sender, so the
  // task that ends because of it stays silent.
  void retire_socket();
  // Quitting: as `retire_socket`; `closed` runs once the task that held the sender has written
  // what was queued, closed its connection and let its end of the queue go (on the task's
  // thread), or at once when no task held one. `closed` must not block.
  void retire_socket(std::function<void()> closed);
  // An ending socket task: clears the slot only if `generation` is still the newest; answers
  // whether the task may report its close to the page.
  bool end_socket_task(std::uint64_t generation);

  std::atomic<std::uint64_t> socket_generation{0};
  std::atomic<std::uint64_t> sign_in_counter{0};

  // Sign-in rule. A new sign-in window: raises the counter, clears `sign_in_done`, answers
  // the window's number.
  std::uint64_t begin_sign_in();
  // `sign_in_done`: runs `fn(bool&)` under its lock (finish_sign_in emits `link` inside).
  template <class F>
  decltype(auto) with_sign_in_done(F&& fn) {
    std::lock_guard lock(sign_in_done_mutex_);
    return std::forward<F>(fn)(sign_in_done_);
  }
  bool sign_in_done() const;

 private:
  mutable std::mutex server_mutex_;
  base::Url server_;
  // Waits for a session still on its way and takes it in.
  void settle_session() const;

  mutable std::mutex session_mutex_;
  mutable std::optional<Session> session_;
  mutable std::shared_future<std::optional<Session>> pending_session_;
  std::string signed_out_reason_;  // under session_mutex_
  std::mutex ahead_mutex_;
  std::shared_ptr<BootstrapAhead> bootstrap_ahead_;
  std::mutex socket_mutex_;
  std::optional<SocketSender> socket_;
  mutable std::mutex sign_in_done_mutex_;
  bool sign_in_done_ = false;
};

// A copy of the session's token, or none when signed out.
std::optional<std::string> current_token(const ChatState& chat);
// A copy of the current server URL.
base::Url current_server(const ChatState& chat);

}  // namespace lumra::chat
