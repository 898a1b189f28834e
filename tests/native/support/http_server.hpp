// TestHttpServer: a scriptable HTTP/1.1 server on 127.0.0.1 for the native side's requests.
// Each request is answered by the script's handler: a status, headers and a body, or a delay,
// a stall, an endless body, a cut body or raw bytes in place of an answer. Every request is
// captured with its method, target, headers and body.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace lumra::testing {

struct CapturedRequest {
  std::string method;
  std::string target;                          // path and query as sent
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;

  bool has_header(const std::string& name) const { return headers.count(name) != 0; }
  std::string header(const std::string& name) const {
    const auto found = headers.find(name);
    return found == headers.end() ? std::string() : found->second;
  }
};

struct Scripted {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::chrono::milliseconds delay{0};  // before the answer's head
  bool stall = false;                  // never answer; hold the connection until the server stops
  // After the head and the first `stall_after` body bytes (of a Content-Length that promises
  // the whole body), go silent until the server stops.
  std::optional<std::size_t> stall_after;
  bool endless = false;                // after the head, send body bytes until the client leaves
  std::optional<std::string> raw;      // written in place of an answer, then the connection closes
  bool close_early = false;            // send the head and half the body, then close
  // After the head (whose Content-Length promises the whole body), send the body one byte at
  // a time with this pause before each, until it is sent, the client leaves or the server stops.
  std::optional<std::chrono::milliseconds> trickle;
  // The Content-Length to announce in place of the body's own length; the body is sent whole
  // (or, with `stall_after`, its first bytes).
  std::optional<std::size_t> announced;
  bool chunked = false;  // send the body in chunks of 64 KiB, with no Content-Length

  static Scripted json(int status, std::string body) {
    Scripted s;
    s.status = status;
    s.headers.emplace_back("Content-Type", "application/json");
    s.body = std::move(body);
    return s;
  }
};

class TestHttpServer {
 public:
  using Handler = std::function<Scripted(const CapturedRequest&)>;

  // Listens on 127.0.0.1 at a free port; answers 404 until a handler is set.
  TestHttpServer();
  ~TestHttpServer();
  TestHttpServer(const TestHttpServer&) = delete;
  TestHttpServer& operator=(const TestHttpServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>" and the same with "/".
  std::string origin() const;
  std::string url() const { return origin() + "/"; }

  void on(Handler handler);
  // Every request is answered with this.
  void always(Scripted scripted);

  std::vector<CapturedRequest> requests() const;
  std::size_t request_count() const;
  std::size_t connection_count() const { return connections_.load(); }
  // Waits until at least `count` requests were captured.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const;

  // Closes the listener and every connection; later connections are refused.
  void stop();

 private:
  struct Impl;
  void accept_loop();
  void serve(int fd);

  std::unique_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
  std::atomic<std::size_t> connections_{0};
};

}  // namespace lumra::testing
