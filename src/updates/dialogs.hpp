// What the update routines need of the desktop shell: native message dialogs that never block
// the caller, and the application restart. The shell registers one implementation of each as
// managed state; tests register fakes.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>

namespace lumra::updates {

enum class MessageKind { information, warning };

struct MessageDialog {
  std::string title;
  std::string message;
  MessageKind kind = MessageKind::information;
  // None: one OK button with the system's label. Otherwise the confirm and cancel labels.
  std::optional<std::pair<std::string, std::string>> buttons;
};

class MessageDialogs {
 public:
  virtual ~MessageDialogs() = default;
  // Hands the dialog to the main thread and returns at once. `answer` is called at most once,
  // off the main thread, with true exactly when the confirm label was chosen; a dialog that
  // cannot be shown is dropped with its callback.
  virtual void show(MessageDialog dialog, std::function<void(bool confirmed)> answer) = 0;
};

class AppRestart {
 public:
  virtual ~AppRestart() = default;
  // Returns at once; the shell then ends the application normally and starts the same
  // executable again with the same arguments.
  virtual void request_restart() = 0;
};

}  // namespace lumra::updates
