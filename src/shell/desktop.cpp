// The desktop operations of QtAppHandle (windows by label, sign-in windows, badge,
// notifications) and the installation of the menu bar.
#include "shell/desktop.hpp"

#include <QAction>
#include <QGuiApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMenu>
#include <QMenuBar>
#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>

#include "chat/notify.hpp"
#include "chat/setup.hpp"
#include "chat/state.hpp"
#include "shell/app_handle.hpp"
#include "shell/desktop_drag.hpp"
#include "shell/menu_bar.hpp"
#include "shell/notifications.hpp"
#include "shell/shell.hpp"
#include "shell/sign_in_window.hpp"
#include "shell/tray.hpp"

namespace lumra::shell {
namespace {

// The menu bar's Quit: the one way the program leaves on the user's word.
QAction* quit_action(QMenuBar* bar) {
  for (QAction* title : bar->actions()) {
    if (title->menu() == nullptr) continue;
    for (QAction* item : title->menu()->actions()) {
      if (item->menuRole() == QAction::QuitRole) return item;
    }
  }
  return nullptr;
}

// The user picked an action of one of our notifications: the notification itself and a call's
// Answer bring the window up (with the service's token, which a Wayland compositor asks for
// before it lets a window take the focus), and the page hears which notification and action
// (the event "notification": {"id": the notification's identifier, "action": its key}).
void take_notification_action(const std::weak_ptr<QtAppHandle>& weak, const NotificationAction& action) {
  const std::shared_ptr<QtAppHandle> app = weak.lock();
  if (!app) return;
  if (action.action != "decline") {
    if (!action.activation_token.empty() && QGuiApplication::platformName().startsWith(QStringLiteral("wayland")))
      ::setenv("XDG_ACTIVATION_TOKEN", action.activation_token.c_str(), 1);
    app->show_main_window();
  }
  const QJsonObject payload{{QStringLiteral("id"), QString::fromStdString(action.id)},
                            {QStringLiteral("action"), QString::fromStdString(action.action)}};
  app->emit("notification", QJsonDocument(payload).toJson(QJsonDocument::Compact).toStdString());
}

}  // namespace

base::Result<void> install_desktop(Shell& shell, const std::shared_ptr<QtAppHandle>& app) {
  MainWindow* window = shell.main_window();
  if (window == nullptr)
    return base::error("Window \"main\" does not exist, so it cannot hold the menu bar.");
  if (auto built = build_menu_bar(window->menuBar(), window, app); !built) return built;
  install_window_drag(window, shell.main_page());
  chat::use_notifications_of(app);
  on_notification_action([weak = std::weak_ptr<QtAppHandle>(app)](const NotificationAction& action) {
    take_notification_action(weak, action);
  });
  std::filesystem::path notice_marker;
  if (auto state = app->state<chat::ChatState>()) notice_marker = state->data_dir / kCloseQuitsNoticeFileName;
  shell.install_status_tray(quit_action(window->menuBar()), std::move(notice_marker));
  return {};
}

// The engine takes the page's colour scheme from its blink settings at start
// (preferredColorScheme 0 is dark); neither --force-dark-mode nor the application's style
// hints reach prefers-color-scheme. The engine reads one --blink-settings switch only, so a
// dark choice joins settings already given there, and a scheme already given there stands.
std::string page_theme_flags(std::string flags, base::Theme theme) {
  constexpr std::string_view kSwitch = "--blink-settings=";
  constexpr std::string_view kDark = "preferredColorScheme=0";
  if (theme != base::Theme::dark) return flags;
  for (std::size_t start = 0; start < flags.size();) {
    const std::size_t end = std::min(flags.find(' ', start), flags.size());
    const std::string_view token = std::string_view(flags).substr(start, end - start);
    if (token.starts_with(kSwitch)) {
      if (token.find("preferredColorScheme=") != std::string_view::npos) return flags;
      flags.insert(end, (token.size() == kSwitch.size() ? "" : ",") + std::string(kDark));
      return flags;
    }
    start = end + 1;
  }
  if (!flags.empty()) flags += ' ';
  flags += kSwitch;
  flags += kDark;
  return flags;
}

void prepare_page_theme(const std::filesystem::path& config_dir) {
  const base::Theme theme = chat::read_theme_file(config_dir / chat::kThemeFileName);
  const char* current = std::getenv("QTWEBENGINE_CHROMIUM_FLAGS");
  const std::string before = current != nullptr ? current : "";
  const std::string flags = page_theme_flags(before, theme);
  if (flags != before) ::setenv("QTWEBENGINE_CHROMIUM_FLAGS", flags.c_str(), 1);
}

void QtAppHandle::close_main_window() {
  if (shell_ != nullptr && shell_->main_window() != nullptr) shell_->main_window()->request_close();
}

void QtAppHandle::focus_main_window() {
  if (shell_ == nullptr || shell_->main_window() == nullptr) return;
  shell_->main_window()->activateWindow();
}

void QtAppHandle::close_window(const std::string& label) {
  if (shell_ != nullptr && shell_->main_window() != nullptr && label == context_->main_window.label) {
    shell_->main_window()->close();
    return;
  }
  if (SignInWindow* window = find_sign_in_window(label)) window->close();
}

base::Result<void> QtAppHandle::create_sign_in_window(base::SignInWindowSpec spec,
                                                      base::SignInWindowHandlers handlers) {
  return open_sign_in_window(std::move(spec), std::move(handlers));
}

void QtAppHandle::set_badge(std::optional<std::int64_t> count) {
  if (shell_ == nullptr || shell_->main_window() == nullptr) return;
  send_launcher_badge(application_identifier() + ".desktop", count);
  if (StatusTray* tray = shell_->status_tray()) tray->set_unread(count);
}

bool QtAppHandle::notifications_available() { return notification_service_present(); }

void QtAppHandle::show_notification(base::DesktopNotification note) {
  show_desktop_notification(note, context_->product_name, application_identifier());
}

}  // namespace lumra::shell
