// The desktop operations of QtAppHandle (windows by label, sign-in windows, badge,
// notifications) and the installation of the menu bar.
#include "shell/desktop.hpp"

#include <QMenuBar>
#include <cstdlib>
#include <string>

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

void prepare_page_theme(const std::filesystem::path& data_dir) {
  constexpr std::string_view kDarkFlag = "--force-dark-mode";
  if (chat::read_theme_file(data_dir / chat::kThemeFileName) != base::Theme::dark) return;
  const char* current = std::getenv("QTWEBENGINE_CHROMIUM_FLAGS");
  std::string flags = current != nullptr ? current : "";
  if (flags.find(kDarkFlag) != std::string::npos) return;
  if (!flags.empty()) flags += ' ';
  flags += kDarkFlag;
  ::setenv("QTWEBENGINE_CHROMIUM_FLAGS", flags.c_str(), 1);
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
  send_launcher_badge(package_name() + ".desktop", count);
}

bool QtAppHandle::notifications_available() { return notification_service_present(); }

void QtAppHandle::show_notification(base::DesktopNotification note) {
  show_desktop_notification(note, context_->product_name, package_name());
}

}  // namespace lumra::shell
