// Commands whose behaviour is not built yet: each refuses with one sentence for the page.
// A command's real body replaces its entry here when it is written. The three window
// commands at the end only forward to the shell and are complete.
#include "chat/commands.hpp"

#include <optional>

namespace lumra::chat {

namespace {

constexpr const char* kNotYet = "Lumra Chat cannot do that yet.";

base::Error not_yet() { return base::error(kNotYet); }

}  // namespace

Task<nlohmann::ordered_json> link_start(App, Chat, std::string, std::string, std::string, std::string) {
  co_return not_yet();
}

JsonAnswer notify(std::string, std::string, std::int64_t, std::optional<bool>) { return not_yet(); }

Task<nlohmann::ordered_json> notification_permission() { co_return not_yet(); }

Task<nlohmann::ordered_json> notification_request() { co_return not_yet(); }

JsonAnswer notification_settings(App) { return not_yet(); }

JsonAnswer set_theme(App, Chat, std::string) { return not_yet(); }

JsonAnswer open_external(std::string) { return not_yet(); }

Task<nlohmann::ordered_json> link_preview(std::string) { co_return not_yet(); }

Task<nlohmann::ordered_json> check_for_updates(App) { co_return not_yet(); }

// Window commands that only forward to the shell, which discards its own failures.
JsonAnswer show_window(App app) {
  app->show_main_window();
  return nlohmann::ordered_json(nullptr);
}

JsonAnswer set_badge(App app, std::int64_t count) {
  // A count of 0 or less removes the badge.
  app->set_badge(count > 0 ? std::optional<std::int64_t>(count) : std::nullopt);
  return nlohmann::ordered_json(nullptr);
}

JsonAnswer attention(App app) {
  app->request_attention();
  return nlohmann::ordered_json(nullptr);
}

}  // namespace lumra::chat
