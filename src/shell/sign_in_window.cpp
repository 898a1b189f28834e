// The sign-in window and the labels of the open ones (main thread only).
#include "shell/sign_in_window.hpp"

#include <QFile>
#include <QGuiApplication>
#include <QScreen>
#include <QVBoxLayout>
#include <QWebChannel>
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

// The world of the completion watch: apart from the account pages' own scripts and from the
// security check, so neither can reach its channel.
constexpr int kCompletionWorld = QWebEngineScript::UserWorld;

// Holds back every navigation of the main frame to the completion path and hands its address
// over as the navigation API spells it, once the channel is up. Navigations the API does not
// let a page hold back (history traversals) and server redirects reach the navigation handler,
// which judges the address as the engine reports it.
constexpr char kCompletionWatch[] = R"js(
  var watch = null;
  var waiting = [];
  new QWebChannel(qt.webChannelTransport, function (channel) {
    watch = channel.objects.completion;
    waiting.splice(0).forEach(function (address) { watch.arrived(address); });
  });
  if (typeof navigation !== 'object' || !navigation) return;
  navigation.addEventListener('navigate', function (event) {
    if (!event.cancelable) return;
    var address = event.destination.url;
    var url;
    try {
      url = new URL(address);
    } catch (e) {
      return;
    }
    if ((url.protocol !== 'http:' && url.protocol !== 'https:') || url.pathname !== '/account/link/done/') return;
    event.preventDefault();
    if (watch) watch.arrived(address);
    else waiting.push(address);
  });
)js";

QString completion_watch_source() {
  QFile library(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
  library.open(QIODevice::ReadOnly);
  return QStringLiteral("(function () {\n") + QString::fromUtf8(library.readAll()) + QStringLiteral("\n") +
         QString::fromUtf8(kCompletionWatch) + QStringLiteral("\n})();\n");
}

}  // namespace

void CompletionWatch::arrived(const QString& address) {
  // The script holds back only addresses on the completion path, so the answer is always a
  // refusal; the navigation stays held back either way.
  if (handlers_.navigation) handlers_.navigation(address.toStdString());
}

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

  QWebEngineScript watch;
  watch.setName(QStringLiteral("lumra-sign-in-completion"));
  watch.setInjectionPoint(QWebEngineScript::DocumentCreation);
  watch.setWorldId(kCompletionWorld);
  watch.setRunsOnSubFrames(false);
  watch.setSourceCode(completion_watch_source());
  profile_->scripts()->insert(watch);

  page_ = new SignInPage(profile_, handlers_);
  auto* channel = new QWebChannel(page_);
  channel->registerObject(QStringLiteral("completion"), new CompletionWatch(handlers_, channel));
  page_->setWebChannel(channel, kCompletionWorld);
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
