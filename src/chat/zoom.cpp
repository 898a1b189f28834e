// The page's zoom steps and the zoom file.
#include "chat/zoom.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <fstream>
#include <iterator>

#include "base/encoding.hpp"

namespace lumra::chat {
namespace {

// Percentages, as the desktop's browsers step them.
constexpr std::array<int, 13> kSteps{50, 67, 75, 80, 90, 100, 110, 125, 150, 175, 200, 250, 300};

// Rounds instead of truncating, because a factor such as step / 100.0 can multiply back to just
// under its whole percentage.
int percent_of(double factor) { return static_cast<int>(std::lround(factor * 100.0)); }

}  // namespace

// Compares whole percentages, so a factor that came from a step equals that step and the strict
// comparison moves past it: 1.1 going up is 110, and the first larger step gives 1.25.
double next_zoom(double current, int direction) {
  // NaN and infinity have no rounded integer, so they count as 100.
  const int now = std::isfinite(current) ? percent_of(current) : 100;
  if (direction > 0) {
    for (const int step : kSteps) {
      if (step > now) return step / 100.0;
    }
    return kSteps.back() / 100.0;
  }
  if (direction < 0) {
    // Scans from the largest step down, so the first smaller one is the nearest: 120 gives 110.
    for (auto step = kSteps.rbegin(); step != kSteps.rend(); ++step) {
      if (*step < now) return *step / 100.0;
    }
    return kSteps.front() / 100.0;
  }
  return kActualSize;
}

double zoom_from_file_text(std::string_view bytes) {
  if (!base::is_valid_utf8(bytes)) return kActualSize;
  const std::string_view text = base::trim_white_space(bytes);
  int percent = 0;
  const auto [end, failure] = std::from_chars(text.data(), text.data() + text.size(), percent);
  // The whole text must be the number: "1.25" stops at the point and is refused, as are empty and
  // overflowing text.
  if (failure != std::errc() || end != text.data() + text.size()) return kActualSize;
  for (const int step : kSteps) {
    if (step == percent) return step / 100.0;
  }
  return kActualSize;
}

double read_zoom_file(const std::filesystem::path& path) {
  std::string bytes;
  try {
    std::ifstream file(path, std::ios::binary);
    if (!file) return kActualSize;
    // Only a few bytes are ever written; a larger file is not ours.
    constexpr std::size_t kMostBytes = 64;
    // The spare byte reveals a file over the limit without reading the rest.
    char buffer[kMostBytes + 1];
    file.read(buffer, sizeof buffer);
    if (file.bad() || static_cast<std::size_t>(file.gcount()) > kMostBytes) return kActualSize;
    bytes.assign(buffer, static_cast<std::size_t>(file.gcount()));
  } catch (const std::exception&) {
    return kActualSize;
  }
  return zoom_from_file_text(bytes);
}

std::string zoom_file_text(double factor) { return std::to_string(percent_of(factor)); }

}  // namespace lumra::chat
