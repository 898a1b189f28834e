// Reading the stored theme and creating the application data folder.
#include "chat/setup.hpp"

#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

#include "base/encoding.hpp"

namespace lumra::chat {

// The UTF-8 check looks at the raw bytes before trimming, so a stray 0xFF byte gives light. The
// match is case-sensitive: "Dark", or a file that exists but is empty, falls through to system,
// whereas a missing file gives light in `read_theme_file`.
base::Theme theme_from_file_text(std::string_view bytes) {
  if (!base::is_valid_utf8(bytes)) return base::Theme::light;
  const std::string_view text = base::trim_white_space(bytes);
  if (text == "dark") return base::Theme::dark;
  if (text == "light") return base::Theme::light;
  return base::Theme::system;
}

base::Theme read_theme_file(const std::filesystem::path& path) {
  std::string bytes;
  try {
    std::ifstream file(path, std::ios::binary);
    if (!file) return base::Theme::light;
    // Reading a folder (or a failing disk) throws from the stream buffer.
    bytes.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    if (file.bad()) return base::Theme::light;
  } catch (const std::exception&) {
    return base::Theme::light;
  }
  return theme_from_file_text(bytes);
}

base::Result<void> ensure_data_dir(const std::filesystem::path& path) {
  if (path.empty()) return base::error("the application data folder has no path");
  std::filesystem::path partial;
  for (const auto& part : path) {
    // For "/a/b" this grows through "/", "/a" and "/a/b", so each parent is in place before its
    // child is made.
    partial /= part;
    if (::mkdir(partial.c_str(), 0700) == 0) continue;
    // Saved at once, because later calls may overwrite errno.
    const int failure = errno;
    if (failure == EEXIST) {
      std::error_code ec;
      // `is_directory` follows symbolic links, so a link to a folder is accepted; anything else in
      // the way is reported as "not a directory" rather than as "exists".
      if (std::filesystem::is_directory(partial, ec)) continue;
      return base::error(partial.string() + ": " + std::generic_category().message(ENOTDIR));
    }
    return base::error(partial.string() + ": " + std::generic_category().message(failure));
  }
  return {};
}

}  // namespace lumra::chat
