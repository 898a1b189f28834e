// invoke_dispatch: selects one of the 22 commands by name, decodes its arguments and runs it
// at once or as a task on the runtime; the answer or the rejection goes to the call's reply.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/invocation.hpp"
#include "chat/commands.hpp"

namespace lumra::chat {

// True when the name is one of the commands: the invocation has been taken over and is
// answered (before the return for a command that runs at once, when the task ends for the
// others). False: the invocation was dropped unanswered and the shell rejects it as unknown.
bool invoke_dispatch(base::Invocation inv);

// The command bodies the dispatcher calls, the real ones by default. Tests put their own in
// place to see exactly what the dispatcher decoded.
struct CommandBodies {
  std::function<Task<JsonText>(Chat, std::string, std::string, std::optional<nlohmann::json>)> api =
      chat::api;
  std::function<Task<nlohmann::ordered_json>(App, Chat)> config = chat::config;
  std::function<Task<JsonText>(Chat, Payload&&, const Headers&)> upload = chat::upload;
  std::function<Task<base::Bytes>(Chat, std::string, std::optional<nlohmann::json>)> download = chat::download;
  std::function<Task<nlohmann::ordered_json>(App, Payload&&, const Headers&)> save_download =
      chat::save_download;
  std::function<Task<nlohmann::ordered_json>(App, Chat, std::string, std::string, std::string, std::string)>
      link_start = chat::link_start;
  std::function<Task<nlohmann::ordered_json>(Chat, std::string, std::string)> link_finish = chat::link_finish;
  std::function<Task<nlohmann::ordered_json>(Chat)> sign_out = chat::sign_out;
  std::function<Task<nlohmann::ordered_json>(App, Chat)> socket_connect = chat::socket_connect;
  std::function<JsonAnswer(Chat, std::string)> socket_send = chat::socket_send;
  std::function<Task<nlohmann::ordered_json>(Chat)> device_secret = chat::device_secret;
  std::function<JsonAnswer(std::string, std::string, std::int64_t, std::optional<bool>, std::optional<nlohmann::json>)>
      notify = chat::notify;
  std::function<Task<nlohmann::ordered_json>()> notification_permission = chat::notification_permission;
  std::function<Task<nlohmann::ordered_json>()> notification_request = chat::notification_request;
  std::function<JsonAnswer(App)> notification_settings = chat::notification_settings;
  std::function<JsonAnswer(App, std::int64_t)> set_badge = chat::set_badge;
  std::function<JsonAnswer(App)> attention = chat::attention;
  std::function<JsonAnswer(App, Chat, std::string)> set_theme = chat::set_theme;
  std::function<JsonAnswer(App)> show_window = chat::show_window;
  std::function<JsonAnswer(std::string)> open_external = chat::open_external;
  std::function<Task<nlohmann::ordered_json>(App, std::string)> link_preview = chat::link_preview;
  std::function<Task<nlohmann::ordered_json>(App)> check_for_updates = chat::check_for_updates;
};

// The command table over a set of bodies. `invoke_dispatch` uses one over the real bodies.
class Dispatcher {
 public:
  explicit Dispatcher(CommandBodies bodies = {});
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // As `invoke_dispatch`.
  bool dispatch(base::Invocation inv) const;

  // The command names in table order, and whether each runs as a task.
  struct Entry {
    std::string_view name;
    bool task;
  };
  std::vector<Entry> entries() const;

 private:
  struct Table;
  std::unique_ptr<const Table> table_;
};

}  // namespace lumra::chat
