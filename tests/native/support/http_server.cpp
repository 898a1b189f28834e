// TestHttpServer: one thread accepts, one thread serves each connection (one request, then
// the connection closes). Stopping shuts every socket down so that blocked reads return.
#include "support/http_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <set>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

namespace lumra::testing {

namespace http = boost::beast::http;

// Serves scripted HTTP answers over loopback sockets. The accept loop gives each connection a
// thread, which reads one request, records it, asks the current handler for a script and plays it
// out. The mutex here guards the handler, the captured requests, the open descriptors and the
// worker list. The condition variable signals both a new request and the stop, so waits for either
// wake early. Stopping shuts sockets down but leaves closing a connection to its own thread; the
// destructor then joins the acceptor before the workers.
struct TestHttpServer::Impl {
  int listen_fd = -1;
  std::thread acceptor;
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  bool stopping = false;
  Handler handler;
  std::vector<CapturedRequest> requests;
  std::set<int> open_fds;
  std::vector<std::thread> workers;
};

namespace {

// A status outside the table still yields a complete line: 418 gives "HTTP/1.1 418 Status".
std::string reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 421: return "Misdirected Request";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error; without it SIGPIPE would
    // end the test process. send may also take part of the bytes, so the loop goes on with the
    // rest.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string head(const Scripted& s, std::optional<std::size_t> length) {
  std::string out = "HTTP/1.1 " + std::to_string(s.status) + " " + reason(s.status) + "\r\n";
  for (const auto& [name, value] : s.headers) out += name + ": " + value + "\r\n";
  // With neither chunking nor a length, the body runs until the connection closes, which the
  // endless script relies on.
  if (s.chunked) {
    out += "Transfer-Encoding: chunked\r\n";
  } else if (length) {
    out += "Content-Length: " + std::to_string(*length) + "\r\n";
  }
  out += "Connection: close\r\n\r\n";
  return out;
}

}  // namespace

TestHttpServer::TestHttpServer() : impl_(std::make_unique<Impl>()) {
  impl_->handler = [](const CapturedRequest&) { return Scripted::json(404, R"({"error":"no handler"})"); };
  impl_->listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (impl_->listen_fd < 0) std::abort();
  const int yes = 1;
  ::setsockopt(impl_->listen_fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port; getsockname reads back which one.
  address.sin_port = 0;
  if (::bind(impl_->listen_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) std::abort();
  if (::listen(impl_->listen_fd, 512) != 0) std::abort();
  socklen_t size = sizeof address;
  ::getsockname(impl_->listen_fd, reinterpret_cast<sockaddr*>(&address), &size);
  port_ = ntohs(address.sin_port);
  impl_->acceptor = std::thread([this] { accept_loop(); });
}

TestHttpServer::~TestHttpServer() {
  stop();
  // The acceptor must end before the worker list is taken, or it could still add a thread nobody
  // joins.
  if (impl_->acceptor.joinable()) impl_->acceptor.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(impl_->mutex);
    // The list is moved out so the joins run without the mutex, which each worker needs in order
    // to finish.
    workers.swap(impl_->workers);
  }
  for (auto& worker : workers) worker.join();
  if (impl_->listen_fd >= 0) ::close(impl_->listen_fd);
}

std::string TestHttpServer::origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

void TestHttpServer::on(Handler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->handler = std::move(handler);
}

void TestHttpServer::always(Scripted scripted) {
  on([scripted](const CapturedRequest&) { return scripted; });
}

std::vector<CapturedRequest> TestHttpServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

std::size_t TestHttpServer::request_count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests.size();
}

bool TestHttpServer::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->requests.size() >= count; });
}

void TestHttpServer::stop() {
  std::lock_guard lock(impl_->mutex);
  if (impl_->stopping) return;
  impl_->stopping = true;
  ::shutdown(impl_->listen_fd, SHUT_RDWR);
  for (const int fd : impl_->open_fds) ::shutdown(fd, SHUT_RDWR);
  impl_->changed.notify_all();
}

void TestHttpServer::accept_loop() {
  for (;;) {
    const int fd = ::accept4(impl_->listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    std::lock_guard lock(impl_->mutex);
    if (impl_->stopping) {
      // A connection accepted as the server stops is not in open_fds, so it is closed here.
      if (fd >= 0) ::close(fd);
      return;
    }
    if (fd < 0) continue;
    ++connections_;
    impl_->open_fds.insert(fd);
    impl_->workers.emplace_back([this, fd] { serve(fd); });
  }
}

void TestHttpServer::serve(int fd) {
  auto finish = [this, fd] {
    {
      // Erased before the close: once closed, the number can be reused, and stop() would then shut
      // down an unrelated descriptor.
      std::lock_guard lock(impl_->mutex);
      impl_->open_fds.erase(fd);
    }
    ::close(fd);
  };
  CapturedRequest captured;
  {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket(io);
    boost::system::error_code ec;
    // The Asio socket closes its descriptor at the end of this block, so it gets a duplicate and
    // fd stays open for the answer.
    socket.assign(boost::asio::ip::tcp::v4(), ::dup(fd), ec);
    if (ec) {
      finish();
      return;
    }
    boost::beast::flat_buffer buffer;
    http::request_parser<http::string_body> parser;
    // Beast's default limit for a request body is 1 MB, so larger uploads need this.
    parser.body_limit(256 * 1024 * 1024);
    parser.header_limit(64 * 1024);
    http::read(socket, buffer, parser, ec);
    if (ec) {
      finish();
      return;
    }
    const auto& request = parser.get();
    captured.method = std::string(request.method_string());
    captured.target = std::string(request.target());
    for (const auto& field : request) {
      std::string name(field.name_string());
      std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
      // A repeated header keeps its last value: X-A with 1 and then X-A with 2 is stored as x-a
      // with 2.
      captured.headers[name] = std::string(field.value());
    }
    captured.body = request.body();
  }

  Handler handler;
  {
    std::lock_guard lock(impl_->mutex);
    impl_->requests.push_back(captured);
    handler = impl_->handler;
    impl_->changed.notify_all();
  }
  // Runs on a copy without the mutex, so a handler may call requests() or block without holding up
  // other connections.
  const Scripted s = handler(captured);

  auto wait_for_stop = [this](std::chrono::milliseconds limit) {
    std::unique_lock lock(impl_->mutex);
    return impl_->changed.wait_for(lock, limit, [&] { return impl_->stopping; });
  };
  // True from the wait means the server stopped during the delay, so the connection closes
  // unanswered.
  if (s.delay.count() > 0 && wait_for_stop(s.delay)) {
    finish();
    return;
  }
  if (s.stall) {
    wait_for_stop(std::chrono::hours(1));
    finish();
    return;
  }
  // The first matching mode wins: a script with both raw and chunked set is written raw.
  if (s.raw) {
    send_all(fd, *s.raw);
  } else if (s.endless) {
    if (send_all(fd, head(s, std::nullopt))) {
      const std::string chunk(64 * 1024, 'x');
      for (;;) {
        {
          std::lock_guard lock(impl_->mutex);
          if (impl_->stopping) break;
        }
        if (!send_all(fd, chunk)) break;
      }
    }
  } else if (s.stall_after) {
    if (send_all(fd, head(s, s.announced.value_or(s.body.size())))) {
      send_all(fd, std::string_view(s.body).substr(0, std::min(*s.stall_after, s.body.size())));
      wait_for_stop(std::chrono::hours(1));
    }
  } else if (s.trickle) {
    if (send_all(fd, head(s, s.body.size()))) {
      for (const char c : s.body) {
        // The wait doubles as the pause: a time-out returns false and the byte goes out.
        if (wait_for_stop(*s.trickle) || !send_all(fd, std::string_view(&c, 1))) break;
      }
    }
  } else if (s.chunked) {
    if (send_all(fd, head(s, std::nullopt))) {
      constexpr std::size_t kChunk = 64 * 1024;
      bool sent = true;
      for (std::size_t at = 0; sent && at < s.body.size(); at += kChunk) {
        const std::string_view part = std::string_view(s.body).substr(at, kChunk);
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", part.size());
        sent = send_all(fd, size) && send_all(fd, part) && send_all(fd, "\r\n");
      }
      if (sent) send_all(fd, "0\r\n\r\n");
    }
  } else if (s.announced) {
    if (send_all(fd, head(s, *s.announced))) send_all(fd, s.body);
  } else if (s.close_early) {
    // Integer division: a 5-byte body sends 2 bytes under a Content-Length of 5.
    if (send_all(fd, head(s, s.body.size()))) send_all(fd, std::string_view(s.body).substr(0, s.body.size() / 2));
  } else {
    if (send_all(fd, head(s, s.body.size()))) send_all(fd, s.body);
  }
  ::shutdown(fd, SHUT_WR);
  finish();
}

}  // namespace lumra::testing
