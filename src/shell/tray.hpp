// The program's status-notifier (tray) icon, and what closing window "main" does with or
// without one: where the desktop hosts tray icons the window hides and the icon brings it back;
// where none answers, closing the window quits, and says so the first time.
#pragma once

#include <QObject>
#include <QPointer>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

class QAction;
class QIcon;
class QMenu;
class QMessageBox;
class QSystemTrayIcon;
class QWidget;

namespace lumra::shell {

inline constexpr const char* kCloseQuitsNotice =
    "This desktop shows no tray icon for Lumra Chat, so closing its window quits Lumra Chat.";

// The file of the data folder whose presence records that the close-quits notice was shown.
inline constexpr const char* kCloseQuitsNoticeFileName = "close-quits-noticed";

class StatusTray final : public QObject {
  Q_OBJECT
 public:
  // `window` is window "main" and `show_window` brings it to the front; `quit` is the program's
  // Quit action (the menu bar's), which the tray's Quit and a close that quits trigger, so they
  // leave the way Ctrl+Q does. `notice_marker` is where the close-quits notice is recorded.
  StatusTray(QWidget* window, std::function<void()> show_window, QAction* quit, const QIcon& icon,
             std::filesystem::path notice_marker, QObject* parent = nullptr);
  ~StatusTray() override;

  // Whether the icon is on the desktop's tray (a status-notifier host answered).
  bool shown() const;
  // The unread count the page gives for the launcher badge; none or 0 is no unread message.
  void set_unread(std::optional<std::int64_t> count);
  // Window "main" was asked to close: hide it where the icon shows, else quit (after the notice
  // the first time).
  void window_close_requested();

 private:
  void quit_now();

  QPointer<QWidget> window_;
  std::function<void()> show_window_;
  QPointer<QAction> quit_;
  std::filesystem::path notice_marker_;
  std::unique_ptr<QMenu> menu_;
  QAction* unread_ = nullptr;
  QSystemTrayIcon* icon_ = nullptr;
  QPointer<QMessageBox> notice_;
};

// The tray menu's line for `count` unread messages.
QString unread_text(std::optional<std::int64_t> count);

}  // namespace lumra::shell
