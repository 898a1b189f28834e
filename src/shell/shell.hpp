// Shell: the Qt side of the program: the web profile, the lumra scheme, window "main" with its
// page and bridge, the menu bar and the application theme.
#pragma once

#include <QMainWindow>
#include <QPointer>
#include <QWebEnginePage>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/app_handle.hpp"
#include "base/result.hpp"
#include "context/context.hpp"
#include "shell/bridge.hpp"

class QAction;
class QWebChannel;
class QWebEngineDesktopMediaRequest;
class QWebEngineProfile;
class QWebEngineView;

namespace lumra::shell {

class AppSchemeHandler;
class ProgramQuit;
class DesktopColorScheme;
class QtAppHandle;
class ScreenPickerDialog;
class StatusTray;

// The page of window "main": it stays on lumra://app and opens no windows of its own.
class MainPage : public QWebEnginePage {
  Q_OBJECT
 public:
  MainPage(QWebEngineProfile* profile, QObject* parent);

 protected:
  bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool is_main_frame) override;
  QWebEnginePage* createWindow(WebWindowType type) override;
};

// Window "main": closing it hides it; the user's own close request does what the close handler
// says (the tray's rule).
class MainWindow : public QMainWindow {
  Q_OBJECT
 public:
  using QMainWindow::QMainWindow;
  void set_close_handler(std::function<void()> handler) { close_handler_ = std::move(handler); }
  // The user asked to close the window (its close button, Alt+F4, the menu's Close Window).
  void request_close();

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  std::function<void()> close_handler_;
};

using Dispatcher = std::function<bool(base::Invocation)>;

class Shell final : public QObject, public BridgeHost {
  Q_OBJECT
 public:
  // With `persistent` the page's storage outlives the process; otherwise it stays in memory.
  Shell(std::shared_ptr<QtAppHandle> app, Dispatcher dispatcher, bool persistent);
  ~Shell() override;

  // Window "main" opens where it was last and keeps its place in `file` (before
  // create_main_window; without it the window opens at the default size).
  void keep_window_place(std::filesystem::path file) { window_place_file_ = std::move(file); }
  // Creates window "main" from the context and starts loading its page.
  void create_main_window();
  // Installs the application's menu bar on window "main".
  base::Result<void> install_menu_bar();

  // Show, unminimize and focus window "main".
  void show_main_window();
  // The user's theme choice for the widgets; under "system" they follow the desktop's scheme.
  void set_theme(base::Theme theme);
  // The zoom factor of window "main"'s page, the stored one at start.
  void set_page_zoom(double factor);
  // The tray icon with `quit` as its Quit, which also decides what closing window "main" does;
  // `notice_marker` records that the close-quits notice was shown.
  void install_status_tray(QAction* quit, std::filesystem::path notice_marker);
  StatusTray* status_tray() const;
  // Asks the desktop to draw the user's attention to window "main" until it is activated.
  void request_attention();
  // Sends event `name` to the page of window "main" as data.
  void emit_to_main(const std::string& name, const std::string& payload_json);

  MainWindow* main_window() const { return window_; }
  QWebEnginePage* main_page() const { return page_; }
  Bridge* main_bridge() const { return bridge_; }
  AppSchemeHandler& scheme_handler() { return *scheme_; }
  // The program's quit (quit.hpp): every way of quitting goes through it.
  ProgramQuit& program_quit() { return *quit_; }
  QWebEngineProfile* profile() const { return profile_; }

  // Gives `page` its own bridge over its own web channel, labelled as window `label`.
  Bridge* attach_bridge(QWebEnginePage* page, const QString& label);

  // BridgeHost.
  bool page_allowed(const Bridge& bridge) const override;
  bool command_granted(const Bridge& bridge, std::string_view command) const override;
  std::shared_ptr<base::AppHandle> app_handle() override;
  QString park_bytes(base::Bytes bytes) override;
  bool dispatch(base::Invocation invocation) override;
  QString desktop_state() const override;

 private:
  // A display-capture request of window "main": the user picks in our dialog, and the page
  // hears what is shared through the event "share".
  void pick_desktop_media(const QWebEngineDesktopMediaRequest& request);
  // Gives the widgets the theme choice, or the desktop's scheme under "system".
  void apply_theme();

  std::shared_ptr<QtAppHandle> app_;
  std::shared_ptr<const context::AppContext> context_;
  Dispatcher dispatcher_;
  QWebEngineProfile* profile_ = nullptr;
  AppSchemeHandler* scheme_ = nullptr;
  QPointer<MainWindow> window_;
  QPointer<QWebEngineView> view_;
  QPointer<QWebEnginePage> page_;
  QPointer<Bridge> bridge_;
  QPointer<ScreenPickerDialog> picker_;
  ProgramQuit* quit_ = nullptr;
  // The desktop's colour scheme; the page hears each change as the event "desktop".
  DesktopColorScheme* color_scheme_ = nullptr;
  base::Theme theme_ = base::Theme::system;
  std::optional<std::pair<base::Theme, Qt::ColorScheme>> applied_theme_;
  std::filesystem::path window_place_file_;
  bool window_placed_ = false;
  QPointer<StatusTray> tray_;
};

// The init script that defines the shell's API object in the page's main world.
QString shell_api_script_source();

}  // namespace lumra::shell
