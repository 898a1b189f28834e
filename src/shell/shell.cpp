// Shell: builds window "main" from the context and connects its page to the dispatcher.
#include "shell/shell.hpp"

#include <QApplication>
#include <QCloseEvent>
#include <QFile>
#include <QGuiApplication>
#include <QIcon>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMenuBar>
#include <QPixmap>
#include <QWebChannel>
#include <QWebEngineDesktopMediaRequest>
#include <QWebEnginePermission>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>
#include <QWebEngineView>

#include "chat/state.hpp"
#include "base/secrets.hpp"
#include "shell/app_handle.hpp"
#include "shell/color_scheme.hpp"
#include "shell/desktop.hpp"
#include "shell/quit.hpp"
#include "shell/scheme.hpp"
#include "shell/screen_picker_dialog.hpp"
#include "shell/text_menu.hpp"
#include "shell/tray.hpp"
#include "shell/widget_theme.hpp"
#include "shell/window_place.hpp"

namespace lumra::shell {
namespace {

QString read_resource(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return {};
  return QString::fromUtf8(file.readAll());
}

// The event "share": {"kind": "screen" | "window", "name": the source's name}.
std::string share_payload(const SharedSource& source) {
  const QJsonObject payload{
      {QStringLiteral("kind"),
       source.kind == SharedSource::Kind::window ? QStringLiteral("window") : QStringLiteral("screen")},
      {QStringLiteral("name"), source.name},
  };
  return QJsonDocument(payload).toJson(QJsonDocument::Compact).toStdString();
}

}  // namespace

QString shell_api_script_source() {
  // The channel library and our API share one function scope, so only lumraShell is global.
  return QStringLiteral("(function () {\n") + read_resource(QStringLiteral(":/qtwebchannel/qwebchannel.js")) +
         QStringLiteral("\n") + read_resource(QStringLiteral(":/lumra/shell/shell_api.js")) +
         QStringLiteral("\n})();\n");
}

MainPage::MainPage(QWebEngineProfile* profile, QObject* parent) : QWebEnginePage(profile, parent) {
  // The engine refuses every display capture request ("Invalid state") unless screen capture is
  // switched on for the page; the permission below still decides who gets it.
  settings()->setAttribute(QWebEngineSettings::ScreenCaptureEnabled, true);
  // Calls need the microphone, the camera and screen capture; only the app's own page gets them.
  // Each request is decided when it comes; the profile keeps no answer (see Shell's constructor).
  connect(this, &QWebEnginePage::permissionRequested, this, [](QWebEnginePermission permission) {
    using Type = QWebEnginePermission::PermissionType;
    const Type type = permission.permissionType();
    const bool media = type == Type::MediaAudioCapture || type == Type::MediaVideoCapture ||
                       type == Type::MediaAudioVideoCapture || type == Type::DesktopVideoCapture ||
                       type == Type::DesktopAudioVideoCapture;
    if (media && is_app_url(permission.origin())) {
      permission.grant();
    } else {
      permission.deny();
    }
  });
}

bool MainPage::acceptNavigationRequest(const QUrl& url, NavigationType, bool) {
  // Links leave through open_external; the window itself never shows another origin.
  return is_app_url(url);
}

QWebEnginePage* MainPage::createWindow(WebWindowType) { return nullptr; }

void MainWindow::request_close() {
  if (close_handler_)
    close_handler_();
  else
    hide();
}

void MainWindow::closeEvent(QCloseEvent* event) {
  event->ignore();
  // Only the user's request through the desktop (the close button, Alt+F4) is spontaneous. The
  // program's own closes hide the window: a quit closes every window first and goes on only
  // once none is left on screen.
  if (event->spontaneous())
    request_close();
  else
    hide();
}

Shell::Shell(std::shared_ptr<QtAppHandle> app, Dispatcher dispatcher, bool persistent)
    : app_(std::move(app)), dispatcher_(std::move(dispatcher)) {
  context_ = std::shared_ptr<const context::AppContext>(app_, &app_->context());
  if (persistent) {
    // A named profile keeps the page's storage under the application's data location, which
    // is the data folder (the application name is the identifier).
    profile_ = new QWebEngineProfile(QStringLiteral("main"));
  } else {
    profile_ = new QWebEngineProfile();
  }
  // Permissions are decided for each request by MainPage; none is kept in memory or on disk.
  profile_->setPersistentPermissionsPolicy(QWebEngineProfile::PersistentPermissionsPolicy::AskEveryTime);
  scheme_ = new AppSchemeHandler(context_, this);
  profile_->installUrlSchemeHandler(kAppScheme, scheme_);
  app_->set_shell(this);
  quit_ = new ProgramQuit(
      QuitSteps{
          // Only the app's own page is asked, and only once it can hear the event.
          [this] {
            if (!bridge_ || !page_allowed(*bridge_) || page_->isLoading()) return false;
            emit_to_main(std::string(kQuitEvent), "{}");
            return true;
          },
          [this](std::function<void()> closed) {
            if (auto chat = app_->state<chat::ChatState>()) {
              chat->retire_socket(std::move(closed));
            } else {
              closed();
            }
          },
          [] { QCoreApplication::quit(); },
      },
      QuitBounds{}, this);
  // The page's "system" theme follows the desktop's scheme: the engine's own preference comes
  // from Qt's platform theme, which without a desktop session (and on this Qt, with one)
  // does not read the portal.
  color_scheme_ = new DesktopColorScheme(QDBusConnection::sessionBus(), this);
  // The widgets follow it at once under "system", without waiting for the page to hand its
  // choice on again.
  connect(color_scheme_, &DesktopColorScheme::changed, this, [this] {
    apply_theme();
    emit_to_main("desktop", desktop_state().toStdString());
  });
}

Shell::~Shell() {
  app_->set_shell(nullptr);
  // An open picker refuses its request while the page that asked still exists.
  delete picker_.data();
  // Pages must go before the profile they belong to.
  delete window_.data();
  delete profile_;
}

void Shell::create_main_window() {
  const context::WindowConfig& config = context_->main_window;
  window_ = new MainWindow();
  window_->setWindowTitle(QString::fromStdString(config.title));
  // The context's icon is the program's: every window, the sign-in ones included, shows it.
  const auto& icon_bytes = context_->default_window_icon;
  QPixmap icon_image;
  if (!icon_bytes.empty() &&
      icon_image.loadFromData(icon_bytes.data(), static_cast<uint>(icon_bytes.size()), "PNG")) {
    const QIcon icon(icon_image);
    QGuiApplication::setWindowIcon(icon);
    window_->setWindowIcon(icon);
  }

  page_ = new MainPage(profile_, window_);
  QWebEngineScript script;
  script.setName(QStringLiteral("lumra-shell-api"));
  script.setInjectionPoint(QWebEngineScript::DocumentCreation);
  script.setWorldId(QWebEngineScript::MainWorld);
  script.setRunsOnSubFrames(false);
  script.setSourceCode(shell_api_script_source());
  page_->scripts().insert(script);
  bridge_ = attach_bridge(page_, QString::fromStdString(config.label));
  connect(page_, &QWebEnginePage::desktopMediaRequested, this, &Shell::pick_desktop_media);

  view_ = new QWebEngineView(window_);
  view_->setPage(page_);
  install_text_menu(view_);
  view_->setMinimumSize(config.min_width, config.min_height);
  if (config.max_width || config.max_height) {
    view_->setMaximumSize(config.max_width.value_or(QWIDGETSIZE_MAX),
                          config.max_height.value_or(QWIDGETSIZE_MAX));
  }
  window_->setCentralWidget(view_);
  window_->resize(config.width, config.height);
  if (!window_place_file_.empty())
    window_placed_ = restore_and_keep_window_place(*window_, window_place_file_, config.width, config.height);

  const QString page_url =
      QStringLiteral("%1://%2/%3")
          .arg(QLatin1String(kAppScheme), QLatin1String(kAppHost), QString::fromStdString(config.url));
  page_->load(QUrl(page_url));
  if (config.visible) window_->show();
}

base::Result<void> Shell::install_menu_bar() {
  if (!window_) return base::error("Window \"main\" does not exist, so it cannot hold the menu bar.");
  if (auto installed = install_desktop(*this, app_); !installed) return installed;
  // The bar takes height from the window; keep the page's inner size as configured (a kept
  // place already holds the bar).
  const context::WindowConfig& config = context_->main_window;
  if (!window_placed_) window_->resize(config.width, config.height + window_->menuBar()->sizeHint().height());
  return {};
}

Bridge* Shell::attach_bridge(QWebEnginePage* page, const QString& label) {
  auto* channel = new QWebChannel(page);
  auto* bridge = new Bridge(*this, page, label, page);
  channel->registerObject(QStringLiteral("bridge"), bridge);
  page->setWebChannel(channel, QWebEngineScript::MainWorld);
  return bridge;
}

void Shell::show_main_window() {
  if (!window_) return;
  window_->show();
  window_->setWindowState((window_->windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
  window_->raise();
  window_->activateWindow();
}

void Shell::install_status_tray(QAction* quit, std::filesystem::path notice_marker) {
  if (!window_ || tray_) return;
  tray_ = new StatusTray(window_, [this] { show_main_window(); }, quit, window_->windowIcon(),
                         std::move(notice_marker), this);
  window_->set_close_handler([tray = tray_] {
    if (tray) tray->window_close_requested();
  });
}

StatusTray* Shell::status_tray() const { return tray_.data(); }

void Shell::set_page_zoom(double factor) {
  if (!view_) return;
  view_->setZoomFactor(factor);
  // A page still loading takes the engine's default zoom when it commits: give it again once
  // it has loaded.
  if (page_ && page_->isLoading()) {
    auto once = std::make_shared<QMetaObject::Connection>();
    *once = connect(page_, &QWebEnginePage::loadFinished, this, [this, factor, once] {
      QObject::disconnect(*once);
      if (view_) view_->setZoomFactor(factor);
    });
  }
}

void Shell::request_attention() {
  if (window_) QApplication::alert(window_, 0);
}

void Shell::set_theme(base::Theme theme) {
  theme_ = theme;
  apply_theme();
}

void Shell::apply_theme() {
  const ColorScheme desktop = color_scheme_ ? color_scheme_->scheme() : ColorScheme::none;
  // The page hands its choice on again whenever the desktop's scheme changes; what is already
  // drawn is not drawn again.
  const auto wanted = std::make_pair(theme_, widget_color_scheme(theme_, desktop));
  if (applied_theme_ == wanted) return;
  applied_theme_ = wanted;
  apply_widget_theme(theme_, desktop);
}

void Shell::pick_desktop_media(const QWebEngineDesktopMediaRequest& request) {
  // One picker at a time, and only while window "main" shows the app's own page.
  const bool app_page = page_ && is_app_url(page_->url()) &&
                        context_->is_local_page(page_->url().toString().toStdString());
  if (!window_ || !app_page || picker_) {
    request.cancel();
    return;
  }
  auto* picker = new ScreenPickerDialog(
      request, [this](const SharedSource& source) { emit_to_main("share", share_payload(source)); }, window_);
  picker->setWindowModality(Qt::WindowModal);
  picker_ = picker;
  picker->open_when_listed();
}

void Shell::emit_to_main(const std::string& name, const std::string& payload_json) {
  if (bridge_) bridge_->send_event(QString::fromStdString(name), QString::fromStdString(payload_json));
}

bool Shell::page_allowed(const Bridge& bridge) const {
  QWebEnginePage* page = bridge.page();
  if (page == nullptr || page != page_.data() || &bridge != bridge_.data()) return false;
  if (bridge.window_label().toStdString() != context_->main_window.label) return false;
  return is_app_url(page->url()) && context_->is_local_page(page->url().toString().toStdString());
}

bool Shell::command_granted(const Bridge& bridge, std::string_view command) const {
  // The shell's own command, for window "main" alone (page_allowed has checked the page).
  if (command == kQuitReadyCommand) return &bridge == bridge_.data();
  return context_->command_allowed(bridge.window_label().toStdString(), command);
}

std::shared_ptr<base::AppHandle> Shell::app_handle() { return app_; }

QString Shell::park_bytes(base::Bytes bytes) { return scheme_->park_bytes(std::move(bytes)); }

bool Shell::dispatch(base::Invocation invocation) {
  if (invocation.name == kQuitReadyCommand) {
    quit_->page_ready();
    invocation.reply->resolve_json("null");
    return true;
  }
  return dispatcher_(std::move(invocation));
}

QString Shell::desktop_state() const {
  return desktop_state_json(color_scheme_ ? color_scheme_->scheme() : ColorScheme::none,
                            base::default_protector().sealed_at_rest());
}

}  // namespace lumra::shell
