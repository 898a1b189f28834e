// The sign-in window and the labels of the open ones (main thread only).
#include "shell/sign_in_window.hpp"

#include <QGuiApplication>
#include <QScreen>
#include <QVBoxLayout>
#include <QWebChannel>
#include <QWebEngineDesktopMediaRequest>
#include <QWebEngineLoadingInfo>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineView>
#include <map>
#include <nlohmann/json.hpp>
#include <utility>

namespace lumra::shell {
namespace {

std::map<std::string, QPointer<SignInWindow>>& open_windows() {
  static std::map<std::string, QPointer<SignInWindow>> windows;
  return windows;
}

std::string address_text(const QUrl& url) { return url.toString(QUrl::FullyEncoded).toStdString(); }

// Every address Qt reports (acceptNavigationRequest, the request interceptor, loadingChanged,
// urlChanged) is a QUrl, and a QUrl decodes the escapes of unreserved characters and writes
// the others in capitals: a fragment "x%41y%7E%2f" reaches it as "xAy~%2F". The engine itself
// keeps query and fragment as they were written, so the one place that still has them is the
// page: the completion watch, in a world the account pages cannot reach, holds back each
// navigation of the top-level frame to the completion path on the navigation API's "navigate"
// event and hands its destination to the window over the web channel's transport. The
// message is sent before the navigation is held back (a send that fails holds nothing back)
// and goes out before the handler returns, so neither a navigation that follows nor the
// document's end can lose it; the held navigation never reaches acceptNavigationRequest, so
// each is judged once. Navigations the event cannot hold back (server redirects, history
// traversals, a frame of another site navigating the top) and any the engine starts without
// the transport in place go on to acceptNavigationRequest as before; downloads, which never
// reach it, are left alone.
constexpr int kCompletionWorld = QWebEngineScript::UserWorld;
constexpr char kCompletionObject[] = "completion";

// `%1`: the completion path and the object's name, as JSON texts. The message is the web
// channel's own method call (type 6, with the id its answer would carry), which needs no
// handshake; the answer finds no listener in this world and is dropped.
constexpr char kCompletionWatch[] = R"js(
(function (path, object) {
  if (typeof navigation !== 'object' || !navigation) return;
  navigation.addEventListener('navigate', function (event) {
    var transport = typeof qt === 'object' && qt ? qt.webChannelTransport : null;
    if (!transport || !event.cancelable || event.destination.sameDocument) return;
    if (typeof event.downloadRequest === 'string') return;
    var address = event.destination.url;
    var url = new URL(address);
    if ((url.protocol !== 'http:' && url.protocol !== 'https:') || url.pathname !== path) return;
    transport.send(JSON.stringify({ type: 6, id: 0, object: object, method: 'arrived', args: [address] }));
    event.preventDefault();
  });
})(%1);
)js";

QString completion_watch_source(const std::string& path) {
  const std::string arguments = nlohmann::json(path).dump() + ", " + nlohmann::json(kCompletionObject).dump();
  return QString::fromUtf8(kCompletionWatch).arg(QString::fromStdString(arguments));
}

}  // namespace

// The watch holds back only addresses on the completion path, which the navigation handler
// refuses: the navigation stays held back whatever the handler answers.
void CompletionWatch::arrived(const QString& address) {
  if (handlers_.navigation) handlers_.navigation(address.toStdString());
}

SignInPage::SignInPage(QWebEngineProfile* profile, base::SignInWindowHandlers& handlers)
    : QWebEnginePage(profile, nullptr), handlers_(handlers) {
  // The account pages capture nothing. An unanswered display-capture request would share the
  // first screen, so one that gets this far is refused here.
  connect(this, &QWebEnginePage::desktopMediaRequested, this,
          [](const QWebEngineDesktopMediaRequest& request) { request.cancel(); });
}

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

  if (!spec.completion_path.empty()) {
    QWebEngineScript watch;
    watch.setName(QStringLiteral("lumra-sign-in-completion"));
    watch.setInjectionPoint(QWebEngineScript::DocumentCreation);
    watch.setWorldId(kCompletionWorld);
    watch.setRunsOnSubFrames(false);
    watch.setSourceCode(completion_watch_source(spec.completion_path));
    profile_->scripts()->insert(watch);
  }

  page_ = new SignInPage(profile_, handlers_);
  if (!spec.completion_path.empty()) {
    auto* channel = new QWebChannel(page_);
    channel->registerObject(QString::fromUtf8(kCompletionObject), new CompletionWatch(handlers_, channel));
    page_->setWebChannel(channel, kCompletionWorld);
  }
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
