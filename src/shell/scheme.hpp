// The lumra://app scheme: the page's embedded files, one-time reads of bytes answers, and
// one-time posts of the raw bodies of calls.
#pragma once

#include <QByteArray>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QWebEngineUrlSchemeHandler>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/invocation.hpp"
#include "context/context.hpp"

class QWebEngineUrlRequestJob;

namespace lumra::shell {

inline constexpr char kAppScheme[] = "lumra";
inline constexpr char kAppHost[] = "app";
// Reserved path under which parked bytes answers are read, followed by their token.
inline constexpr char kBytesPath[] = "/.shell/bytes/";
// Reserved path to which the page posts the raw body of one call, followed by its token.
inline constexpr char kBodyPath[] = "/.shell/body/";

// Registers the scheme with the web engine; must run before the QApplication exists.
void register_app_scheme();

// Whether `url` is on the program's own origin, lumra://app.
bool is_app_url(const QUrl& url);

// `html` with a Content-Security-Policy meta element as the first child of its head (or,
// without a head element, at the very start), so the policy holds before anything else loads.
std::string with_csp_meta(std::string_view html, std::string_view csp);

class AppSchemeHandler : public QWebEngineUrlSchemeHandler {
  Q_OBJECT
 public:
  AppSchemeHandler(std::shared_ptr<const context::AppContext> context, QObject* parent = nullptr);

  void requestStarted(QWebEngineUrlRequestJob* job) override;

  // Parks `bytes` under a fresh random token; the first read of the token takes them, and
  // unread bytes are dropped after a minute. Main thread only.
  QString park_bytes(base::Bytes bytes);
  std::size_t parked_count() const { return parked_.size(); }

  // Opens the raw body of call `call_id` of `owner` (the bridge the call comes through):
  // exactly `length` bytes, posted once to kBodyPath plus the token answered, from the app's
  // own origin. Answers an empty text when too many bodies are open already. A body neither
  // posted nor taken within a minute is dropped. Main thread only.
  QString expect_body(const QObject& owner, const QString& call_id, std::size_t length);
  // Takes the body opened under `token` for the same owner and call: only when it was posted
  // once, whole and no longer than opened. The token ends here, whatever the answer.
  std::optional<base::Bytes> take_body(const QObject& owner, const QString& call_id, const QString& token);
  std::size_t open_body_count() const { return bodies_.size(); }

  // The most a posted body may hold (no command takes more), and how many may be open at once.
  static constexpr std::size_t kMaxBody = std::size_t{2} << 30;
  static constexpr std::size_t kMaxOpenBodies = 16;

 private:
  struct Body {
    enum class State { waiting, whole, refused };
    QPointer<const QObject> owner;
    QString call_id;
    std::size_t length = 0;
    State state = State::waiting;
    base::Bytes bytes;
    unsigned serial = 0;  // which expiry timer still counts
  };

  void take_post(QWebEngineUrlRequestJob* job, const QString& token);
  void expire_body_later(const QString& token, Body& body);

  std::shared_ptr<const context::AppContext> context_;
  std::map<QString, base::Bytes> parked_;
  std::map<QString, Body> bodies_;
  unsigned next_serial_ = 0;
};

}  // namespace lumra::shell
