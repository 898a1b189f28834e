// set_theme and open_external, and starting desktop programs from an argument vector.
#include "chat/window_commands.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "base/files.hpp"
#include "base/url.hpp"
#include "chat/commands.hpp"
#include "chat/setup.hpp"

extern char** environ;

namespace lumra::chat {

std::optional<base::Theme> theme_choice(std::string_view choice) {
  if (choice == "dark") return base::Theme::dark;
  if (choice == "light") return base::Theme::light;
  if (choice == "system") return base::Theme::system;
  return std::nullopt;
}

base::Result<std::string> external_link(std::string_view url) {
  const std::optional<base::Url> parsed = base::parse_url(url);
  if (!parsed) return base::error(std::string(kNotAWebAddress));
  if (parsed->scheme != "http" && parsed->scheme != "https") return base::error(std::string(kOnlyWebLinks));
  return parsed->href();
}

base::Result<void> start_program(const std::vector<std::string>& argv) {
  if (argv.empty()) return base::error(base::system_error_text(EINVAL));
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t child = 0;
  if (const int failed = ::posix_spawnp(&child, args[0], nullptr, nullptr, args.data(), environ);
      failed != 0) {
    return base::error(base::system_error_text(failed));
  }
  // The exit status is never looked at; only the process table entry is released.
  std::thread([child] {
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

// These forward to the shell, which discards its own failures.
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

JsonAnswer set_theme(App app, Chat chat, std::string choice) {
  const std::optional<base::Theme> theme = theme_choice(choice);
  if (!theme) return nlohmann::ordered_json(nullptr);
  app->set_theme(*theme);
  // A failed write keeps this run's theme; the next start reads whatever the file holds.
  [[maybe_unused]] auto written = base::write_file_atomic(chat->config_dir / kThemeFileName, choice);
  return nlohmann::ordered_json(nullptr);
}

JsonAnswer open_external(std::string url) {
  base::Result<std::string> link = external_link(url);
  if (!link) return base::error(link.error());
  if (auto started = start_program({std::string(kOpenerProgram), *link}); !started) {
    return base::error(started.error());
  }
  return nlohmann::ordered_json(nullptr);
}

}  // namespace lumra::chat
