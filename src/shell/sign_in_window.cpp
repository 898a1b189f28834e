// The sign-in window and the labels of the open ones (main thread only).
#include "shell/sign_in_window.hpp"

#include <QGuiApplication>
#include <QScreen>
#include <QVBoxLayout>
#include <QWebEngineLoadingInfo>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineView>
#include <map>
#include <utility>

namespace lumra::shell {
namespace {

std::map<std::string, QPointer<SignInWindow>>& open_windows() {
  static std::map<std::string, QPointer<SignInWindow>> windows;
  return windows;
}

std::string address_text(const QUrl& url) { return url.toString(QUrl::FullyEncoded).toStdString(); }

}  // namespace

SignInPage::SignInPage(QWebEngineProfile* profile, base::SignInWindowHandlers& handlers)
    : QWebEnginePage(profile, nullptr), handlers_(handlers) {}

// Only the window's own navigations are watched: a frame inside the account page follows the
// ordinary web rules, and reaching the completion address there completes nothing.
bool SignInPage::acceptNavigationRequest(const QUrl& url, NavigationType, bool is_main_frame) {
  if (!is_main_frame) return true;
  return handlers_.navigation ? handlers_.navigation(address_text(url)) : false;
}

SignInWindow::SignInWindow(base::SignInWindowSpec spec, base::SignInWindowHandlers handlers)
    : QWidget(nullptr), label_(spec.label), handlers_(std::move(handlers)) {
  setAttribute(Qt::WA_DeleteOnClose);
  setObjectName(QString::fromStdString(spec.label));
  setWindowTitle(QString::fromStdString(spec.title));

  // Off the record: nothing of the account pages is kept after the window.
  profile_ = new QWebEngineProfile();
  profile_->setHttpUserAgent(QString::fromStdString(spec.user_agent));
  QWebEngineScript script;
  script.setName(QStringLiteral("lumra-sign-in-check"));
  script.setInjectionPoint(QWebEngineScript::DocumentCreation);
  script.setWorldId(QWebEngineScript::ApplicationWorld);
  script.setRunsOnSubFrames(false);
  script.setSourceCode(QString::fromStdString(spec.init_script));
  profile_->scripts()->insert(script);

  page_ = new SignInPage(profile_, handlers_);
  QObject::connect(page_, &QWebEnginePage::loadingChanged, this, [this](const QWebEngineLoadingInfo& info) {
    if (info.status() == QWebEngineLoadingInfo::LoadStartedStatus && handlers_.load_started) {
      handlers_.load_started(address_text(info.url()));
    }
  });
  view_ = new QWebEngineView(this);
  view_->setPage(page_);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(view_);

  setMinimumSize(spec.min_width, spec.min_height);
  resize(spec.width, spec.height);
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    const QRect area = screen->availableGeometry();
    move(area.center() - QPoint(spec.width / 2, spec.height / 2));
  }
  page_->load(QUrl(QString::fromStdString(spec.url), QUrl::StrictMode));
}

SignInWindow::~SignInWindow() {
  // The page goes before its profile, and no handler runs for a window that is going.
  base::SignInWindowHandlers handlers = std::move(handlers_);
  handlers_ = {};
  delete view_.data();
  delete page_.data();
  delete profile_;
  auto& windows = open_windows();
  if (auto found = windows.find(label_);
      found != windows.end() && (found->second == this || !found->second)) {
    windows.erase(found);
  }
  if (handlers.destroyed) handlers.destroyed();
}

base::Result<void> open_sign_in_window(base::SignInWindowSpec spec, base::SignInWindowHandlers handlers) {
  const QUrl url(QString::fromStdString(spec.url), QUrl::StrictMode);
  if (!url.isValid()) return base::error("The sign-in window cannot open that address.");
  const std::string label = spec.label;
  if (find_sign_in_window(label) != nullptr)
    return base::error("A window labelled " + label + " already exists.");
  auto* window = new SignInWindow(std::move(spec), std::move(handlers));
  open_windows()[label] = window;
  window->show();
  window->raise();
  window->activateWindow();
  return {};
}

SignInWindow* find_sign_in_window(const std::string& label) {
  auto& windows = open_windows();
  auto found = windows.find(label);
  return found == windows.end() ? nullptr : found->second.data();
}

}  // namespace lumra::shell
