// The lumra://app scheme handler: serves the context's files and the parked bytes answers.
#include "shell/scheme.hpp"

#include <QBuffer>
#include <QIODevice>
#include <QMultiMap>
#include <QRandomGenerator>
#include <QTimer>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>
#include <algorithm>
#include <cstring>

namespace lumra::shell {
namespace {

// How long, in milliseconds (one minute), a parked answer waits to be fetched; after that its
// token is unknown and a request for it fails with UrlNotFound.
constexpr int kParkedLifetimeMs = 60'000;

// Serves a parked answer straight from the buffer it arrived in, so that a large file is
// never copied to be read.
class BytesDevice final : public QIODevice {
 public:
  BytesDevice(base::Bytes bytes, QObject* parent) : QIODevice(parent), bytes_(std::move(bytes)) {}
  // Random access, so QIODevice tracks the position and readData takes its offset from pos().
  bool isSequential() const override { return false; }
  qint64 size() const override { return static_cast<qint64>(bytes_.size()); }

 protected:
  qint64 readData(char* data, qint64 most) override {
    const qint64 at = pos();
    // Clamped to what is left: with 10 bytes held, a position of 8 and 16 asked for, this gives 2.
    // At the end it is 0, and nothing is copied.
    const qint64 count = std::min(most, size() - at);
    if (count <= 0) return 0;
    std::memcpy(data, bytes_.data() + at, static_cast<std::size_t>(count));
    return count;
  }
  qint64 writeData(const char*, qint64) override { return -1; }

 private:
  base::Bytes bytes_;
};

// Escapes text for a double-quoted attribute value. It goes character by character, so the
// ampersands it adds are not escaped again. Single quotes pass unchanged, which keeps policy
// keywords such as 'self' readable.
std::string attribute_escaped(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The position just after the start tag `<name ...>` (case-insensitive), or npos.
std::size_t after_start_tag(std::string_view html, std::string_view name) {
  for (std::size_t at = html.find('<'); at != std::string_view::npos; at = html.find('<', at + 1)) {
    std::string_view rest = html.substr(at + 1);
    if (rest.size() < name.size() || !ascii_iequal(rest.substr(0, name.size()), name)) continue;
    // The name must end here, or a search for "head" would stop at "<header>", where the next
    // character is 'e'. For "<head><title>" the function returns 6.
    if (rest.size() > name.size()) {
      char next = rest[name.size()];
      if (next != '>' && next != ' ' && next != '\t' && next != '\n' && next != '\r' && next != '/') continue;
    }
    std::size_t close = html.find('>', at);
    return close == std::string_view::npos ? close : close + 1;
  }
  return std::string_view::npos;
}

}  // namespace

// Qt WebEngine takes custom schemes only at startup, so this must run before the application
// object is created.
void register_app_scheme() {
  QWebEngineUrlScheme scheme(kAppScheme);
  scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
  scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::CorsEnabled);
  QWebEngineUrlScheme::registerScheme(scheme);
}

bool is_app_url(const QUrl& url) {
  // A port of -1 means the URL names none. Any explicit port or user info makes it a different
  // address, which requestStarted refuses.
  return url.isValid() && url.scheme() == QLatin1String(kAppScheme) &&
         url.host() == QLatin1String(kAppHost) && url.port() == -1 && url.userInfo().isEmpty();
}

std::string with_csp_meta(std::string_view html, std::string_view csp) {
  const std::string meta =
      "<meta http-equiv=\"Content-Security-Policy\" content=\"" + attribute_escaped(csp) + "\">";
  std::size_t at = after_start_tag(html, "head");
  // Without a complete head start tag the policy goes in front of the whole document, so it still
  // precedes all of the markup.
  if (at == std::string_view::npos) at = 0;
  std::string out;
  out.reserve(html.size() + meta.size());
  out.append(html.substr(0, at));
  out.append(meta);
  out.append(html.substr(at));
  return out;
}

AppSchemeHandler::AppSchemeHandler(std::shared_ptr<const context::AppContext> context, QObject* parent)
    : QWebEngineUrlSchemeHandler(parent), context_(std::move(context)) {}

QString AppSchemeHandler::park_bytes(base::Bytes bytes) {
  QByteArray raw(16, Qt::Uninitialized);
  // fillRange counts 32-bit words, not bytes: 16 / 4 = 4 words fill the array, and the token
  // becomes 32 hex digits.
  QRandomGenerator::system()->fillRange(reinterpret_cast<quint32*>(raw.data()), raw.size() / 4);
  const QString token = QString::fromLatin1(raw.toHex());
  parked_[token] = std::move(bytes);
  // Erasing by token does nothing if the answer was already fetched. With `this` as context, the
  // timer does not fire once the handler is destroyed.
  QTimer::singleShot(kParkedLifetimeMs, this, [this, token] { parked_.erase(token); });
  return token;
}

void AppSchemeHandler::requestStarted(QWebEngineUrlRequestJob* job) {
  const QUrl url = job->requestUrl();
  if (!is_app_url(url)) {
    job->fail(QWebEngineUrlRequestJob::UrlInvalid);
    return;
  }
  if (job->requestMethod() != "GET") {
    job->fail(QWebEngineUrlRequestJob::RequestDenied);
    return;
  }
  // The path stays percent-encoded, so both the token lookup and the asset key see it in that
  // form.
  const QString path = url.path(QUrl::FullyEncoded);
  if (path.startsWith(QLatin1String(kBytesPath))) {
    auto found = parked_.find(path.mid(static_cast<int>(std::char_traits<char>::length(kBytesPath))));
    if (found == parked_.end()) {
      job->fail(QWebEngineUrlRequestJob::UrlNotFound);
      return;
    }
    // The bytes move into the device and the entry goes at once, so a token serves a single
    // request. The job is the device's parent and frees it.
    auto* device = new BytesDevice(std::move(found->second), job);
    parked_.erase(found);
    // Unbuffered keeps QIODevice from copying the bytes through a buffer of its own.
    device->open(QIODevice::ReadOnly | QIODevice::Unbuffered);
    job->reply("application/octet-stream", device);
    return;
  }
  const std::string key = path.toStdString();
  auto asset = context_->asset(key);
  if (!asset) {
    job->fail(QWebEngineUrlRequestJob::UrlNotFound);
    return;
  }
  QByteArray body;
  if (asset->mime.starts_with("text/html")) {
    // The policy goes both as a header, which holds from the document's first byte, and as the
    // head's first element. The engine lowercases header values, which leaves the header's hash
    // sources matching nothing: they only allow in the element, and the header can only refuse more.
    const std::string csp = context_->csp_for(key);
    job->setAdditionalResponseHeaders(
        {{QByteArrayLiteral("Content-Security-Policy"), QByteArray::fromStdString(csp)}});
    const std::string page = with_csp_meta(asset->bytes, csp);
    body = QByteArray(page.data(), static_cast<qsizetype>(page.size()));
  } else {
    // This QByteArray constructor copies, so the reply does not depend on `asset`, which ends with
    // this function while the job may still be reading.
    body = QByteArray(asset->bytes.data(), static_cast<qsizetype>(asset->bytes.size()));
  }
  const QByteArray mime = QByteArray::fromStdString(asset->mime);
  auto* buffer = new QBuffer(job);
  // QBuffer accepts setData only while closed, so the data is set before open.
  buffer->setData(body);
  buffer->open(QIODevice::ReadOnly);
  job->reply(mime, buffer);
}

}  // namespace lumra::shell
