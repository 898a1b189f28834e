// The page's zoom: the steps View's items move through, and the file that keeps the choice.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace lumra::chat {

// The zoom file's name in the application config folder, next to the theme file.
inline constexpr std::string_view kZoomFileName = "zoom";

inline constexpr double kActualSize = 1.0;

// The next step up (`direction` > 0) or down (< 0) from `current`; at the end of the steps it
// stays there. A factor between steps moves to the nearest step in that direction.
double next_zoom(double current, int direction);

// The factor for the zoom file's bytes: one of the steps, written as zoom_file_text writes it;
// anything else is the actual size.
double zoom_from_file_text(std::string_view bytes);
// The factor stored in the file at `path`; a missing or unreadable file gives the actual size.
double read_zoom_file(const std::filesystem::path& path);
// What the zoom file holds for `factor`: its percentage, "125".
std::string zoom_file_text(double factor);

}  // namespace lumra::chat
