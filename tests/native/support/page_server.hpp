// PageServer: a loopback HTTP/1.1 server for fetch tests. It serves fixed answers by request
// target, counts connections and requests, and can hold back an answer or stall its body.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "support/ws_server.hpp"

typedef struct ssl_ctx_st SSL_CTX;

namespace lumra::testing {

struct PageRequest {
  std::string method;
  std::string target;                                        // as sent: path and query
  std::string version;                                       // "HTTP/1.1"
  std::vector<std::pair<std::string, std::string>> headers;  // names as sent
  std::string server_name;                                   // TLS server name indication

  // The first header of that name, compared without regard to case.
  std::optional<std::string> header(std::string_view name) const;
};

struct PageAnswer {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // Content-Length is added
  std::string body;
  std::chrono::milliseconds delay{0};  // before the status line
  bool stall_body = false;             // sends the head, then nothing until the server stops
};

class PageServer {
 public:
  // Listens on `address` (127.0.0.0/8 only), on a port of the system's choosing; speaks TLS
  // with the server certificate of `tls` when given.
  explicit PageServer(std::string address = "127.0.0.1", std::optional<TestCertificates> tls = std::nullopt);
  ~PageServer();
  PageServer(const PageServer&) = delete;
  PageServer& operator=(const PageServer&) = delete;

  // The answer to requests for `target`; other targets get 404.
  void route(std::string target, PageAnswer answer);

  std::uint16_t port() const { return port_; }
  const std::string& address() const { return address_; }
  // "http://127.0.0.1:port" ("https://" with TLS).
  std::string origin() const;

  int connections() const { return connections_.load(); }
  int request_count() const { return requests_.load(); }
  std::vector<PageRequest> requests() const;

 private:
  void accept_loop();
  void serve(int fd);
  bool wait_stopping(std::chrono::milliseconds duration);

  std::string address_;
  SSL_CTX* tls_ = nullptr;
  std::uint16_t port_ = 0;
  int listener_ = -1;
  int wake_[2] = {-1, -1};
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::atomic<int> requests_{0};
  mutable std::mutex mutex_;
  std::map<std::string, PageAnswer> routes_;
  std::vector<PageRequest> seen_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

// `text` compressed as a gzip member.
std::string gzip(std::string_view text);

}  // namespace lumra::testing
