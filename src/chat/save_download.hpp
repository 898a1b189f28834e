// Saving decrypted files into the user's Downloads folder: the name rules, the folder, writing
// a new file that never replaces or follows anything already there, and its "downloaded from"
// mark.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "base/url.hpp"

namespace lumra::chat {

inline constexpr std::string_view kExpectedDecryptedFile = "Expected the decrypted file.";
inline constexpr std::string_view kNoDownloadsFolder = "The Downloads folder could not be found.";
// Longest saved name in characters, and in bytes (what the file system takes).
inline constexpr std::size_t kNameChars = 180;
inline constexpr std::size_t kNameBytes = 255;

// Percent-decodes every "%" followed by two hexadecimal digits; ill-formed UTF-8 in the
// result becomes U+FFFD.
std::string percent_decode_name(std::string_view value);

// One safe file name: the last path segment, bidirectional controls and invisible format
// characters removed, control characters and ":" made "_", White_Space
// trimmed at the ends, leading dots removed, "file" when nothing is left, at most 180
// characters and 255 bytes.
std::string sanitize_file_name(std::string_view name);

// The name for the n-th try: the name itself for 0, else stem " (n)" extension, where the
// extension starts at the last "." that is not the first character; shortened at the stem
// so that it stays within 255 bytes.
std::string numbered_name(std::string_view name, unsigned n);

// The name the page asked for: the `x-name` header decoded, or empty when absent or not
// visible ASCII.
std::string requested_name(const std::optional<std::string>& header);

// The user's Downloads folder: XDG_DOWNLOAD_DIR from the user-dirs file under
// $XDG_CONFIG_HOME (default ~/.config), else ~/Downloads. None without a home folder.
std::optional<std::filesystem::path> downloads_folder();
// The same from given values (tests): the home folder, the config folder, the user-dirs text.
std::optional<std::filesystem::path> downloads_folder_from(std::optional<std::string_view> home,
                                                           std::optional<std::string_view> user_dirs_text);

// Writes `bytes` into a new file in `folder` under `name` or the first free numbered name:
// created exclusively, so an existing file or link is never replaced or followed. Answers
// the path written, or the system's error text.
base::Result<std::filesystem::path> write_new_download(const std::filesystem::path& folder, std::string_view name,
                                                       std::string_view bytes);

// The extended attribute that file managers and browsers read as where a file came from.
inline constexpr std::string_view kOriginAttribute = "user.xdg.origin.url";

// Sets one extended attribute on the file at `path` itself (never through a link); 0, or -1
// with errno set, as lsetxattr answers.
using SetAttribute = int (*)(const char* path, const char* name, const void* value, std::size_t size);
int set_attribute_on_file(const char* path, const char* name, const void* value, std::size_t size);

// The mark for a file downloaded from the server at `server`: its origin (scheme, host and
// port: never a path, a query or credentials), or empty when it has no web origin.
std::string download_origin(const base::Url& server);

// Marks the saved file at `path` as downloaded from `origin`. A file system without extended
// attributes, or any other refusal, leaves the file as it is, unmarked: the save stands.
// Answers whether the mark was set.
bool mark_download_origin(const std::filesystem::path& path, std::string_view origin,
                          SetAttribute set = set_attribute_on_file);

}  // namespace lumra::chat
