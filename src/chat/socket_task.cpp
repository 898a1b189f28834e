// The socket task: opens the WebSocket (plain or TLS, verified against the trust store), then
// serves the outbound queue, the server's frames and the keep-alive ticks until the connection
// ends, and reports the end to the page unless it has been superseded.
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <utility>

#include "base/http_transfer.hpp"
#include "chat/api_call.hpp"
#include "chat/rediscover.hpp"
#include "chat/socket.hpp"

namespace lumra::chat {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

struct Outcome {
  std::uint16_t code = 1006;
  std::string reason;
};

Outcome failed(std::string reason) { return Outcome{1006, std::move(reason)}; }

// Where to connect: the host without IPv6 brackets (for the resolver and the certificate
// check), the port, the Host header's text and the request target.
struct Address {
  bool tls = false;
  std::string host;
  std::string port;
  std::string host_header;
  std::string target;
};

std::optional<Address> address_of(const base::Url& url) {
  if (url.scheme != "ws" && url.scheme != "wss") return std::nullopt;
  if (url.host.empty() || url.opaque_path) return std::nullopt;
  Address a;
  a.tls = url.scheme == "wss";
  a.host = url.host;
  if (a.host.size() >= 2 && a.host.front() == '[' && a.host.back() == ']')
    a.host = a.host.substr(1, a.host.size() - 2);
  a.port = std::to_string(url.port.value_or(a.tls ? 443 : 80));
  a.host_header = url.host_port();
  a.target = url.pathname() + url.search();
  return a;
}

bool is_ip_literal(const std::string& host) {
  error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

// Frames read and not yet taken by the main thread, as the payloads of `chat` events: JSON
// objects {"frames":[texts…],"batch":n}, the last one still open (no "]" yet); the batch's
// number is written when the main thread hands it over. Shared by the reader, on the task's
// strand, and the main thread; the events are emitted while the lock is held, so that the
// order of the takes is the order of the events.
class Inbox : public std::enable_shared_from_this<Inbox> {
 public:
  // A text joins the open payload unless its JSON text is this long: then it is a payload of
  // its own, moved and never copied again.
  static constexpr std::size_t kJoinLimit = 64 * 1024;

  // `flow` counts the batches handed over until the page acknowledges them; `taken` runs
  // after every take (on the main thread), to let a waiting reader go on.
  Inbox(std::shared_ptr<PageFlow> flow, std::function<void()> taken)
      : flow_(std::move(flow)), taken_(std::move(taken)) {}

  // Whether the reader should wait: the main thread, or the page, is too far behind.
  bool behind() {
    {
      std::lock_guard lock(mutex_);
      if (frames_ >= kSocketBacklogFrames || bytes_ >= kSocketBacklogBytes) return true;
    }
    return flow_->hold_reader(kSocketUnackedBatches, kSocketUnackedBytes);
  }

  // Adds one text frame; the first text since the last take asks the main thread for a take.
  void add(const App& app, std::string_view text) {
    // Escaped outside the lock, into a text that starts with the payload's opening (or, joined
    // to the open payload, the "," in its place).
    std::string item(kOpening);
    append_json_string(item, text);
    bool post = false;
    {
      std::lock_guard lock(mutex_);
      if (closed_) return;
      bytes_ += item.size();
      ++frames_;
      if (item.size() >= kJoinLimit) {
        move_open_to_ready();
        ready_.push_back(std::move(item));
      } else if (open_.empty()) {
        open_ = std::move(item);
      } else {
        open_.push_back(',');
        open_.append(item, kOpening.size());
      }
      post = !take_posted_;
      take_posted_ = true;
    }
    if (post) {
      // Neither is kept alive by a call the main thread may never run.
      std::weak_ptr<Inbox> self = weak_from_this();
      std::weak_ptr<base::AppHandle> handle = app;
      app->post_main([self, handle] {
        auto inbox = self.lock();
        auto held = handle.lock();
        if (inbox && held) inbox->take(held);
      });
    }
  }

  // Main thread: hands everything read so far to the page.
  void take(const App& app) {
    {
      std::lock_guard lock(mutex_);
      take_posted_ = false;
      emit_all(app);
    }
    if (taken_) taken_();
  }

  // The connection ended: what is left goes to the page now, before the task's report, and
  // nothing more is taken in.
  void close(const App& app) {
    std::lock_guard lock(mutex_);
    closed_ = true;
    emit_all(app);
  }

 private:
  static constexpr std::string_view kOpening = R"({"frames":[)";

  void move_open_to_ready() {
    if (open_.empty()) return;
    ready_.push_back(std::move(open_));
    open_.clear();
  }

  void emit_all(const App& app) {
    move_open_to_ready();
    for (auto& payload : ready_) {
      // The closing, with the batch's number, costs no copy of the texts.
      const std::uint64_t batch = flow_->send(payload.size());
      payload.append(R"(],"batch":)");
      payload.append(std::to_string(batch));
      payload.push_back('}');
      app->emit("chat", std::move(payload));
    }
    ready_.clear();
    frames_ = 0;
    bytes_ = 0;
  }

  std::mutex mutex_;
  std::deque<std::string> ready_;
  std::string open_;
  std::size_t frames_ = 0;
  std::size_t bytes_ = 0;
  bool take_posted_ = false;
  bool closed_ = false;
  std::shared_ptr<PageFlow> flow_;
  std::function<void()> taken_;
};

using PlainWs = websocket::stream<tcp::socket>;
using TlsWs = websocket::stream<ssl::stream<tcp::socket>>;

// The open connection and what the loop and the reader share. Everything here is touched
// only on the task's strand.
template <class Ws>
struct Live {
  Live(const asio::any_io_executor& ex, std::unique_ptr<ssl::context> context)
      : tls(std::move(context)), resolver(ex), ws(make(ex, tls.get())), wake(ex), resume(ex), guard(ex) {}

  static Ws make(const asio::any_io_executor& ex, ssl::context* context) {
    if constexpr (std::is_same_v<Ws, TlsWs>) {
      return Ws(ex, *context);
    } else {
      (void)context;
      return Ws(ex);
    }
  }

  void drop_connection() {
    error_code ignored;
    beast::get_lowest_layer(ws).shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws).close(ignored);
  }

  std::unique_ptr<ssl::context> tls;  // before `ws`, which refers to it
  tcp::resolver resolver;
  Ws ws;
  // The loop waits on `wake`, a timer used as a signal: cancelling it wakes the waiter. The
  // reader waits on `resume` in the same way while the page is behind.
  asio::steady_timer wake;
  asio::steady_timer resume;
  // Ticks of the guard (`guard_connection`).
  asio::steady_timer guard;
  std::shared_ptr<Inbox> inbox;
  // Keeps the reader's waker registered with the page flow.
  std::shared_ptr<void> room;
  bool connecting = true;
  bool timed_out = false;
  bool ended = false;
  // The reader's failure (a close frame counts as one), for the loop to end with.
  std::optional<error_code> read_failure;
  // The reader's own ending: a frame it refused.
  std::optional<Outcome> refusal;
  // A close frame came from the server (its code and reason are in `ws.reason()`).
  bool close_seen = false;
  // A write is under way, and whether the guard gave the connection up during one.
  bool writing = false;
  bool stalled = false;
  Clock::time_point last_seen;
};

std::unique_ptr<ssl::context> tls_context(const SocketOptions& options, error_code& ec) {
  auto context = std::make_unique<ssl::context>(ssl::context::tls_client);
  context->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3,
                       ec);
  if (ec) return context;
  if (options.trust_pem.empty()) {
    context->set_default_verify_paths(ec);
  } else {
    context->add_certificate_authority(asio::buffer(options.trust_pem), ec);
  }
  if (ec) return context;
  context->set_verify_mode(ssl::verify_peer, ec);
  return context;
}

// How much of a message one read takes at most.
constexpr std::size_t kReadPiece = 64 * 1024;

// The incoming side: reads frame after frame; a text frame goes to the page's inbox, in
// arrival order, and every frame renews `last_seen`. While the page is behind, nothing more is
// read. A message is read in pieces: a binary one is not kept, and a text longer than
// `kSocketFrameLimit` is refused before more of it is read. A failed read (a close frame
// included) or a refusal is handed to the loop, which ends the connection. Nothing is passed
// on once the loop ended.
template <class Ws>
asio::awaitable<void> read_frames(App app, std::shared_ptr<Live<Ws>> live) {
  for (;;) {
    while (!live->ended && live->inbox->behind()) {
      live->resume.expires_at(Clock::time_point::max());
      error_code ignored;
      co_await live->resume.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
    if (live->ended) co_return;
    beast::flat_buffer buffer;
    error_code ec;
    do {
      co_await live->ws.async_read_some(buffer, kReadPiece, asio::redirect_error(asio::use_awaitable, ec));
      if (live->ended) co_return;
      if (ec) {
        live->read_failure = ec;
        live->wake.cancel();
        co_return;
      }
      live->last_seen = Clock::now();
      if (!live->ws.got_text()) {
        buffer.clear();
      } else if (buffer.size() > kSocketFrameLimit) {
        live->refusal = Outcome{1009, std::string(kSocketFrameTooLarge)};
        live->wake.cancel();
        co_return;
      }
    } while (!live->ws.is_message_done());
    if (live->ws.got_text()) {
      const auto data = buffer.cdata();
      live->inbox->add(app, std::string_view(static_cast<const char*>(data.data()), data.size()));
    }
  }
}

// Runs beside the loop while the connection is open, and bounds what the client library would
// otherwise wait for without end. Once the library is closing (it took the server's close frame,
// or failed the connection itself and sent one) it waits for the server to end TCP, holding the
// sending side meanwhile, so that neither a text nor a ping can go out and the loop never gets
// to its next tick: after `close_wait` our receiving side is shut, which ends that wait as an
// end of the stream, and after another `close_wait` the connection is dropped. And a write that
// cannot be flushed while the server is silent for longer than `silence` ends the connection as
// the silence check at a tick would.
template <class Ws>
asio::awaitable<void> guard_connection(std::shared_ptr<Live<Ws>> live, SocketOptions options) {
  const auto period =
      std::max<std::chrono::milliseconds>(std::chrono::milliseconds(1), options.close_wait / 4);
  std::optional<Clock::time_point> closing_since;
  bool receive_shut = false;
  for (;;) {
    live->guard.expires_after(period);
    error_code ignored;
    co_await live->guard.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    if (live->ended) co_return;
    const auto now = Clock::now();
    if (!live->ws.is_open()) {
      if (!closing_since) closing_since = now;
      if (!receive_shut && now - *closing_since >= options.close_wait) {
        receive_shut = true;
        beast::get_lowest_layer(live->ws).shutdown(tcp::socket::shutdown_receive, ignored);
      } else if (now - *closing_since >= 2 * options.close_wait) {
        live->drop_connection();
      }
    }
    if (live->writing && now - live->last_seen > options.silence) {
      live->stalled = true;
      live->drop_connection();
    }
  }
}

// The outcome of a frame read that failed.
template <class Ws>
Outcome read_outcome(Live<Ws>& live, const error_code& ec) {
  // A close frame decides, whether or not the server then ended TCP itself.
  if (ec == websocket::error::closed || live.close_seen) {
    const websocket::close_reason& why = live.ws.reason();
    if (why.code == websocket::close_code::none) return Outcome{1000, ""};
    return Outcome{reported_close_code(static_cast<std::uint16_t>(why.code)),
                   std::string(why.reason.data(), why.reason.size())};
  }
  // A close frame the protocol does not allow (a code that may not be sent, a payload of one
  // byte, a reason that is not UTF-8).
  if (ec == websocket::error::bad_close_code || ec == websocket::error::bad_close_size ||
      ec == websocket::error::bad_close_payload)
    return Outcome{1002, ec.message()};
  // The stream simply ended (for TLS: without the closing alert).
  if (ec == asio::error::eof || ec == ssl::error::stream_truncated) return Outcome{1006, ""};
  return failed(ec.message());
}

template <class Ws>
asio::awaitable<error_code> write_text(Live<Ws>& live, std::string_view text) {
  error_code ec;
  live.ws.text(true);
  live.writing = true;
  co_await live.ws.async_write(asio::buffer(text.data(), text.size()),
                               asio::redirect_error(asio::use_awaitable, ec));
  live.writing = false;
  co_return ec;
}

// Connecting: resolution, TCP, TLS and the handshake under one deadline.
template <class Ws>
asio::awaitable<std::optional<Outcome>> open(std::shared_ptr<Live<Ws>> live, const Address& address,
                                             const std::string& authorization, const SocketOptions& options) {
  // The deadline stops whatever step is under way: the resolver is cancelled and the socket
  // closed, and the step fails.
  asio::steady_timer deadline(live->wake.get_executor());
  deadline.expires_after(options.handshake);
  deadline.async_wait([live](error_code ec) {
    if (ec || !live->connecting) return;
    live->timed_out = true;
    live->resolver.cancel();
    live->drop_connection();
  });

  error_code ec;
  websocket::response_type response;
  const auto results = co_await live->resolver.async_resolve(address.host, address.port,
                                                             asio::redirect_error(asio::use_awaitable, ec));
  if (!ec && !live->timed_out) {
    co_await asio::async_connect(beast::get_lowest_layer(live->ws), results,
                                 asio::redirect_error(asio::use_awaitable, ec));
  }
  if constexpr (std::is_same_v<Ws, TlsWs>) {
    if (!ec && !live->timed_out) {
      auto& stream = live->ws.next_layer();
      // Server name indication for names only; never for address literals.
      if (!is_ip_literal(address.host) &&
          SSL_set_tlsext_host_name(stream.native_handle(), address.host.c_str()) != 1) {
        ec = error_code(static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category());
      }
      if (!ec) stream.set_verify_callback(ssl::host_name_verification(address.host), ec);
      if (!ec)
        co_await stream.async_handshake(ssl::stream_base::client,
                                        asio::redirect_error(asio::use_awaitable, ec));
    }
  }
  if (!ec && !live->timed_out) {
    live->ws.set_option(websocket::stream_base::decorator([authorization](websocket::request_type& request) {
      request.set(beast::http::field::user_agent, CLIENT_USER_AGENT);
      request.set(beast::http::field::authorization, authorization);
    }));
    co_await live->ws.async_handshake(response, address.host_header, address.target,
                                      asio::redirect_error(asio::use_awaitable, ec));
  }
  live->connecting = false;
  deadline.cancel();

  if (live->timed_out) co_return failed(std::string(kSocketNoAnswer));
  if (ec == websocket::error::upgrade_declined)
    co_return failed(socket_refused_reason(response.result_int()));
  if (ec) co_return failed(ec.message());
  co_return std::nullopt;
}

// After a failed write. The client library aborts a write once its reader has failed or has
// taken a close frame from the server, which would make the server's close (or the end of its
// stream) look like a failure of ours. So the reader's outcome is awaited a moment: a close
// frame decides, and so does any read failure when the write was only aborted because of it.
// Otherwise (or when the reader reports nothing within `close_wait`) the write's failure does.
template <class Ws>
asio::awaitable<Outcome> after_write_failure(Live<Ws>& live, error_code write_failure,
                                             const SocketOptions& options) {
  if (live.stalled) co_return Outcome{4000, ""};
  const auto until = Clock::now() + options.close_wait;
  while (!live.read_failure && !live.refusal && Clock::now() < until) {
    live.wake.expires_at(until);
    error_code ignored;
    co_await live.wake.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
  if (live.refusal) co_return *live.refusal;
  if (live.read_failure &&
      (*live.read_failure == websocket::error::closed || write_failure == asio::error::operation_aborted)) {
    co_return read_outcome(live, *live.read_failure);
  }
  co_return failed(write_failure.message());
}

enum class Source { queue = 0, incoming = 1, timer = 2 };

thread_local std::minstd_rand chooser{std::random_device{}()};

// The open connection's loop, until an outcome.
template <class Ws>
asio::awaitable<Outcome> serve(App app, std::shared_ptr<Live<Ws>> live, SocketReceiver& receiver,
                               const SocketOptions& options) {
  const auto ex = live->wake.get_executor();
  receiver.set_notify([live, ex] { asio::post(ex, [live] { live->wake.cancel(); }); });
  asio::co_spawn(ex, read_frames(app, live), asio::detached);
  asio::co_spawn(ex, guard_connection(live, options), asio::detached);

  live->last_seen = Clock::now();
  Clock::time_point next_tick = live->last_seen;
  std::optional<std::string> text;  // taken from the queue, not yet sent
  std::uniform_int_distribution<int> first(0, 2);

  for (;;) {
    if (!text) text = receiver.try_receive();
    const bool ready[3] = {text.has_value() || receiver.finished(),
                           live->read_failure.has_value() || live->refusal.has_value(), Clock::now() >= next_tick};
    if (!ready[0] && !ready[1] && !ready[2]) {
      live->wake.expires_at(next_tick);
      error_code ignored;
      co_await live->wake.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
      continue;
    }
    // The source looked at first is chosen at random; the others follow in the order queue,
    // incoming, timer. The first ready one is handled.
    const int start = first(chooser);
    Source source = Source::queue;
    for (int i = 0; i < 3; ++i) {
      const int candidate = (start + i) % 3;
      if (ready[candidate]) {
        source = static_cast<Source>(candidate);
        break;
      }
    }

    switch (source) {
      case Source::queue: {
        if (!text) {
          // The last sender is gone: a close frame without code or reason, whatever its fate.
          error_code ignored;
          co_await live->ws.async_close(websocket::close_code::none,
                                        asio::redirect_error(asio::use_awaitable, ignored));
          co_return Outcome{1000, ""};
        }
        std::string sending = std::move(*text);
        text.reset();
        const error_code ec = co_await write_text(*live, sending);
        if (ec) co_return co_await after_write_failure(*live, ec, options);
        break;
      }
      case Source::incoming:
        if (live->refusal) co_return *live->refusal;
        co_return read_outcome(*live, *live->read_failure);
      case Source::timer: {
        next_tick += options.ping;
        if (Clock::now() - live->last_seen > options.silence) co_return Outcome{4000, ""};
        const error_code ec = co_await write_text(*live, kSocketPingFrame);
        if (ec) co_return co_await after_write_failure(*live, ec, options);
        break;
      }
    }
  }
}

template <class Ws>
asio::awaitable<Outcome> connect_and_serve(App app, const Address& address, const std::string& authorization,
                                           SocketReceiver& receiver, std::shared_ptr<PageFlow> flow,
                                           const SocketOptions& options) {
  const auto ex = co_await asio::this_coro::executor;
  std::unique_ptr<ssl::context> context;
  if constexpr (std::is_same_v<Ws, TlsWs>) {
    error_code ec;
    context = tls_context(options, ec);
    if (ec) co_return failed(ec.message());
  }
  auto live = std::make_shared<Live<Ws>>(ex, std::move(context));
  // A take on the main thread, or an acknowledgement from the page, lets the reader go on,
  // on the strand.
  std::weak_ptr<Live<Ws>> weak = live;
  auto let_reader_go_on = [weak, ex] {
    asio::post(ex, [weak] {
      if (auto held = weak.lock()) held->resume.cancel();
    });
  };
  live->inbox = std::make_shared<Inbox>(flow, let_reader_go_on);
  live->room = flow->on_room(let_reader_go_on);

  std::optional<Outcome> refused = co_await open(live, address, authorization, options);
  if (refused) {
    live->drop_connection();
    co_return std::move(*refused);
  }

  // A new connection waits for no acknowledgement of what an earlier one sent.
  flow->start_afresh();
  app->emit("socket", socket_open_payload());
  // Ping, pong and other control frames are signs of life too; the client answers pings.
  Live<Ws>* seen = live.get();
  live->ws.control_callback([seen](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::close) {
      seen->close_seen = true;
    } else {
      seen->last_seen = Clock::now();
    }
  });
  // Bounds the closing handshake, ours or the server's; nothing else times out.
  live->ws.set_option(
      websocket::stream_base::timeout{options.close_wait, websocket::stream_base::none(), false});

  Outcome outcome;
  try {
    outcome = co_await serve(app, live, receiver, options);
  } catch (const std::exception& e) {
    outcome = failed(e.what());
  }
  // Release: the reader and the guard stop, the connection is dropped, and the frames read so
  // far go to the page ahead of the report.
  live->ended = true;
  live->ws.control_callback();
  live->drop_connection();
  live->wake.cancel();
  live->resume.cancel();
  live->guard.cancel();
  live->inbox->close(app);
  live->room.reset();
  co_return outcome;
}

asio::awaitable<Outcome> run_connection(App app, const base::Url& url, const std::string& token,
                                        SocketReceiver& receiver, std::shared_ptr<PageFlow> flow,
                                        const SocketOptions& options) {
  const std::optional<Address> address = address_of(url);
  if (!address) co_return failed("the socket address cannot be used");
  const std::string authorization = "Bearer " + token;
  if (!base::valid_header_value(authorization)) co_return failed(std::string(kSocketBadHeader));
  if (address->tls)
    co_return co_await connect_and_serve<TlsWs>(app, *address, authorization, receiver, std::move(flow), options);
  co_return co_await connect_and_serve<PlainWs>(app, *address, authorization, receiver, std::move(flow),
                                                options);
}

}  // namespace

asio::awaitable<void> run_chat_socket(App app, base::Url url, std::string token, SocketReceiver receiver,
                                      Chat chat, std::uint64_t generation, SocketOptions options) {
  Outcome outcome;
  try {
    // The flow is the chat state's own: the state outlives the task.
    outcome = co_await run_connection(app, url, token, receiver, std::shared_ptr<PageFlow>(chat, &chat->page_flow),
                                      options);
  } catch (const std::exception& e) {
    outcome = failed(e.what());
  }
  // The queue closes: later sends fail, and the texts still in it are discarded.
  { SocketReceiver closing = std::move(receiver); }

  // Only a close frame from the server carries 4421: the server has moved. The page's next
  // connection should go to the new address, so the report waits for the rediscovery.
  if (outcome.code == 4421) {
    try {
      co_await rediscover_blocking(app->runtime(), chat);
    } catch (const std::exception&) {
      // A failed rediscovery changes nothing; the close is reported all the same.
    }
  }

  if (chat->end_socket_task(generation))
    app->emit("socket", socket_closed_payload(outcome.code, outcome.reason));
}

}  // namespace lumra::chat
