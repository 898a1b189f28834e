// The loopback page server: one thread accepts, one thread per connection answers once.
#include "support/page_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <boost/beast/zlib/deflate_stream.hpp>
#include <boost/crc.hpp>
#include <cerrno>
#include <memory>
#include <stdexcept>

namespace lumra::testing {
namespace {

// Sizes are compared first, so the one-ended range of std::equal never reads past `b`. The casts
// matter because std::tolower is undefined for negative char values, such as bytes above 0x7f
// where char is signed.
bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

void send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it SIGPIPE
    // could end the test program.
    const ssize_t sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return;  // the client went away
    data.remove_prefix(static_cast<std::size_t>(sent));
  }
}

const char* reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    default:
      return "Status";
  }
}

// Splits the request line at its first two spaces and the rest into headers. `head` must keep the
// line break after its last header but not the blank line, which is how serve() cuts it. "GET
// /a?b=1 HTTP/1.1" has spaces at 3 and 10, so the target is the 6 characters from index 4. Fewer
// than two spaces gives nullopt, while a header line without a colon is skipped.
std::optional<PageRequest> parse_head(std::string_view head) {
  PageRequest request;
  const std::size_t line_end = head.find("\r\n");
  const std::string_view line = head.substr(0, line_end);
  const std::size_t first = line.find(' ');
  // With no space at all, `first + 1` wraps round to 0 and this search also finds nothing, so the
  // check below covers both cases before any substr.
  const std::size_t second = line.find(' ', first + 1);
  if (first == std::string_view::npos || second == std::string_view::npos) return std::nullopt;
  request.method = std::string(line.substr(0, first));
  request.target = std::string(line.substr(first + 1, second - first - 1));
  request.version = std::string(line.substr(second + 1));
  std::size_t at = line_end + 2;
  while (at < head.size()) {
    const std::size_t end = head.find("\r\n", at);
    const std::string_view field = head.substr(at, end - at);
    at = end == std::string_view::npos ? head.size() : end + 2;
    const std::size_t colon = field.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = field.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    request.headers.emplace_back(std::string(field.substr(0, colon)), std::string(value));
  }
  return request;
}

}  // namespace

std::optional<std::string> PageRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (same_name(key, name)) return value;
  }
  return std::nullopt;
}

// The server's TLS context from PEM texts.
SSL_CTX* make_tls_context(const TestCertificates& tls) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  // A memory BIO reads the caller's buffer in place, so the PEM strings in `tls` have to stay
  // alive until both BIOs are freed below.
  BIO* cert_bio = BIO_new_mem_buf(tls.cert_pem.data(), static_cast<int>(tls.cert_pem.size()));
  BIO* key_bio = BIO_new_mem_buf(tls.key_pem.data(), static_cast<int>(tls.key_pem.size()));
  X509* cert = PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr);
  EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
  // The context takes its own references to the certificate and key, so the local ones are
  // released whether loading worked or not. The null checks come first and stop the chain before a
  // null reaches the two SSL_CTX calls.
  const bool ok = ctx != nullptr && cert != nullptr && key != nullptr &&
                  SSL_CTX_use_certificate(ctx, cert) == 1 && SSL_CTX_use_PrivateKey(ctx, key) == 1;
  X509_free(cert);
  EVP_PKEY_free(key);
  BIO_free(cert_bio);
  BIO_free(key_bio);
  if (!ok) {
    SSL_CTX_free(ctx);
    throw std::runtime_error("the page server cannot load its certificate");
  }
  return ctx;
}

PageServer::PageServer(std::string address, std::optional<TestCertificates> tls)
    : address_(std::move(address)) {
  if (!address_.starts_with("127.")) throw std::invalid_argument("the page server listens on loopback only");
  if (tls) tls_ = make_tls_context(*tls);
  if (::pipe(wake_) != 0) throw std::runtime_error("pipe failed");
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in in{};
  in.sin_family = AF_INET;
  // Port 0 lets the system pick a free port, and getsockname reads back which one it chose.
  in.sin_port = 0;
  if (listener_ < 0 || inet_pton(AF_INET, address_.c_str(), &in.sin_addr) != 1 ||
      ::bind(listener_, reinterpret_cast<sockaddr*>(&in), sizeof in) != 0 || ::listen(listener_, 64) != 0) {
    throw std::runtime_error("the page server cannot listen on " + address_);
  }
  socklen_t length = sizeof in;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&in), &length);
  port_ = ntohs(in.sin_port);
  // The acceptor starts last because accept_loop() uses the listener and the wake pipe at once,
  // without a lock.
  acceptor_ = std::thread([this] { accept_loop(); });
}

PageServer::~PageServer() {
  // The flag is set before the byte is written, so a thread woken by the pipe already sees it.
  stopping_ = true;
  {
    // Wakes the acceptor and every connection that waits for the stop.
    const char byte = 0;
    // Nobody reads this byte, so the read end stays readable and a single write wakes each present
    // and later poll on it.
    [[maybe_unused]] const auto written = ::write(wake_[1], &byte, 1);
  }
  // Only the acceptor adds to `workers_`, so once it is joined the vector can be walked without a
  // lock.
  acceptor_.join();
  for (auto& worker : workers_) worker.join();
  ::close(listener_);
  // Freed after the workers are joined, since their handshakes and SSL objects come from this
  // context.
  SSL_CTX_free(tls_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

void PageServer::route(std::string target, PageAnswer answer) {
  const std::lock_guard lock(mutex_);
  // Replaces an earlier answer for the same target. The lock allows this while connections are
  // being served.
  routes_[std::move(target)] = std::move(answer);
}

std::string PageServer::origin() const {
  return (tls_ ? "https://" : "http://") + address_ + ":" + std::to_string(port_);
}

std::vector<PageRequest> PageServer::requests() const {
  const std::lock_guard lock(mutex_);
  return seen_;
}

// A sleep that the destructor can cut short through the wake pipe. The result comes from the flag
// and not from poll, so an interrupted poll merely ends the wait early.
bool PageServer::wait_stopping(std::chrono::milliseconds duration) {
  pollfd wake{wake_[0], POLLIN, 0};
  ::poll(&wake, 1, static_cast<int>(duration.count()));
  return stopping_.load();
}

void PageServer::accept_loop() {
  while (!stopping_) {
    pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    // A failed poll, for example one interrupted by a signal, goes back to the loop condition and
    // is tried again.
    if (::poll(fds, 2, -1) < 0) continue;
    if (stopping_) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++connections_;
    // Finished threads stay in the vector until the destructor joins them. The descriptor is
    // closed here, after serve() has returned and its SSL object is gone.
    workers_.emplace_back([this, fd] {
      serve(fd);
      ::close(fd);
    });
  }
}

void PageServer::serve(int fd) {
  // A client that stops talking must not hold the server's stop for long.
  const timeval limit{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  // Stays null for plain HTTP, and the lambdas below use that to choose between the socket and
  // TLS. Otherwise it frees the SSL object on each early return.
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(tls_ ? SSL_new(tls_) : nullptr, SSL_free);
  std::string server_name;
  if (tls_) {
    // A failed handshake still counts in connections(), but leaves no entry in requests().
    if (!ssl || SSL_set_fd(ssl.get(), fd) != 1 || SSL_accept(ssl.get()) != 1) return;
    if (const char* name = SSL_get_servername(ssl.get(), TLSEXT_NAMETYPE_host_name)) server_name = name;
  }
  const auto receive = [&](char* buffer, std::size_t size) -> long {
    if (ssl) return SSL_read(ssl.get(), buffer, static_cast<int>(size));
    return ::recv(fd, buffer, size, 0);
  };
  const auto send = [&](std::string_view data) {
    if (!ssl) return send_all(fd, data);
    while (!data.empty()) {
      const int sent = SSL_write(ssl.get(), data.data(), static_cast<int>(data.size()));
      if (sent <= 0) return;
      data.remove_prefix(static_cast<std::size_t>(sent));
    }
  };

  std::string received;
  std::size_t head_end = std::string::npos;
  while (head_end == std::string::npos && received.size() < 65536) {
    // Plain connections can wait here without limit because the wake pipe ends the wait. TLS skips
    // the poll, since decrypted bytes may already sit inside the SSL object where poll cannot see
    // them; the receive timeout bounds its reads.
    if (!ssl) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) return;
    }
    if (stopping_) return;
    char buffer[4096];
    const long got = receive(buffer, sizeof buffer);
    if (got <= 0) return;
    received.append(buffer, static_cast<std::size_t>(got));
    // Searches all the bytes so far, so a terminator split between two reads is still found.
    head_end = received.find("\r\n\r\n");
  }
  if (head_end == std::string::npos) return;
  // The extra 2 keeps the line break that ends the last header. A bare "GET / HTTP/1.1" has its
  // end at 14 and passes 16 characters, so the header loop has nothing to read.
  auto request = parse_head(std::string_view(received).substr(0, head_end + 2));
  if (!request) return;
  request->server_name = server_name;

  PageAnswer answer;
  {
    const std::lock_guard lock(mutex_);
    // Recorded before any delay, so a test can see a request whose answer is still held back. The
    // answer is copied under the same lock and sent after it is released, so slow clients do not
    // block route().
    seen_.push_back(*request);
    ++requests_;
    const auto found = routes_.find(request->target);
    if (found != routes_.end()) {
      answer = found->second;
    } else {
      answer.status = 404;
      answer.headers = {{"Content-Type", "text/html"}};
      answer.body = "<title>Not here</title>";
    }
  }
  if (answer.delay.count() > 0 && wait_stopping(answer.delay)) return;

  std::string head = "HTTP/1.1 " + std::to_string(answer.status) + " " + reason(answer.status) + "\r\n";
  for (const auto& [name, value] : answer.headers) head += name + ": " + value + "\r\n";
  // The length is that of the full body even when the body stalls, so the client keeps waiting for
  // bytes that do not come.
  head += "Content-Length: " + std::to_string(answer.body.size()) + "\r\nConnection: close\r\n\r\n";
  send(head);
  if (answer.stall_body) {
    while (!wait_stopping(std::chrono::milliseconds(1000))) {
    }
    return;
  }
  send(answer.body);
  // The TLS close notice goes out before the socket's write side closes, which lets the client
  // tell a finished answer from a cut one.
  if (ssl) SSL_shutdown(ssl.get());
  ::shutdown(fd, SHUT_WR);
  // Let the client read to the end before the socket goes.
  pollfd fds[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
  ::poll(fds, 2, 2000);
}

std::string gzip(std::string_view text) {
  namespace zlib = boost::beast::zlib;
  zlib::deflate_stream deflater;
  deflater.reset(6, 15, 8, zlib::Strategy::normal);
  // Room for the worst case, so a single finishing write can hold the whole output; the string is
  // cut to `total_out` afterwards.
  std::string compressed(deflater.upper_bound(text.size()) + 64, '\0');
  zlib::z_params params;
  params.next_in = text.data();
  params.avail_in = text.size();
  params.next_out = compressed.data();
  params.avail_out = compressed.size();
  boost::system::error_code ec;
  deflater.write(params, zlib::Flush::finish, ec);
  // end_of_stream is how a finished deflate reports success, so it is not treated as a failure.
  if (ec && ec != zlib::error::end_of_stream) throw std::runtime_error("deflate failed: " + ec.message());
  compressed.resize(params.total_out);

  boost::crc_32_type crc;
  crc.process_bytes(text.data(), text.size());
  // Low byte first, as the gzip trailer needs: 0x12345678 becomes 78 56 34 12.
  const auto le32 = [](std::uint32_t v) {
    std::string out(4, '\0');
    for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((v >> (8 * i)) & 0xff);
    return out;
  };
  // Header: magic, deflate, no flags, no time, no extra flags, unknown system.
  std::string member("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10);
  member += compressed;
  member += le32(crc.checksum());
  // The cast keeps the length modulo 2^32, which is what the format stores for longer inputs.
  member += le32(static_cast<std::uint32_t>(text.size()));
  return member;
}

}  // namespace lumra::testing
