// The desktop's notification service and launcher badge over the session bus.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/app_handle.hpp"

namespace lumra::shell {

// Whether a notification service is on the session bus, running or activatable. Any thread.
bool notification_service_present();

// Hands one notification to the service, as plain text; failures are dropped. Main thread.
void show_desktop_notification(const base::DesktopNotification& note, const std::string& app_name,
                               const std::string& desktop_entry);

// The launcher badge of the desktop entry `desktop_file` ("example.lumra.chat.desktop"): a count, or
// none to remove it.
void send_launcher_badge(const std::string& desktop_file, std::optional<std::int64_t> count);

}  // namespace lumra::shell
