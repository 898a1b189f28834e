// The desktop's notification service and launcher badge over the session bus.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/app_handle.hpp"

namespace lumra::shell {

// The program's icon in the desktop's icon theme, as its desktop entry names it.
inline constexpr const char* kNotificationIcon = "lumra-chat";

// What the user chose on one of this program's notifications: `id` is the notification's
// identifier ("lumrachat.<channel>.<hex>"), `action` "default" (the notification itself),
// "answer" or "decline" (an incoming call's buttons), and `activation_token` the token the
// service gave for raising our window (empty when it gave none).
struct NotificationAction {
  std::string id;
  std::string action;
  std::string activation_token;
};

// Where the actions of this program's notifications go (main thread). Only the service's own
// signals count, only for notifications it showed for us and has not closed, and only for an
// action that notification offers; anything else is dropped.
void on_notification_action(std::function<void(const NotificationAction&)> handler);

// Whether a notification service is on the session bus, running or activatable. Any thread.
bool notification_service_present();

// Hands one notification to the service, as plain text, with the program's icon and, where the
// service offers actions, "default" (and for a call "answer" and "decline"); failures are
// dropped. Main thread.
void show_desktop_notification(const base::DesktopNotification& note, const std::string& app_name,
                               const std::string& desktop_entry);

// The launcher badge of the desktop entry `desktop_file` ("example.lumra.chat.desktop"): a count, or
// none to remove it.
void send_launcher_badge(const std::string& desktop_file, std::optional<std::int64_t> count);

}  // namespace lumra::shell
