// notify, the permission commands and notification_settings.
#include "chat/notify.hpp"

#include <sys/random.h>

#include <cstdlib>
#include <mutex>
#include <vector>

#include "base/encoding.hpp"
#include "chat/commands.hpp"
#include "chat/window_commands.hpp"

namespace lumra::chat {
namespace {

// Builds desktop notifications and hands them to the shell through one process-wide weak handle,
// which the mutex guards. Readers turn the handle into a shared pointer first, so the application
// cannot be destroyed while they use it, yet nothing here keeps it alive in between. Until a
// handle is set, or once its owner is gone, permission reads "unsupported" and notifications are
// dropped.
std::mutex notifier_mutex;
std::weak_ptr<base::AppHandle> notifier;

std::shared_ptr<base::AppHandle> current_notifier() {
  std::lock_guard lock(notifier_mutex);
  return notifier.lock();
}

}  // namespace

std::string notification_id(std::int64_t channel, const std::array<std::uint8_t, 8>& random) {
  return "lumrachat." + std::to_string(channel) + "." +
         base::hex_encode(std::span<const std::uint8_t>(random));
}

std::string notification_group(std::int64_t channel) { return "channel-" + std::to_string(channel); }

void use_notifications_of(std::weak_ptr<base::AppHandle> app) {
  std::lock_guard lock(notifier_mutex);
  notifier = std::move(app);
}

std::string notification_permission_text() {
  const std::shared_ptr<base::AppHandle> app = current_notifier();
  return app && app->notifications_available() ? "granted" : "unsupported";
}

// Names are compared exactly and in list order, so the first known one wins: "ubuntu:GNOME" skips
// "ubuntu", moves start to 7 and matches "GNOME".
std::optional<std::vector<std::string>> notification_settings_program(std::string_view current_desktop) {
  std::size_t start = 0;
  // After the last name start becomes size + 1, which ends the loop; an empty value is read once
  // as an empty name and matches nothing.
  while (start <= current_desktop.size()) {
    std::size_t end = current_desktop.find(':', start);
    if (end == std::string_view::npos) end = current_desktop.size();
    const std::string_view name = current_desktop.substr(start, end - start);
    if (name == "GNOME" || name == "Unity")
      return std::vector<std::string>{"gnome-control-center", "notifications"};
    if (name == "KDE") return std::vector<std::string>{"systemsettings", "kcm_notifications"};
    start = end + 1;
  }
  return std::nullopt;
}

JsonAnswer notify(std::string title, std::string body, std::int64_t channel, std::optional<bool> sound,
                  std::optional<nlohmann::json> kind) {
  std::array<std::uint8_t, 8> random{};
  // A failing source is not reported; bytes it did not fill stay 0.
  [[maybe_unused]] const ssize_t filled = ::getrandom(random.data(), random.size(), 0);
  // Channel 42 gives the group "channel-42" for all its notifications, while the random digits
  // keep their identifiers apart. An absent sound choice means silent.
  base::DesktopNotification note{std::move(title), std::move(body), sound.value_or(false),
                                 notification_id(channel, random), notification_group(channel)};
  // Any other kind, or none, is a message's notification.
  note.call = kind && kind->is_string() && kind->get_ref<const std::string&>() == "call";
  // The page matches the actions the shell reports for this notification by its identifier.
  nlohmann::ordered_json answer(note.id);
  // The note is moved away here, so the answer had to copy the identifier first. Without a live
  // handle the caller still gets an identifier.
  if (const std::shared_ptr<base::AppHandle> app = current_notifier())
    app->show_notification(std::move(note));
  return answer;
}

Task<nlohmann::ordered_json> notification_permission() {
  co_return nlohmann::ordered_json(notification_permission_text());
}

// Prompts nobody: requesting gives the same answer as reading the permission.
Task<nlohmann::ordered_json> notification_request() {
  co_return nlohmann::ordered_json(notification_permission_text());
}

JsonAnswer notification_settings(App) {
  const char* desktop = std::getenv("XDG_CURRENT_DESKTOP");
  const std::optional<std::vector<std::string>> program =
      notification_settings_program(desktop ? desktop : "");
  if (!program) return base::error(std::string(kNoNotificationSettings));
  if (auto started = start_program(*program); !started) return base::error(started.error());
  return nlohmann::ordered_json(nullptr);
}

}  // namespace lumra::chat
