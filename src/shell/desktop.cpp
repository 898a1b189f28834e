// The desktop operations of QtAppHandle (windows by label, sign-in windows, badge,
// notifications) and the installation of the menu bar.
#include "shell/desktop.hpp"

#include <QMenuBar>
#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>

#include "chat/notify.hpp"
#include "chat/setup.hpp"
#include "shell/app_handle.hpp"
#include "shell/desktop_drag.hpp"
#include "shell/menu_bar.hpp"
#include "shell/notifications.hpp"
#include "shell/shell.hpp"
#include "shell/sign_in_window.hpp"

namespace lumra::shell {

base::Result<void> install_desktop(Shell& shell, const std::shared_ptr<QtAppHandle>& app) {
  MainWindow* window = shell.main_window();
  if (window == nullptr)
    return base::error("Window \"main\" does not exist, so it cannot hold the menu bar.");
  if (auto built = build_menu_bar(window->menuBar(), window, app); !built) return built;
  install_window_drag(window, shell.main_page());
  chat::use_notifications_of(app);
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

void QtAppHandle::hide_main_window() {
  if (shell_ != nullptr && shell_->main_window() != nullptr) shell_->main_window()->hide();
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
}

bool QtAppHandle::notifications_available() { return notification_service_present(); }

void QtAppHandle::show_notification(base::DesktopNotification note) {
  show_desktop_notification(note, context_->product_name, application_identifier());
}

}  // namespace lumra::shell
