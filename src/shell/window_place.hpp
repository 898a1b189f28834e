// Where window "main" opens: the size, place and maximised state it had when last shown,
// restored on the screen that holds them, else the default size centred on the primary screen.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

class QWidget;

namespace lumra::shell {

// A rectangle in the desktop's logical pixels (the window's inner area, without the frame).
struct Frame {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Frame&) const = default;
};

// The window as it is kept: its normal (not maximised) frame and whether it was maximised.
struct WindowPlace {
  Frame frame;
  bool maximised = false;
  bool operator==(const WindowPlace&) const = default;
};

// The window-place file's name in the application state folder.
inline constexpr std::string_view kWindowPlaceFileName = "window";

// The file's text: "x y width height maximised" in decimal, maximised 0 or 1.
std::string window_place_text(const WindowPlace& place);
// The place the text holds; none for anything that is not that text with sane numbers (a side
// of at least 1 and at most 100000 pixels, coordinates within 1000000 of the origin).
std::optional<WindowPlace> window_place_from_text(std::string_view text);
std::optional<WindowPlace> read_window_place(const std::filesystem::path& path);

// Where the window opens, given the kept place (none when there is none or it is unreadable),
// the present screens' available areas (the first is the primary screen), the default size and
// the least size. A kept place opens on the screen that holds the most of it, shrunk to fit and
// moved inside that screen; a kept place on no present screen gives the default size centred on
// the primary screen, as no kept place does.
WindowPlace place_window(const std::optional<WindowPlace>& kept, std::span<const Frame> screens, int default_width,
                         int default_height, int min_width, int min_height);

// Opens `window` where place_window puts it (before it is shown), and keeps its place in `file`
// when it moves, resizes, changes its maximised state, hides or the program quits. A failed
// write is dropped: the next start uses whatever the file then holds. Answers whether a kept
// place was used.
bool restore_and_keep_window_place(QWidget& window, const std::filesystem::path& file, int default_width,
                                   int default_height);

}  // namespace lumra::shell
