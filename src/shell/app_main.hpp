// app_main and setup_app: the program's start-up and its one-time setup.
#pragma once

#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "base/url.hpp"
#include "context/context.hpp"

namespace lumra::shell {

class QtAppHandle;
class Shell;

// The program's main function; returns the event loop's exit code (or ends the process).
int app_main(int argc, char** argv);

// What the command line asks for before anything starts. The program takes no arguments but
// --help (-h) and --version (-v); anything else is refused with a word on standard error.
struct CommandLine {
  enum class Ask { run, help, version, refused };
  Ask ask = Ask::run;
  std::string refused_argument;
};
CommandLine read_command_line(std::span<const std::string_view> arguments);

// The texts --help and --version print, and the refusal of an unknown argument.
std::string usage_text();
std::string version_text(std::string_view version);
std::string refusal_text(std::string_view argument);

// Runs `build` on a new thread with an 8 MiB stack and waits for it. When the thread cannot be
// made, or `build` ends abnormally, writes the report to standard error and ends the process
// with exit code 101.
context::AppContext build_context_on_startup_thread(std::function<context::AppContext()> build);

// Before the web engine starts: the engine's Linux accessibility is switched on, so that screen
// readers see the page and not an empty document. Engine builds differ (some keep it off unless
// the variable is set, others only while it is not "1"), so it is set for all of them. A value
// the user set stands.
void enable_page_accessibility();

// The setup hook: run once on the main thread after window "main" exists.
base::Result<void> setup_app(QtAppHandle& app, Shell& shell);

// The per-user application data folder: $XDG_DATA_HOME (when absolute), else
// $HOME/.local/share, joined with `identifier`.
base::Result<std::filesystem::path> app_data_dir(std::string_view identifier);
// The same for the settings (theme, zoom): $XDG_CONFIG_HOME, else $HOME/.config.
base::Result<std::filesystem::path> app_config_dir(std::string_view identifier);
// The same for what the program keeps of how it was left (the window's place):
// $XDG_STATE_HOME, else $HOME/.local/state.
base::Result<std::filesystem::path> app_state_dir(std::string_view identifier);
// The same for what can be fetched again (update packages): $XDG_CACHE_HOME, else $HOME/.cache.
base::Result<std::filesystem::path> app_cache_dir(std::string_view identifier);

// Older versions kept the theme and zoom files in the data folder: each one there moves to the
// settings folder once, unless that folder has its own already (which then stands). A link
// in the old place is never followed. `config_dir` must exist.
void move_settings_to_config_dir(const std::filesystem::path& data_dir, const std::filesystem::path& config_dir);
// Older versions downloaded update packages into the data folder's "updates": what they left
// there goes, and the folder with it when nothing else is in it.
void drop_old_updates_folder(const std::filesystem::path& data_dir);

// The chat server's base URL: LUMRA_CHAT_BASE_URL when it parses, else the production server.
base::Result<base::Url> configured_base_url();

}  // namespace lumra::shell
