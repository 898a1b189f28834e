// WsServer: a scriptable WebSocket server on 127.0.0.1 for the socket tests, plain or TLS, and
// TestCertificates: a certificate authority and a server certificate made when a test runs.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace lumra::testing {

// PEM texts: the authority's certificate, and a server certificate (issued by it) with its key.
struct TestCertificates {
  std::string ca_pem;
  std::string cert_pem;
  std::string key_pem;
};

// A new authority and a server certificate for `names`: DNS names, or IP addresses such as
// "127.0.0.1", put in the subject alternative names.
TestCertificates make_test_certificates(const std::vector<std::string>& names);

// The opening request as the server saw it.
struct SeenRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string server_name;                     // TLS server name indication, "" without
};

// One message from the client, as the server read it.
struct ClientMessage {
  enum class Kind { text, binary, close, failure };
  Kind kind = Kind::failure;
  std::string data;     // the payload; for a failure the error text
  int close_code = -1;  // for a close: the code, 0 for a close without payload
  std::string close_reason;
};

// One accepted TCP connection, driven by the test's script on a thread of its own. Every
// call blocks; none throws (failures are visible in `read` or the client's report).
class WsConnection {
 public:
  virtual ~WsConnection() = default;

  // Reads the HTTP request (after the TLS handshake, for TLS). False when that failed.
  virtual bool read_request() = 0;
  const SeenRequest& request() const { return request_; }
  // Answers with `status` and an empty body, then closes the connection.
  virtual void refuse(unsigned status) = 0;
  // Answers a plain HTTP request with `status` and a JSON body, then closes the connection.
  virtual void respond(unsigned status, std::string_view json_body) = 0;
  // Completes the WebSocket handshake with 101.
  virtual bool accept() = 0;

  virtual void send_text(std::string_view text) = 0;
  virtual void send_binary(std::string_view bytes) = 0;
  virtual void send_ping() = 0;
  // A close frame with `code` and `reason`, or without payload; each then waits for the
  // client's answer and the end of the connection.
  virtual void send_close(std::uint16_t code, std::string_view reason) = 0;
  virtual void send_empty_close() = 0;
  // Bytes written as they are, after the handshake (through TLS when the server speaks it): a
  // hostile server's own frames, see `raw_frame`.
  virtual void send_raw(std::string_view bytes) = 0;
  // The next message from the client, answering its pings and skipping nothing else.
  virtual ClientMessage read() = 0;
  // Ends TCP at once: no close frame.
  virtual void drop() = 0;

  // Waits (idle) until the server stops or `limit` passes.
  void hold(std::chrono::milliseconds limit = std::chrono::minutes(5));

 protected:
  SeenRequest request_;
  std::function<void(std::chrono::milliseconds)> hold_;
  friend class WsServer;
};

// One unmasked frame from the server with FIN set: `opcode` 1 text, 2 binary, 8 close, 9 ping.
std::string raw_frame(std::uint8_t opcode, std::string_view payload);
// A close frame with any code at all, allowed on the wire or not.
std::string raw_close_frame(std::uint16_t code, std::string_view reason = "");

class WsServer {
 public:
  using Script = std::function<void(WsConnection&)>;

  // Listens on 127.0.0.1 (a free port); `script` runs once for every connection. With
  // certificates the server speaks TLS.
  explicit WsServer(Script script, std::optional<TestCertificates> tls = std::nullopt);
  ~WsServer();
  WsServer(const WsServer&) = delete;
  WsServer& operator=(const WsServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:PORT/" (or https), the chat server URL that leads here; `host` may
  // name another host that resolves to 127.0.0.1, such as "localhost".
  std::string server_url(std::string_view host = "127.0.0.1") const;

  int connections() const { return connections_.load(); }
  // Waits until `count` connections have been accepted; false on time-out.
  bool wait_connections(int count, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  // Stops accepting, unblocks and joins every script. The destructor calls it.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
  std::atomic<int> connections_{0};
};

}  // namespace lumra::testing
