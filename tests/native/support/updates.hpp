// Helpers of the update tests: a signing key made with `minisign` for the test, a certificate
// authority and server certificate made with `openssl`, a scriptable HTTPS server on 127.0.0.1,
// and fakes for the message dialogs and the restart.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/encoding.hpp"
#include "support/scratch_dir.hpp"
#include "updates/dialogs.hpp"
#include "updates/updater.hpp"

namespace lumra::testing {

// A file that cannot be opened reads as an empty string; nothing is thrown.
inline std::string read_whole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void write_whole(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline void run_quietly(std::vector<std::string> argv) {
  // The tools' chatter goes to a file, not into the test's output.
  std::vector<std::string> wrapped{"sh", "-c", "exec \"$@\" >/dev/null 2>&1", "sh"};
  // The second "sh" above fills $0, so these become "$@" and reach the tool unchanged, with no
  // quoting needed for spaces. `argv` must hold at least the program name.
  wrapped.insert(wrapped.end(), argv.begin(), argv.end());
  auto ran = updates::run_program(wrapped);
  if (!ran) throw std::runtime_error("failed: " + argv[0] + ": " + ran.error());
}

// A minisign key pair made for one test; signatures made with the real tool.
class TestSigner {
 public:
  // -W makes a key without a password, so the tool does not stop to ask for one, here or when
  // signing.
  TestSigner() { run_quietly({"minisign", "-G", "-W", "-p", pub().string(), "-s", sec().string()}); }
  // The public-key file, as the updater setting holds it: base64 of the whole text.
  std::string pubkey_base64() const { return base::base64_encode(read_whole(pub())); }
  std::string pubkey_text() const { return read_whole(pub()); }

  // The signature file's text for `data` with `trusted_comment`; legacy signs the bytes
  // themselves, otherwise their BLAKE2b-512 digest.
  std::string signature_text(std::string_view data, const std::string& trusted_comment,
                             bool legacy = false) const {
    // Each call gets its own file name, so one signature does not overwrite another. The counter
    // is mutable but not atomic, so one signer belongs to one thread at a time.
    const auto file = dir_.path() / ("data-" + std::to_string(counter_++));
    write_whole(file, data);
    std::vector<std::string> argv{"minisign", "-S",           "-s", sec().string(),
                                  "-m",       file.string(),  "-x", file.string() + ".minisig",
                                  "-t",       trusted_comment};
    // Position 2 is just after "-S", giving minisign -S -l -s and so on.
    if (legacy) argv.insert(argv.begin() + 2, "-l");
    run_quietly(argv);
    return read_whole(file.string() + ".minisig");
  }
  std::string signature(std::string_view data, const std::string& trusted_comment,
                        bool legacy = false) const {
    return base::base64_encode(signature_text(data, trusted_comment, legacy));
  }

 private:
  std::filesystem::path pub() const { return dir_.path() / "key.pub"; }
  std::filesystem::path sec() const { return dir_.path() / "key.sec"; }
  ScratchDir dir_;
  mutable int counter_ = 0;
};

// A test authority and a certificate for 127.0.0.1 and "localhost", made with openssl.
class TestCa {
 public:
  // Works in three steps that build on each other: a self-signed authority, a server key with its
  // signing request, then the server certificate signed by that authority. -nodes leaves the keys
  // unencrypted so nothing asks for a passphrase. A failing step throws from run_quietly.
  TestCa() {
    const std::string d = dir_.path().string();
    run_quietly({"openssl",
                 "req",
                 "-x509",
                 "-newkey",
                 "ec",
                 "-pkeyopt",
                 "ec_paramgen_curve:prime256v1",
                 "-nodes",
                 "-keyout",
                 d + "/ca.key",
                 "-out",
                 d + "/ca.pem",
                 "-days",
                 "2",
                 "-subj",
                 "/CN=Lumra Update Test CA",
                 "-addext",
                 "basicConstraints=critical,CA:TRUE",
                 "-addext",
                 "keyUsage=critical,keyCertSign,cRLSign"});
    run_quietly({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                 "-keyout", d + "/server.key", "-out", d + "/server.csr", "-subj", "/CN=127.0.0.1"});
    // The extensions are supplied at signing through this file. The address needs an IP entry of
    // its own, because clients do not match an IP address against DNS names.
    write_whole(dir_.path() / "ext.cnf",
                "basicConstraints=critical,CA:FALSE\nextendedKeyUsage=serverAuth\n"
                "subjectAltName=IP:127.0.0.1,DNS:localhost\n");
    run_quietly({"openssl", "x509", "-req", "-in", d + "/server.csr", "-CA", d + "/ca.pem", "-CAkey",
                 d + "/ca.key", "-CAcreateserial", "-out", d + "/server.pem", "-days", "2", "-extfile",
                 d + "/ext.cnf"});
  }
  std::string ca_file() const { return (dir_.path() / "ca.pem").string(); }
  std::string cert_file() const { return (dir_.path() / "server.pem").string(); }
  std::string key_file() const { return (dir_.path() / "server.key").string(); }

 private:
  ScratchDir dir_;
};

struct UpdateRequest {
  std::string method;
  std::string target;
  // A repeated header keeps only its last value.
  std::map<std::string, std::string> headers;  // lower-case names
  std::chrono::steady_clock::time_point at;
};

// The factories below fill in the common cases, and a test can then set the timing fields on the
// result. When both are set, `endless` wins over `stall_after`, because answer() checks it first.
struct UpdateReply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::chrono::milliseconds delay{0};      // before the head
  std::optional<std::size_t> stall_after;  // send the head and this many body bytes, then go silent
  bool endless = false;                    // a body that never ends

  static UpdateReply json(std::string text) {
    UpdateReply r;
    r.headers.emplace_back("Content-Type", "application/json");
    r.body = std::move(text);
    return r;
  }
  static UpdateReply bytes(std::string data) {
    UpdateReply r;
    r.headers.emplace_back("Content-Type", "application/octet-stream");
    r.body = std::move(data);
    return r;
  }
  static UpdateReply status_only(int status) {
    UpdateReply r;
    r.status = status;
    r.body = "<html>nope</html>";
    return r;
  }
  static UpdateReply redirect(std::string location, int status = 302) {
    UpdateReply r;
    r.status = status;
    r.headers.emplace_back("Location", std::move(location));
    return r;
  }
};

// HTTPS/1.1 on 127.0.0.1: one connection per request ("Connection: close"), each on a thread.
class HttpsServer {
 public:
  using Handler = std::function<UpdateReply(const UpdateRequest&)>;

  // Changes the whole process, not just this object: SIGPIPE stays ignored and the proxy variables
  // stay unset after the server is gone. The accepting thread starts last, once the context,
  // listener and port are ready.
  explicit HttpsServer(const TestCa& ca) {
    // A client that leaves mid-answer must not end the test program (the program ignores it too).
    ::signal(SIGPIPE, SIG_IGN);
    // The updater's client honours proxy settings; the tests' requests stay on 127.0.0.1.
    for (const char* name :
         {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "http_proxy", "HTTP_PROXY"})
      ::unsetenv(name);
    ctx_ = SSL_CTX_new(TLS_server_method());
    if (ctx_ == nullptr || SSL_CTX_use_certificate_chain_file(ctx_, ca.cert_file().c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx_, ca.key_file().c_str(), SSL_FILETYPE_PEM) != 1)
      throw std::runtime_error("the test server's certificate could not be loaded");
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_, 64) != 0)
      throw std::runtime_error("the test server could not listen");
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~HttpsServer() {
    // Set before the listener is shut down, so that when accept4 fails the acceptor finds the flag
    // and leaves instead of trying again.
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    // Joined before the threads are collected, so no new one can be added afterwards.
    acceptor_.join();
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mutex_);
      // The threads are moved out and joined without the lock, because a connection may still need
      // it in answer(); joining while holding it would deadlock.
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
    SSL_CTX_free(ctx_);
  }
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  std::string origin() const { return "https://127.0.0.1:" + std::to_string(port_); }
  std::uint16_t port() const { return port_; }

  // Once a handler is set it answers all requests and the fixed routes are not consulted. It runs
  // on the connection threads, so two requests can be inside it at once.
  void on(Handler handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
  }
  // Fixed answers by path (the query is ignored); anything else gets 404.
  void route(const std::string& path, UpdateReply reply) {
    std::lock_guard lock(mutex_);
    routes_[path] = std::move(reply);
  }
  std::vector<UpdateRequest> requests() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  std::size_t request_count() const {
    std::lock_guard lock(mutex_);
    return seen_.size();
  }
  // Counts requests since the server started, not since this call, and returns false if fewer than
  // `n` have come by the limit.
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return seen_.size() >= n; });
  }

 private:
  void accept_loop() {
    while (!stopping_) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (stopping_) return;
        continue;
      }
      std::lock_guard lock(mutex_);
      threads_.emplace_back([this, fd] { serve(fd); });
    }
  }

  // Returns true only if the time passed without a stop. It looks at the flag about every 5 ms, so
  // the destructor is not held up by a long delay.
  bool sleep_unless_stopping(std::chrono::milliseconds d) {
    const auto until = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < until) {
      if (stopping_) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return !stopping_;
  }

  void serve(int fd) {
    // Reads give up after 200 ms so that the loops below can look at `stopping_` again. A timeout
    // then shows up as SSL_ERROR_WANT_READ and is not an error.
    timeval tv{0, 200'000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    std::string head;
    bool ok = false;
    // With a silent client each try lasts about 200 ms, so 50 tries give the handshake roughly 10
    // seconds.
    for (int tries = 0; tries < 50 && !stopping_; ++tries) {
      if (SSL_accept(ssl) == 1) {
        ok = true;
        break;
      }
      const int e = SSL_get_error(ssl, -1);
      if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) break;
    }
    if (ok) {
      char buf[4096];
      while (head.find("\r\n\r\n") == std::string::npos && !stopping_ && head.size() < 65536) {
        const int n = SSL_read(ssl, buf, sizeof buf);
        if (n > 0) {
          head.append(buf, static_cast<std::size_t>(n));
          continue;
        }
        const int e = SSL_get_error(ssl, n);
        // There is no limit on how long a client may take over its head; only data, an error or
        // the server's stop ends this wait.
        if (e == SSL_ERROR_WANT_READ) continue;
        ok = false;
        break;
      }
    }
    // Checked again because the loop also ends on a stop or at the size limit, and then no answer
    // is sent.
    if (ok && head.find("\r\n\r\n") != std::string::npos) answer(ssl, head);
    SSL_shutdown(ssl);
    SSL_free(ssl);
    ::close(fd);
  }

  void answer(SSL* ssl, const std::string& head) {
    UpdateRequest req;
    req.at = std::chrono::steady_clock::now();
    std::istringstream in(head);
    std::string line;
    std::getline(in, line);
    // Takes only the first two words; the version and the trailing carriage return are left
    // unread.
    std::istringstream first(line);
    first >> req.method >> req.target;
    // getline removes the line feed but not the carriage return, so the blank line that ends the
    // head reads as "\r".
    while (std::getline(in, line) && line != "\r") {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      const auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      req.headers[name] = value;
    }
    UpdateReply reply = UpdateReply::status_only(404);
    {
      std::lock_guard lock(mutex_);
      seen_.push_back(req);
      // Without a question mark, find gives npos and substr keeps the whole target.
      // "/latest.json?v=1" is looked up as "/latest.json", while the recorded target keeps its
      // query.
      const std::string path = req.target.substr(0, req.target.find('?'));
      if (handler_) {
        // The handler is copied and run with the mutex released, so it may block or call route(),
        // on() or requests() without deadlock, and replacing it meanwhile does not destroy the one
        // running. The mutex is taken again because the guard unlocks it at the end of the scope.
        Handler h = handler_;
        mutex_.unlock();
        reply = h(req);
        mutex_.lock();
      } else if (auto found = routes_.find(path); found != routes_.end()) {
        reply = found->second;
      }
    }
    // Comes before the delay, so a test can wait for a request and act while its answer is still
    // held back.
    changed_.notify_all();
    // A stop during the delay drops the connection without sending even a status line.
    if (reply.delay.count() > 0 && !sleep_unless_stopping(reply.delay)) return;
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " Status\r\nConnection: close\r\n";
    for (const auto& [name, value] : reply.headers) out += name + ": " + value + "\r\n";
    // An endless answer names no length, so the client can only take the closing of the connection
    // as its end.
    if (!reply.endless) out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
    out += "\r\n";
    if (reply.endless) {
      write_all(ssl, out);
      const std::string chunk(16384, 'x');
      // Ends when the server stops or when a write fails because the client has gone.
      while (!stopping_ && write_all(ssl, chunk)) {
      }
      return;
    }
    if (reply.stall_after) {
      // The head already names the full length: with a 100-byte body and `stall_after` at 10, the
      // client is left waiting for 90 bytes. A value beyond the body's size sends all of it, as
      // substr clamps the count.
      out += reply.body.substr(0, *reply.stall_after);
      write_all(ssl, out);
      // The connection stays open and silent until the server stops or five minutes pass.
      sleep_unless_stopping(std::chrono::minutes(5));
      return;
    }
    out += reply.body;
    write_all(ssl, out);
  }

  // Returns false at the first failed write, which is how the endless loop notices that the client
  // has left. Empty data counts as written.
  static bool write_all(SSL* ssl, std::string_view data) {
    while (!data.empty()) {
      const int n = SSL_write(ssl, data.data(), static_cast<int>(data.size()));
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  SSL_CTX* ctx_ = nullptr;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  // Guards `threads_`, `seen_`, `routes_` and `handler_`, which the test's thread and the
  // connection threads share.
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::thread> threads_;
  std::vector<UpdateRequest> seen_;
  std::map<std::string, UpdateReply> routes_;
  Handler handler_;
};

// The dialogs that were shown, with their callbacks kept for the test to answer.
class FakeDialogs : public updates::MessageDialogs {
 public:
  struct Shown {
    updates::MessageDialog dialog;
    std::function<void(bool)> answer;
  };
  // Called as each dialog is handed over, before it is recorded.
  std::function<void(const updates::MessageDialog&)> on_show;

  void show(updates::MessageDialog dialog, std::function<void(bool)> answer) override {
    // Runs before the lock is taken, so the hook may call shown() or clear(). The dialog it sees
    // is not yet in the list.
    if (on_show) on_show(dialog);
    std::lock_guard lock(mutex_);
    // The callback is only stored; no answer is given until the test calls it.
    shown_.push_back({std::move(dialog), std::move(answer)});
    changed_.notify_all();
  }
  // Drops the dialogs and their callbacks (which may hold the application handle).
  void clear() {
    std::lock_guard lock(mutex_);
    // The callbacks are destroyed while the lock is held, so nothing they own may call back into
    // this object from its destructor. wait_for() counts from zero again afterwards.
    shown_.clear();
  }
  std::vector<Shown> shown() const {
    std::lock_guard lock(mutex_);
    // Hands out copies, so a callback can be called without the lock and still works after
    // clear(). A copy also keeps alive whatever its callback holds.
    return shown_;
  }
  bool wait_for(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return shown_.size() >= n; });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Shown> shown_;
};

class FakeRestart : public updates::AppRestart {
 public:
  // Only counts the request, so the test program keeps running. The counter is atomic, so a test
  // can read it while another thread asks for a restart.
  void request_restart() override { ++count; }
  std::atomic<int> count{0};
};

}  // namespace lumra::testing
