// app_main and setup_app: the program's start-up and its one-time setup.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/result.hpp"
#include "base/url.hpp"

namespace lumra::shell {

class QtAppHandle;
class Shell;

// The program's main function; returns the event loop's exit code (or ends the process).
int app_main();

// The setup hook: run once on the main thread after window "main" exists.
base::Result<void> setup_app(QtAppHandle& app, Shell& shell);

// The per-user application data folder: $XDG_DATA_HOME (when absolute), else
// $HOME/.local/share, joined with `identifier`.
base::Result<std::filesystem::path> app_data_dir(std::string_view identifier);

// The chat server's base URL: LUMRA_CHAT_BASE_URL when it parses, else the production server.
base::Result<base::Url> configured_base_url();

}  // namespace lumra::shell
