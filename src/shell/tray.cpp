// StatusTray: a QSystemTrayIcon (on Linux the StatusNotifierItem protocol, with its menu over
// the session bus) and the close behaviour of window "main" that depends on it.
#include "shell/tray.hpp"

#include <QAction>
#include <QCursor>
#include <QIcon>
#include <QMenu>
#include <QMessageBox>
#include <QSystemTrayIcon>
#include <QWidget>
#include <fstream>
#include <system_error>
#include <utility>

namespace lumra::shell {

QString unread_text(std::optional<std::int64_t> count) {
  if (!count || *count <= 0) return QStringLiteral("No unread messages");
  if (*count == 1) return QStringLiteral("1 unread message");
  return QStringLiteral("%1 unread messages").arg(*count);
}

StatusTray::StatusTray(QWidget* window, std::function<void()> show_window, QAction* quit, const QIcon& icon,
                       std::filesystem::path notice_marker, QObject* parent)
    : QObject(parent),
      window_(window),
      show_window_(std::move(show_window)),
      quit_(quit),
      notice_marker_(std::move(notice_marker)),
      menu_(std::make_unique<QMenu>()) {
  QAction* show = menu_->addAction(QStringLiteral("Show Lumra Chat"));
  connect(show, &QAction::triggered, this, [this] { show_window_(); });
  // The count is information, not a command.
  unread_ = menu_->addAction(unread_text(std::nullopt));
  unread_->setEnabled(false);
  menu_->addSeparator();
  QAction* leave = menu_->addAction(QStringLiteral("Quit"));
  connect(leave, &QAction::triggered, this, &StatusTray::quit_now, Qt::QueuedConnection);

  // Without a host the icon would show nowhere (the theme keeps that answer for the whole run).
  if (!QSystemTrayIcon::isSystemTrayAvailable()) return;
  icon_ = new QSystemTrayIcon(QIcon::fromTheme(QStringLiteral("lumra-chat"), icon), this);
  icon_->setToolTip(QStringLiteral("Lumra Chat"));
  icon_->setContextMenu(menu_.get());
  connect(icon_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
    if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick) show_window_();
    // A host that asks the icon for its menu, instead of drawing the one the icon exports, gets
    // it where the pointer is.
    if (reason == QSystemTrayIcon::Context) menu_->popup(QCursor::pos());
  });
  icon_->show();
}

StatusTray::~StatusTray() {
  delete icon_;
  delete notice_.data();
}

bool StatusTray::shown() const {
  return icon_ != nullptr && icon_->isVisible() && QSystemTrayIcon::isSystemTrayAvailable();
}

void StatusTray::set_unread(std::optional<std::int64_t> count) {
  const QString text = unread_text(count);
  unread_->setText(text);
  if (icon_ != nullptr)
    icon_->setToolTip(count && *count > 0 ? QStringLiteral("Lumra Chat: %1").arg(text) : QStringLiteral("Lumra Chat"));
}

void StatusTray::window_close_requested() {
  if (shown()) {
    if (window_) window_->hide();
    return;
  }
  std::error_code error;
  if (notice_marker_.empty() || std::filesystem::exists(notice_marker_, error)) {
    quit_now();
    return;
  }
  // Said once: the notice is recorded when it is dismissed, and the program then quits.
  if (notice_) {
    notice_->raise();
    notice_->activateWindow();
    return;
  }
  auto* notice = new QMessageBox(QMessageBox::Information, QStringLiteral("Lumra Chat"),
                                 QString::fromUtf8(kCloseQuitsNotice), QMessageBox::Ok, window_);
  notice->setAttribute(Qt::WA_DeleteOnClose);
  notice->setWindowModality(Qt::WindowModal);
  notice_ = notice;
  connect(notice, &QMessageBox::finished, this, [this] {
    { std::ofstream(notice_marker_, std::ios::binary | std::ios::trunc); }
    quit_now();
  });
  notice->open();
}

void StatusTray::quit_now() {
  if (quit_) quit_->trigger();
}

}  // namespace lumra::shell
