// The scriptable loopback WebSocket server (blocking Beast, one thread per connection) and the
// test certificate authority made with OpenSSL.
#include "support/ws_server.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cctype>
#include <set>
#include <stdexcept>

namespace lumra::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// ---- certificates ----------------------------------------------------------------------

namespace {

// These deleters let `check` throw in the middle of certificate making: the unique_ptr owners free
// what was already built while the exception unwinds.
struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertFree {
  void operator()(X509* cert) const { X509_free(cert); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

// Turns OpenSSL's null or zero results into an exception that names the step, so a broken set-up
// ends the test there rather than as a puzzling handshake failure later.
void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("making the test certificates failed at ") + what);
}

Key new_key() {
  Key key(EVP_EC_gen("P-256"));
  check(key != nullptr, "key");
  return key;
}

// Builds one extension from its text form. The context matters: "hash" is computed from the key of
// `cert`, and "keyid:always" is copied from the subject key identifier of `issuer`, so that key
// and that identifier must be in place before the call.
void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
  check(extension != nullptr, "extension");
  // X509_add_ext stores a copy, which is why the extension is freed here as well; -1 appends it
  // after those already present.
  X509_add_ext(cert, extension, -1);
  X509_EXTENSION_free(extension);
}

// Returns an unfinished certificate: it has no issuer name, no extensions and no signature. The
// caller adds these in that order and signs last, since the signature covers the rest.
Cert new_cert(EVP_PKEY* key, const std::string& common_name, long serial) {
  Cert cert(X509_new());
  check(cert != nullptr, "certificate");
  // The version field counts from zero, so 2 means X.509 v3, the version that may carry
  // extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Valid from an hour ago to 24 hours ahead, so a slightly slow clock does not reject a
  // certificate made a moment before.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1, 0);
  return cert;
}

std::string pem_of(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  // `data` points into the memory BIO, so the text must be copied before BIO_free releases it.
  std::string text(data, static_cast<std::size_t>(size));
  BIO_free(bio);
  return text;
}

std::string pem_of(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  // No cipher and no password are given, so the key is written unencrypted and the server can load
  // it without a password callback.
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  std::string text(data, static_cast<std::size_t>(size));
  BIO_free(bio);
  return text;
}

}  // namespace

// Makes a self-signed authority with serial 1, then a server certificate with serial 2 signed by
// the authority's key. The authority's key is not returned and is freed on leaving, so nothing
// more can be issued under it.
TestCertificates make_test_certificates(const std::vector<std::string>& names) {
  const Key ca_key = new_key();
  const Cert ca = new_cert(ca_key.get(), "Lumra Test Authority", 1);
  X509_set_issuer_name(ca.get(), X509_get_subject_name(ca.get()));
  add_extension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
  add_extension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  add_extension(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
  // X509_sign returns the signature's size, or 0 on failure, hence the comparison with zero.
  check(X509_sign(ca.get(), ca_key.get(), EVP_sha256()) > 0, "signing the authority");

  const Key key = new_key();
  const Cert cert = new_cert(key.get(), names.empty() ? "server" : names.front(), 2);
  // A client finds the issuer by name, so this must equal the authority's subject exactly.
  X509_set_issuer_name(cert.get(), X509_get_subject_name(ca.get()));
  std::string alt;
  for (const auto& name : names) {
    error_code ec;
    asio::ip::make_address(name, ec);
    if (!alt.empty()) alt += ',';
    alt += (ec ? "DNS:" : "IP:") + name;
  }
  add_extension(cert.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
  add_extension(cert.get(), ca.get(), NID_ext_key_usage, "serverAuth");
  if (!alt.empty()) add_extension(cert.get(), ca.get(), NID_subject_alt_name, alt);
  add_extension(cert.get(), ca.get(), NID_authority_key_identifier, "keyid:always");
  check(X509_sign(cert.get(), ca_key.get(), EVP_sha256()) > 0, "signing the server certificate");

  return TestCertificates{pem_of(ca.get()), pem_of(cert.get()), pem_of(key.get())};
}

// ---- the server --------------------------------------------------------------------------

namespace {

// What the connections share with the server: the stop flag and the open sockets, so that
// `stop` can unblock every script.
struct Shared {
  // Guards `stopping` and `open_fds` together. A connection registers and `stop` sweeps under the
  // same lock, so no socket can slip between the two.
  std::mutex mutex;
  std::condition_variable changed;
  bool stopping = false;
  std::set<int> open_fds;
};

// `Next` is the layer under the WebSocket: a plain TCP socket, or a TLS stream over one. The
// object lives on its script's thread; what it shares with the stopping thread goes through
// `Shared`.
template <class Next>
class Connection : public WsConnection {
 public:
  template <class... Args>
  Connection(std::shared_ptr<Shared> shared, Args&&... args)
      : shared_(std::move(shared)), ws_(std::forward<Args>(args)...) {
    // The predicate is tested before waiting, so a hold begun after the stop returns at once. The
    // lambda keeps its own reference to the shared state.
    hold_ = [shared = shared_](std::chrono::milliseconds limit) {
      std::unique_lock lock(shared->mutex);
      shared->changed.wait_for(lock, limit, [&] { return shared->stopping; });
    };
    std::lock_guard lock(shared_->mutex);
    shared_->open_fds.insert(socket().native_handle());
    // Stopped before this connection was registered: unblock it at once.
    if (shared_->stopping) ::shutdown(socket().native_handle(), SHUT_RDWR);
  }
  ~Connection() override { drop(); }

  bool read_request() override {
    error_code ec;
    // A plain socket has no handshake member, so this branch must be dropped at compile time, not
    // merely skipped at run time.
    if constexpr (!std::is_same_v<Next, tcp::socket>) {
      ws_.next_layer().handshake(ssl::stream_base::server, ec);
      if (ec) return false;
      const char* name = SSL_get_servername(ws_.next_layer().native_handle(), TLSEXT_NAMETYPE_host_name);
      if (name != nullptr) request_.server_name = name;
    }
    // `buffer_` is a member because the read may take in bytes beyond the request.
    http::read(ws_.next_layer(), buffer_, http_request_, ec);
    if (ec) return false;
    request_.method = std::string(http_request_.method_string());
    request_.target = std::string(http_request_.target());
    for (const auto& field : http_request_) {
      std::string name(field.name_string());
      // The parameter is an unsigned char because std::tolower is undefined for negative values.
      // When a header name is repeated, the last value wins.
      std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
      request_.headers[name] = std::string(field.value());
    }
    return true;
  }

  // Write errors are ignored because the client may already be gone; the connection is dropped in
  // either case.
  void refuse(unsigned status) override {
    http::response<http::empty_body> response{static_cast<http::status>(status), 11};
    response.set(http::field::connection, "close");
    response.prepare_payload();
    error_code ec;
    http::write(ws_.next_layer(), response, ec);
    drop();
  }

  void respond(unsigned status, std::string_view json_body) override {
    http::response<http::string_body> response{static_cast<http::status>(status), 11};
    response.set(http::field::connection, "close");
    response.set(http::field::content_type, "application/json");
    response.body() = std::string(json_body);
    response.prepare_payload();
    error_code ec;
    http::write(ws_.next_layer(), response, ec);
    drop();
  }

  bool accept() override {
    error_code ec;
    // Zero lifts Beast's limit on message size, so a large client message reaches the script
    // instead of failing the read.
    ws_.read_message_max(0);
    // The upgrade request was already taken off the stream by `read_request`, so it is handed over
    // here; a script must call that method first.
    ws_.accept(http_request_, ec);
    return !ec;
  }

  void send_text(std::string_view text) override {
    error_code ec;
    // The text or binary mode sticks to the stream between writes, so both send methods set it
    // anew.
    ws_.text(true);
    ws_.write(asio::buffer(text.data(), text.size()), ec);
  }

  void send_binary(std::string_view bytes) override {
    error_code ec;
    ws_.binary(true);
    ws_.write(asio::buffer(bytes.data(), bytes.size()), ec);
  }

  void send_ping() override {
    error_code ec;
    ws_.ping({}, ec);
  }

  // A control frame carries at most 125 bytes and the code takes two, so `reason` may have at most
  // 123.
  void send_close(std::uint16_t code, std::string_view reason) override {
    websocket::close_reason why;
    why.code = code;
    why.reason = beast::string_view(reason.data(), reason.size());
    error_code ec;
    ws_.close(why, ec);
  }

  void send_empty_close() override {
    error_code ec;
    ws_.close(websocket::close_reason{}, ec);
  }

  // Writes beneath the WebSocket layer, so Beast neither frames nor checks these bytes and its own
  // state does not learn of them.
  void send_raw(std::string_view bytes) override {
    error_code ec;
    asio::write(ws_.next_layer(), asio::buffer(bytes.data(), bytes.size()), ec);
  }
  ClientMessage read() override {
    ClientMessage message;
    beast::flat_buffer buffer;
    error_code ec;
    ws_.read(buffer, ec);
    // Beast reports a received close frame as an error too, so this test must come before the
    // general one. An empty close gives code 0. In the branch after it, `kind` keeps its default,
    // failure.
    if (ec == websocket::error::closed) {
      message.kind = ClientMessage::Kind::close;
      message.close_code = ws_.reason().code;
      message.close_reason = std::string(ws_.reason().reason.data(), ws_.reason().reason.size());
    } else if (ec) {
      message.data = ec.message();
    } else {
      message.kind = ws_.got_text() ? ClientMessage::Kind::text : ClientMessage::Kind::binary;
      message.data = beast::buffers_to_string(buffer.data());
    }
    return message;
  }

  // May be called repeatedly: a closed socket returns early, so the destructor can follow `refuse`
  // or `respond`. The descriptor leaves the set before it is closed, under the lock, because the
  // system may give the same number to another socket that `stop` must not shut down.
  void drop() override {
    std::lock_guard lock(shared_->mutex);
    auto& tcp_socket = socket();
    if (!tcp_socket.is_open()) return;
    shared_->open_fds.erase(tcp_socket.native_handle());
    error_code ignored;
    tcp_socket.shutdown(tcp::socket::shutdown_both, ignored);
    tcp_socket.close(ignored);
  }

 private:
  tcp::socket& socket() { return beast::get_lowest_layer(ws_); }

  std::shared_ptr<Shared> shared_;
  websocket::stream<Next> ws_;
  beast::flat_buffer buffer_;
  http::request<http::string_body> http_request_;
};

}  // namespace

void WsConnection::hold(std::chrono::milliseconds limit) { hold_(limit); }

// The second byte never has its mask bit set. A payload of 5 bytes has the length byte 5; 300
// bytes give 126, 0x01, 0x2C; 70000 bytes give 127 and then eight bytes ending in 0x01, 0x11,
// 0x70, high byte first.
std::string raw_frame(std::uint8_t opcode, std::string_view payload) {
  std::string frame;
  frame.push_back(static_cast<char>(0x80 | (opcode & 0x0F)));
  const std::uint64_t length = payload.size();
  if (length < 126) {
    frame.push_back(static_cast<char>(length));
  } else if (length <= 0xFFFF) {
    frame.push_back(static_cast<char>(126));
    for (int shift = 8; shift >= 0; shift -= 8) frame.push_back(static_cast<char>((length >> shift) & 0xFF));
  } else {
    frame.push_back(static_cast<char>(127));
    for (int shift = 56; shift >= 0; shift -= 8) frame.push_back(static_cast<char>((length >> shift) & 0xFF));
  }
  frame.append(payload);
  return frame;
}

// The code goes out high byte first: 1000 is 0x03E8, so with an empty reason the whole frame is
// 0x88, 0x02, 0x03, 0xE8.
std::string raw_close_frame(std::uint16_t code, std::string_view reason) {
  std::string payload;
  payload.push_back(static_cast<char>(code >> 8));
  payload.push_back(static_cast<char>(code & 0xFF));
  payload.append(reason);
  return raw_frame(8, payload);
}

struct WsServer::Impl {
  Script script;
  std::unique_ptr<ssl::context> tls;
  asio::io_context io;
  // Declared after `io`, so that it is built after the context it needs and destroyed before it.
  tcp::acceptor acceptor{io};
  std::shared_ptr<Shared> shared = std::make_shared<Shared>();
  std::thread accepting;
  std::mutex threads_mutex;
  std::vector<std::thread> threads;
  std::once_flag stopped;
};

WsServer::WsServer(Script script, std::optional<TestCertificates> tls) : impl_(std::make_unique<Impl>()) {
  impl_->script = std::move(script);
  if (tls) {
    impl_->tls = std::make_unique<ssl::context>(ssl::context::tls_server);
    impl_->tls->use_certificate_chain(asio::buffer(tls->cert_pem));
    impl_->tls->use_private_key(asio::buffer(tls->key_pem), ssl::context::pem);
  }
  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  // The endpoint asked for port 0, so the number the system chose is known only after binding.
  port_ = impl_->acceptor.local_endpoint().port();

  impl_->accepting = std::thread([this] {
    for (;;) {
      error_code ec;
      tcp::socket socket(impl_->io);
      impl_->acceptor.accept(socket, ec);
      {
        std::lock_guard lock(impl_->shared->mutex);
        // Tested before `ec`: `stop` shuts the listener down, which makes accept fail, and without
        // this return the loop would retry forever.
        if (impl_->shared->stopping) return;
      }
      if (ec) continue;
      // Counted before the script's thread exists, so `wait_connections` can return while the
      // script has yet to run.
      ++connections_;
      std::lock_guard lock(impl_->threads_mutex);
      // The connection is built on its own thread and destroyed when the script returns, which
      // closes the socket. Finished threads stay in the list until `stop` joins them.
      impl_->threads.emplace_back([this, s = std::move(socket)]() mutable {
        std::unique_ptr<WsConnection> connection;
        if (impl_->tls) {
          connection = std::make_unique<Connection<ssl::stream<tcp::socket>>>(impl_->shared, std::move(s),
                                                                              *impl_->tls);
        } else {
          connection = std::make_unique<Connection<tcp::socket>>(impl_->shared, std::move(s));
        }
        impl_->script(*connection);
      });
    }
  });
}

WsServer::~WsServer() { stop(); }

void WsServer::stop() {
  // A second call, such as the destructor's after an explicit stop, does nothing; a concurrent one
  // waits for the first to finish. A script must not call this, because its own thread is among
  // those joined.
  std::call_once(impl_->stopped, [this] {
    {
      std::lock_guard lock(impl_->shared->mutex);
      impl_->shared->stopping = true;
      // Unblocks every script waiting in a read; the scripts close their sockets themselves.
      for (const int fd : impl_->shared->open_fds) ::shutdown(fd, SHUT_RDWR);
    }
    impl_->shared->changed.notify_all();
    ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
    // The accepting thread has to end first: after that no thread can be added to the list that is
    // taken and joined below.
    impl_->accepting.join();
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(impl_->threads_mutex);
      threads.swap(impl_->threads);
    }
    for (auto& thread : threads) thread.join();
    error_code ignored;
    impl_->acceptor.close(ignored);
  });
}

std::string WsServer::server_url(std::string_view host) const {
  return std::string(impl_->tls ? "https://" : "http://") + std::string(host) + ":" + std::to_string(port_) +
         "/";
}

// Polls every 2 ms. The count is tested before the deadline, so even a zero limit returns true
// when enough connections have already arrived.
bool WsServer::wait_connections(int count, std::chrono::milliseconds limit) const {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (connections_.load() < count) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace lumra::testing
