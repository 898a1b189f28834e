// Reading the stored theme and creating the application data folder.
#include "chat/setup.hpp"

#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <system_error>

namespace lumra::chat {

namespace {

// Decodes one UTF-8 sequence at `text[at]`; none when it is not well formed (overlong forms,
// surrogates and values above U+10FFFF included).
std::optional<std::pair<char32_t, std::size_t>> decode_utf8(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  const std::uint8_t lead = byte(at);
  if (lead < 0x80) return std::pair{char32_t(lead), std::size_t{1}};
  std::size_t length = 0;
  char32_t value = 0;
  char32_t minimum = 0;
  if ((lead & 0xE0) == 0xC0) {
    length = 2, value = lead & 0x1F, minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, value = lead & 0x0F, minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, value = lead & 0x07, minimum = 0x10000;
  } else {
    return std::nullopt;
  }
  if (at + length > text.size()) return std::nullopt;
  for (std::size_t i = 1; i < length; ++i) {
    const std::uint8_t next = byte(at + i);
    if ((next & 0xC0) != 0x80) return std::nullopt;
    value = (value << 6) | (next & 0x3F);
  }
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
  return std::pair{value, length};
}

// Unicode's White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The text with White_Space trimmed at both ends, or none when it is not valid UTF-8.
std::optional<std::string_view> trim_valid_utf8(std::string_view text) {
  std::size_t start = 0;
  std::size_t end = 0;  // one past the last code point that is not white space
  bool seen_other = false;
  for (std::size_t at = 0; at < text.size();) {
    const auto decoded = decode_utf8(text, at);
    if (!decoded) return std::nullopt;
    const auto [c, length] = *decoded;
    if (!is_white_space(c)) {
      if (!seen_other) start = at;
      seen_other = true;
      end = at + length;
    }
    at += length;
  }
  if (!seen_other) return std::string_view();
  return text.substr(start, end - start);
}

}  // namespace

base::Theme theme_from_file_text(std::string_view bytes) {
  const auto text = trim_valid_utf8(bytes);
  if (!text) return base::Theme::light;
  if (*text == "dark") return base::Theme::dark;
  if (*text == "light") return base::Theme::light;
  return base::Theme::system;
}

base::Theme read_theme_file(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return base::Theme::light;
  std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (file.bad()) return base::Theme::light;
  return theme_from_file_text(bytes);
}

base::Result<void> ensure_data_dir(const std::filesystem::path& path) {
  if (path.empty()) return base::error("the application data folder has no path");
  std::filesystem::path partial;
  for (const auto& part : path) {
    partial /= part;
    if (::mkdir(partial.c_str(), 0700) == 0) continue;
    const int failure = errno;
    if (failure == EEXIST) {
      std::error_code ec;
      if (std::filesystem::is_directory(partial, ec)) continue;
      return base::error(partial.string() + ": " + std::generic_category().message(ENOTDIR));
    }
    return base::error(partial.string() + ": " + std::generic_category().message(failure));
  }
  return {};
}

}  // namespace lumra::chat
