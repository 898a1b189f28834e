// AppHandle: the one seam between GUI-free code and the desktop shell. The shell implements
// it on Qt; tests fake it. Window and desktop operations never report failures.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <typeinfo>
#include <utility>

#include "base/result.hpp"

namespace lumra::base {

class Runtime;

enum class Theme { light, dark, system };

// A sign-in window: an external web address in an off-the-record profile, without the bridge.
struct SignInWindowSpec {
  std::string label;
  std::string url;
  std::string title;
  std::string user_agent;
  std::string init_script;  // runs in the top-level frame only
  // The top-level frame's navigations to this path are handed to the navigation handler with
  // their address as the engine spells it, and never start (empty: none are).
  std::string completion_path;
  int width = 0, height = 0, min_width = 0, min_height = 0;
};

// The sign-in window's handlers, called on the main thread. The window owns them and drops
// them when it is destroyed.
struct SignInWindowHandlers {
  std::function<bool(const std::string& url)> navigation;  // false refuses the navigation
  std::function<void(const std::string& url)> load_started;
  std::function<void()> destroyed;
};

// One system notification, plain text.
struct DesktopNotification {
  std::string title;
  std::string body;
  bool sound = false;
  std::string id;     // "lumrachat.<channel>.<16 hex digits>"
  std::string group;  // "channel-<channel>"
  bool call = false;  // an incoming call: it offers Answer and Decline
};

class AppHandle {
 public:
  virtual ~AppHandle() = default;

  // Package information and the application identifier from the application context.
  virtual std::string package_name() const = 0;
  virtual std::string package_version() const = 0;
  virtual std::string application_identifier() const = 0;

  // The async runtime that runs command tasks and its blocking pool.
  virtual Runtime& runtime() = 0;

  // Runs `fn` on the main thread, after everything queued before it.
  virtual void post_main(std::function<void()> fn) = 0;

  // Emits an event to window "main"; `json_payload` is the payload's JSON text.
  // Safe from any thread (the shell hops to the main thread, keeping order).
  virtual void emit(std::string_view event, std::string json_payload) = 0;

  // Window "main" and application-wide operations; called on the main thread.
  virtual void show_main_window() {}
  virtual void set_theme(Theme) {}
  virtual void set_badge(std::optional<std::int64_t> /*count; none removes it*/) {}
  virtual void request_attention() {}
  // Asks the desktop's file manager to show the file at `path` (a saved download).
  virtual void reveal_file(const std::string& /*path*/) {}
  // The user's own request to close window "main" (the menu's Close Window): what the window's
  // close button does.
  virtual void close_main_window() {}
  virtual void focus_main_window() {}
  // Closes the window with `label` as its close button would; nothing when there is none.
  virtual void close_window(const std::string& /*label*/) {}
  // Creates a sign-in window (main thread); fails with the shell's text.
  virtual Result<void> create_sign_in_window(SignInWindowSpec, SignInWindowHandlers) {
    return error("This program cannot open a sign-in window.");
  }
  // The desktop's notification service: whether one is on the session bus (any thread), and
  // handing it one notification (main thread; failures are dropped).
  virtual bool notifications_available() { return false; }
  virtual void show_notification(DesktopNotification) {}

  // Managed state, one value per type, registered at start-up and shared by reference count.
  // Registering a type again replaces the earlier value. Safe from any thread.
  virtual void manage(std::type_index type, std::shared_ptr<void> value) = 0;
  virtual std::shared_ptr<void> find_managed(std::type_index type) const = 0;

  template <class T>
  void manage(std::shared_ptr<T> value) {
    manage(std::type_index(typeid(T)), std::static_pointer_cast<void>(std::move(value)));
  }
  // The registered value of type T, or null when none is registered.
  template <class T>
  std::shared_ptr<T> state() const {
    return std::static_pointer_cast<T>(find_managed(std::type_index(typeid(T))));
  }
};

}  // namespace lumra::base
