// Quitting: the one road out of the program, whatever asked for it: the menu's Quit (Ctrl+Q),
// SIGTERM and SIGINT, the desktop session ending, the restart after an update, a tray icon's
// Quit. Before the event loop ends, the page is asked to leave what it is in (a call: the others
// would otherwise keep this device's tile until the server gives up on it), and the live socket
// writes what is queued and closes. Each wait has its bound: a hung or absent page, or a silent
// server, delays the end by at most the bounds below, never keeps the program running.
#pragma once

#include <QObject>
#include <QTimer>
#include <chrono>
#include <functional>
#include <string_view>

class QEvent;

namespace lumra::shell {

// Every way of quitting calls this, on the main thread. A request while the program is already
// quitting is ignored: the first one's waits are bounded, and cutting them short would lose the
// page's leave that they are there for.
void quit_program();

// How long the page has to leave its call and answer, and how long the socket then has to
// write what is queued and close.
inline constexpr std::chrono::milliseconds kQuitPageBound{2000};
inline constexpr std::chrono::milliseconds kQuitSocketBound{3000};

// The page's answer to the event "quit": a command of the shell's own, with no arguments.
inline constexpr std::string_view kQuitReadyCommand = "quit_ready";
// The event that asks the page of window "main" to leave what it is in; its payload is {}.
inline constexpr std::string_view kQuitEvent = "quit";

// The steps of a quit, in their order. The shell gives the real ones; tests give their own.
struct QuitSteps {
  // Sends the event "quit" to the page; false when there is no page to ask (no wait then).
  std::function<bool()> ask_page;
  // Lets the live socket write what is queued and close, and calls `closed` once it has (from
  // any thread), or at once when there is no socket.
  std::function<void(std::function<void()> closed)> close_socket;
  // Ends the event loop.
  std::function<void()> end;
};

struct QuitBounds {
  std::chrono::milliseconds page = kQuitPageBound;
  std::chrono::milliseconds socket = kQuitSocketBound;
};

// The quit in progress, one per program, on the main thread. While it exists, `quit_program`
// and every QEvent::Quit the application gets (QCoreApplication::quit() included, which the
// platform's session manager and older code call) go through `request`.
class ProgramQuit final : public QObject {
  Q_OBJECT
 public:
  enum class Stage { running, asking_page, closing_socket, ended };

  explicit ProgramQuit(QuitSteps steps, QuitBounds bounds = {}, QObject* parent = nullptr);
  ~ProgramQuit() override;

  // The one in this program, or null.
  static ProgramQuit* current();

  // Starts quitting; ignored once started.
  void request();
  // The page has left what it was in; ignored unless the quit waits for it.
  void page_ready();

  Stage stage() const { return stage_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void close_socket();
  void finish();

  QuitSteps steps_;
  QuitBounds bounds_;
  Stage stage_ = Stage::running;
  QTimer page_wait_;
  QTimer socket_wait_;
};

}  // namespace lumra::shell
