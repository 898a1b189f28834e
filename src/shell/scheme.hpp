// The lumra://app scheme: the page's embedded files, and one-time reads of bytes answers.
#pragma once

#include <QByteArray>
#include <QString>
#include <QUrl>
#include <QWebEngineUrlSchemeHandler>
#include <map>
#include <memory>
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

 private:
  std::shared_ptr<const context::AppContext> context_;
  std::map<QString, base::Bytes> parked_;
};

}  // namespace lumra::shell
