// The desktop side of window "main": its menu bar and the notification service the commands
// without a handle of their own reach.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "base/app_handle.hpp"
#include "base/result.hpp"

namespace lumra::shell {

class Shell;
class QtAppHandle;

// Builds the application menu on window "main" and makes `app` the one that shows
// notifications. Fails when window "main" does not exist.
base::Result<void> install_desktop(Shell& shell, const std::shared_ptr<QtAppHandle>& app);

// Before the web engine starts: the page's colour scheme follows the stored theme, which the
// engine reads only at its start (a dark choice makes the page's scheme dark; light and system
// leave the engine's own default).
void prepare_page_theme(const std::filesystem::path& config_dir);

// The engine's command-line flags `flags` with the page's colour scheme for `theme` added.
std::string page_theme_flags(std::string flags, base::Theme theme);

}  // namespace lumra::shell
