// System notifications: the identifiers of one notification, the desktop service that shows
// them, and the way into the desktop's notification settings.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/app_handle.hpp"
#include "base/result.hpp"

namespace lumra::chat {

inline constexpr std::string_view kNoNotificationSettings =
    "Lumra Chat does not know where this desktop keeps its notification settings.";

// "lumrachat." + channel + "." + the 16 lower-case hex digits of `random`.
std::string notification_id(std::int64_t channel, const std::array<std::uint8_t, 8>& random);
// "channel-" + channel.
std::string notification_group(std::int64_t channel);

// The handle whose shell shows notifications; the shell sets it once at setup. The commands
// that have no handle of their own reach the notification service through it.
void use_notifications_of(std::weak_ptr<base::AppHandle> app);

// "granted" when a notification service is on the session bus, else "unsupported".
std::string notification_permission_text();

// The desktop's notification settings program for an XDG_CURRENT_DESKTOP value (a list
// separated by ":"), as an argument vector; none where no such program is known.
std::optional<std::vector<std::string>> notification_settings_program(std::string_view current_desktop);

}  // namespace lumra::chat
