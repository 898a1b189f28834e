// The GUI-free steps of the setup hook: reading the stored theme and creating the data folder.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/app_handle.hpp"
#include "base/result.hpp"

namespace lumra::chat {

// The theme file's name in the application config folder.
inline constexpr std::string_view kThemeFileName = "theme";

// The theme for the theme file's bytes: trimmed "dark" or "light" exactly, anything else
// follows the system; bytes that are not UTF-8 give light.
base::Theme theme_from_file_text(std::string_view bytes);
// The theme stored in the file at `path`; a missing or unreadable file gives light.
base::Theme read_theme_file(const std::filesystem::path& path);

// Creates `path` and every missing parent folder (each 0700); an existing folder is kept as
// it is. Fails with the system's error text.
base::Result<void> ensure_data_dir(const std::filesystem::path& path);

}  // namespace lumra::chat
