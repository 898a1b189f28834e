// ChatState's locked fields, the generation rule, and the socket's outbound queue.
#include "chat/state.hpp"

#include <boost/asio/use_awaitable.hpp>

namespace lumra::chat {

namespace {

// Tells a receiver waiting in `receive` to look at the queue again. A signal already pending
// is enough, so a full wake channel is fine.
void wake(detail::TextQueue& queue, std::function<void()> notify) {
  // A receiver can wait in two ways: `receive` suspends on the channel, while the socket loop
  // sleeps on its own timer and is roused through `notify`. Both are signalled because the sender
  // does not know which one is in use.
  queue.wake.try_send(boost::system::error_code{});
  if (notify) notify();
}

}  // namespace

SocketSender& SocketSender::operator=(SocketSender&& other) noexcept {
  if (this != &other) {
    // Ends the queue held so far, so that its receiver learns that no more texts will come.
    // Without the self-assignment test above, this would close the very queue being assigned.
    close();
    queue_ = std::move(other.queue_);
  }
  return *this;
}

SocketSender::~SocketSender() { close(); }

void SocketSender::close() {
  if (!queue_) return;
  std::function<void()> notify;
  {
    std::lock_guard lock(queue_->mutex);
    // The queued texts stay: the receiver drains them before it sees the end.
    queue_->sender_gone = true;
    notify = queue_->notify;
  }
  wake(*queue_, std::move(notify));
  queue_.reset();
}

// True means queued, not sent: the receiver still discards waiting texts when it closes. The
// callback is copied under the lock and run after it, so it may use the queue itself.
bool SocketSender::send(std::string text) const {
  if (!queue_) return false;
  std::function<void()> notify;
  {
    std::lock_guard lock(queue_->mutex);
    if (queue_->receiver_gone) return false;
    queue_->texts.push_back(std::move(text));
    notify = queue_->notify;
  }
  wake(*queue_, std::move(notify));
  return true;
}

bool SocketSender::receiver_alive() const {
  if (!queue_) return false;
  std::lock_guard lock(queue_->mutex);
  return !queue_->receiver_gone;
}

// Runs `fn` at once, on the caller's thread, if the receiver is gone or this sender is empty;
// otherwise the receiver's `close` runs it. Testing and registering under one lock leaves no gap
// in which the end could be missed.
void SocketSender::when_receiver_gone(std::function<void()> fn) const {
  if (queue_) {
    std::lock_guard lock(queue_->mutex);
    if (!queue_->receiver_gone) {
      queue_->receiver_gone_waiters.push_back(std::move(fn));
      return;
    }
  }
  fn();
}

SocketReceiver& SocketReceiver::operator=(SocketReceiver&& other) noexcept {
  if (this != &other) {
    close();
    queue_ = std::move(other.queue_);
  }
  return *this;
}

SocketReceiver::~SocketReceiver() { close(); }

void SocketReceiver::close() {
  if (!queue_) return;
  std::function<void()> notify;
  std::deque<std::string> dropped;
  std::vector<std::function<void()>> waiters;
  {
    // Everything is swapped out under the lock, but the waiters run, and the texts and the
    // callback are destroyed, after it is released. The callback may own the connection it wakes,
    // so the queue must not go on holding it.
    std::lock_guard lock(queue_->mutex);
    queue_->receiver_gone = true;
    dropped.swap(queue_->texts);
    notify.swap(queue_->notify);
    waiters.swap(queue_->receiver_gone_waiters);
  }
  for (auto& waiter : waiters) waiter();
}

// There is one slot, and a new callback replaces the old. Texts already queued do not trigger it,
// so the caller must look at the queue before its first wait.
void SocketReceiver::set_notify(std::function<void()> fn) {
  if (!queue_) return;
  std::lock_guard lock(queue_->mutex);
  if (!queue_->receiver_gone) queue_->notify = std::move(fn);
}

std::optional<std::string> SocketReceiver::try_receive() {
  if (!queue_) return std::nullopt;
  std::lock_guard lock(queue_->mutex);
  if (queue_->texts.empty()) return std::nullopt;
  std::string text = std::move(queue_->texts.front());
  queue_->texts.pop_front();
  return text;
}

// Tells an ended queue from one that is merely empty, which `try_receive` cannot. With two texts
// queued and the sender gone, this stays false until both have been taken.
bool SocketReceiver::finished() const {
  if (!queue_) return true;
  std::lock_guard lock(queue_->mutex);
  return queue_->sender_gone && queue_->texts.empty();
}

boost::asio::awaitable<std::optional<std::string>> SocketReceiver::receive() {
  for (;;) {
    if (!queue_) co_return std::nullopt;
    {
      std::lock_guard lock(queue_->mutex);
      if (!queue_->texts.empty()) {
        std::string text = std::move(queue_->texts.front());
        queue_->texts.pop_front();
        co_return text;
      }
      // Looked at only once the queue is empty, so texts sent before the sender went are still
      // delivered.
      if (queue_->sender_gone) co_return std::nullopt;
    }
    // A push between the check above and this wait leaves a signal in the channel, so
    // nothing is missed; a stale signal only costs one more look.
    co_await queue_->wake.async_receive(boost::asio::use_awaitable);
  }
}

std::pair<SocketSender, SocketReceiver> make_socket_queue(boost::asio::any_io_executor executor) {
  auto queue = std::make_shared<detail::TextQueue>(std::move(executor));
  return {SocketSender(queue), SocketReceiver(queue)};
}

// `server_` and the fallback for `config_dir` are copied from the members, because the parameters
// have been moved from by then.
ChatState::ChatState(base::Url base_url, std::filesystem::path data_folder, std::optional<Session> session,
                     std::optional<std::filesystem::path> config_folder)
    : base(std::move(base_url)),
      data_dir(std::move(data_folder)),
      config_dir(config_folder ? std::move(*config_folder) : data_dir),
      server_(base),
      session_(std::move(session)) {}

base::Url ChatState::server() const {
  std::lock_guard lock(server_mutex_);
  return server_;
}

void ChatState::set_server(base::Url url) {
  std::lock_guard lock(server_mutex_);
  server_ = std::move(url);
}

// Comparison and change share one lock, so of two callers bringing the same new address only one
// is told that it changed.
bool ChatState::replace_server(base::Url url) {
  std::lock_guard lock(server_mutex_);
  if (server_.href() == url.href()) return false;
  server_ = std::move(url);
  return true;
}

void ChatState::session_arrives(std::shared_future<std::optional<Session>> pending) {
  std::lock_guard lock(session_mutex_);
  pending_session_ = std::move(pending);
}

// Takes in a session that is still being read, blocking until the read ends. Waiting on a copy of
// the future leaves the lock free, so `set_session` can overtake the read and cancel its result.
void ChatState::settle_session() const {
  std::shared_future<std::optional<Session>> pending;
  {
    std::lock_guard lock(session_mutex_);
    if (!pending_session_.valid()) return;
    pending = pending_session_;
  }
  pending.wait();  // outside the lock: the reader is bounded by the keyring's own time-out
  std::lock_guard lock(session_mutex_);
  // Unless a session was set (or another caller took this one in) meanwhile.
  if (pending_session_.valid()) {
    session_ = pending.get();
    pending_session_ = {};
  }
}

std::optional<Session> ChatState::session() const {
  settle_session();
  std::lock_guard lock(session_mutex_);
  return session_;
}

void ChatState::set_bootstrap_ahead(std::shared_ptr<BootstrapAhead> ahead) {
  std::lock_guard lock(ahead_mutex_);
  bootstrap_ahead_ = std::move(ahead);
}

// The exchange hands the object to one caller at most; later callers get null until another is
// set.
std::shared_ptr<BootstrapAhead> ChatState::claim_bootstrap_ahead() {
  std::lock_guard lock(ahead_mutex_);
  return std::exchange(bootstrap_ahead_, nullptr);
}

void ChatState::set_session(std::optional<Session> session) {
  claim_bootstrap_ahead();
  // The old value is destroyed after the lock is released.
  std::optional<Session> old;
  std::lock_guard lock(session_mutex_);
  // Forgets a read still under way, so its late result cannot overwrite the value set here.
  // Signing out with an empty session keeps the recorded reason.
  pending_session_ = {};
  if (session) signed_out_reason_.clear();
  old = std::exchange(session_, std::move(session));
}

void ChatState::set_signed_out_reason(std::string reason) {
  std::lock_guard lock(session_mutex_);
  signed_out_reason_ = std::move(reason);
}

std::string ChatState::signed_out_reason() const {
  settle_session();
  std::lock_guard lock(session_mutex_);
  return session_ ? std::string() : signed_out_reason_;
}

std::optional<Session> ChatState::take_session() {
  claim_bootstrap_ahead();
  // Settled first, so that a session still being read is taken too and does not turn up
  // afterwards.
  settle_session();
  std::lock_guard lock(session_mutex_);
  return std::exchange(session_, std::nullopt);
}

std::uint64_t ChatState::begin_socket_generation(SocketSender sender) {
  std::optional<SocketSender> replaced;
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(socket_mutex_);
    // `fetch_add` returns the previous value: from 4 the counter goes to 5, and 5 is returned.
    // Number and sender change under one lock, so `end_socket_task` never sees one without the
    // other. The replaced sender is destroyed after the lock, which ends the earlier task's queue.
    generation = socket_generation.fetch_add(1) + 1;
    replaced = std::exchange(socket_, std::move(sender));
  }
  return generation;
}

void ChatState::retire_socket() {
  std::optional<SocketSender> dropped;
  std::lock_guard lock(socket_mutex_);
  socket_generation.fetch_add(1);
  dropped = std::exchange(socket_, std::nullopt);
}

void ChatState::retire_socket(std::function<void()> closed) {
  std::optional<SocketSender> dropped;
  {
    std::lock_guard lock(socket_mutex_);
    socket_generation.fetch_add(1);
    dropped = std::exchange(socket_, std::nullopt);
  }
  if (!dropped) {
    closed();
    return;
  }
  // Registered before the sender goes, so that the end cannot pass unseen; dropping the sender
  // then lets the task write what is queued and close.
  dropped->when_receiver_gone(std::move(closed));
  dropped.reset();
}

// False means the task was superseded and must not report its end. A task started as 5 finds 6
// after `retire_socket`, and the newer socket's sender is left alone.
bool ChatState::end_socket_task(std::uint64_t generation) {
  std::optional<SocketSender> cleared;
  {
    std::lock_guard lock(socket_mutex_);
    if (socket_generation.load() != generation) return false;
    cleared = std::exchange(socket_, std::nullopt);
  }
  return true;
}

std::uint64_t ChatState::begin_sign_in() {
  const std::uint64_t number = sign_in_counter.fetch_add(1) + 1;
  std::lock_guard lock(sign_in_done_mutex_);
  sign_in_done_ = false;
  return number;
}

bool ChatState::sign_in_done() const {
  std::lock_guard lock(sign_in_done_mutex_);
  return sign_in_done_;
}

std::optional<std::string> current_token(const ChatState& chat) {
  auto session = chat.session();
  if (!session) return std::nullopt;
  // Moves from the local copy that `session` returned; the stored session keeps its token.
  return std::move(session->token);
}

base::Url current_server(const ChatState& chat) { return chat.server(); }

}  // namespace lumra::chat
