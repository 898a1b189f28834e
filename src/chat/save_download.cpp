// `save_download`: the page's decrypted file into the Downloads folder under a safe, new name.
#include "chat/save_download.hpp"

#include <pwd.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <system_error>
#include <utility>
#include <vector>

#include "base/encoding.hpp"
#include "base/files.hpp"
#include "base/runtime.hpp"
#include "base/url_detail.hpp"
#include "chat/commands.hpp"
#include "chat/server_address.hpp"
#include "chat/state.hpp"

namespace lumra::chat {

namespace {

// Code points of well-formed UTF-8, each with its bytes.
struct Char {
  char32_t code;
  std::string_view bytes;
};

// `text` must be well-formed UTF-8 and outlive the result, whose `bytes` are views into it.
std::vector<Char> split_chars(std::string_view text) {
  std::vector<Char> out;
  std::size_t i = 0;
  while (i < text.size()) {
    const base::Utf8Char c = base::utf8_char_at(text, i);
    out.push_back(Char{c.code_point, text.substr(i, c.length)});
    i += c.length;
  }
  return out;
}

// Bidirectional controls and invisible format characters: they could make a name read as
// another one (an override turning "fdp.exe" around), so no saved name keeps them.
bool invisible_format(char32_t c) {
  // U+200C and U+200D are not listed, so the joiners that some scripts and emoji sequences need
  // stay in the name.
  return c == 0x00AD || c == 0x061C || c == 0x180E || c == 0x200B || c == 0x200E || c == 0x200F ||
         (c >= 0x202A && c <= 0x202E) || (c >= 0x2060 && c <= 0x2064) || (c >= 0x2066 && c <= 0x206F) ||
         c == 0xFEFF || (c >= 0xFFF9 && c <= 0xFFFB) || (c >= 0xE0000 && c <= 0xE007F);
}

// The longest start of `text` within `limit` bytes that ends on a character boundary.
std::string_view cut_bytes(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  // `text[end]` is the first byte left out. If it is a continuation byte, the cut would split a
  // character, so the end moves back to that character's lead byte. With "abcé" (5 bytes) and
  // limit 4, byte 4 is a continuation and byte 3 a lead byte, which leaves "abc".
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

// An unset or empty HOME falls back to the user's password entry. An empty result means that no
// home folder is known.
std::string home_folder() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  if (const passwd* entry = getpwuid(getuid()); entry != nullptr && entry->pw_dir != nullptr) return entry->pw_dir;
  return {};
}

// The value of XDG_DOWNLOAD_DIR in a user-dirs file: "$HOME/..." or an absolute path, in
// double quotes.
std::optional<std::filesystem::path> user_dirs_download(std::string_view text, std::string_view home) {
  // The last usable line wins: a later one overwrites `found`, while a malformed one is skipped
  // and leaves it alone.
  std::optional<std::filesystem::path> found;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // The text moves on before any check, so each `continue` below goes to the next line instead
    // of looping on this one.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (!line.starts_with("XDG_DOWNLOAD_DIR=")) continue;
    std::string_view value = line.substr(17);
    while (!value.empty() && (value.back() == '\r' || value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    // The size check refuses a lone quote, which would pass as both the opening and the closing
    // one.
    if (value.size() < 2 || value.front() != '"' || value.back() != '"') continue;
    value = value.substr(1, value.size() - 2);
    std::string path;
    if (value.starts_with("$HOME")) {
      if (home.empty()) continue;
      path = std::string(home) + std::string(value.substr(5));
    } else if (value.starts_with("/")) {
      path = std::string(value);
    } else {
      continue;
    }
    // Backslash escapes inside the quotes.
    std::string unescaped;
    for (std::size_t i = 0; i < path.size(); ++i) {
      if (path[i] == '\\' && i + 1 < path.size()) ++i;
      unescaped += path[i];
    }
    // A value that names the home folder itself means "no Downloads folder" to the XDG
    // tools; the fallback below applies then.
    const std::filesystem::path candidate = std::filesystem::path(unescaped).lexically_normal();
    // Normalising keeps a trailing slash, so "/home/u" and "/home/u/" compare unequal. Both forms
    // are tested to catch "$HOME" as well as "$HOME/".
    if (candidate == std::filesystem::path(std::string(home)).lexically_normal() ||
        candidate == std::filesystem::path(std::string(home) + "/").lexically_normal()) {
      found.reset();
      continue;
    }
    found = candidate;
  }
  return found;
}

}  // namespace

std::string percent_decode_name(std::string_view value) {
  // The repair comes after the decoding because an escape such as "%FF" can produce bytes that are
  // not UTF-8.
  return base::utf8_lossy(base::url_detail::percent_decode(value));
}

std::string sanitize_file_name(std::string_view raw) {
  // Repaired first, since `split_chars` needs well-formed text. `name` also owns the bytes that
  // `last` views.
  const std::string name = base::utf8_lossy(raw);
  std::string_view last = name;
  // Both kinds of slash separate, so "a/b\c.txt" gives "c.txt". A name ending in a slash leaves
  // nothing and ends up as "file".
  if (const auto slash = last.find_last_of("/\\"); slash != std::string_view::npos) last = last.substr(slash + 1);

  std::string replaced;
  for (const Char& c : split_chars(last)) {
    const bool control = c.code <= 0x1F || (c.code >= 0x7F && c.code <= 0x9F);
    if (invisible_format(c.code)) continue;
    if (control || c.code == ':') {
      replaced += '_';
    } else {
      replaced += c.bytes;
    }
  }
  // Trimming waits until invisible characters are gone, since they could shield white space at the
  // ends. Removing leading dots turns ".bashrc" into "bashrc", and "." or ".." into nothing, so
  // neither folder reference can come out as a name.
  std::string_view trimmed = base::trim_white_space(replaced);
  while (!trimmed.empty() && trimmed.front() == '.') trimmed.remove_prefix(1);
  if (trimmed.empty()) return "file";

  std::string out;
  std::size_t count = 0;
  // Characters are limited first, then bytes, because either limit can be the tighter one: 180
  // three-byte characters take 540 bytes and are cut again to 85 characters.
  for (const Char& c : split_chars(trimmed)) {
    if (count == kNameChars) break;
    out += c.bytes;
    ++count;
  }
  return std::string(cut_bytes(out, kNameBytes));
}

namespace {

// stem + suffix + extension, the stem shortened to keep the whole within 255 bytes.
std::string tagged_name(std::string_view name, const std::string& suffix) {
  std::string_view stem = name;
  std::string_view extension;
  // Only the last dot counts, so "archive.tar.gz" with " (1)" becomes "archive.tar (1).gz". A dot
  // in first place starts no extension.
  if (const auto dot = name.rfind('.'); dot != std::string_view::npos && dot > 0) {
    stem = name.substr(0, dot);
    extension = name.substr(dot);
  }
  if (stem.size() + suffix.size() + extension.size() > kNameBytes) {
    // The comparison keeps the unsigned subtraction from wrapping. A 251-byte stem with ".txt" and
    // " (1)" gets 255 - 4 - 4 = 247 bytes. When suffix and extension alone fill the limit, the
    // stem vanishes and the final cut shortens the extension, leaving the suffix intact.
    const std::size_t room = kNameBytes > suffix.size() + extension.size() ? kNameBytes - suffix.size() - extension.size() : 0;
    stem = cut_bytes(stem, room);
  }
  std::string out = std::string(stem) + suffix + std::string(extension);
  return std::string(cut_bytes(out, kNameBytes));
}

}  // namespace

std::string numbered_name(std::string_view name, unsigned n) {
  if (n == 0) return std::string(cut_bytes(name, kNameBytes));
  return tagged_name(name, " (" + std::to_string(n) + ")");
}

std::string requested_name(const std::optional<std::string>& header) {
  if (!header) return {};
  // One byte outside tab and printable ASCII rejects the whole header, so other characters must
  // arrive percent-encoded: "caf%C3%A9.txt" gives "café.txt". The empty answer later becomes
  // "file" in `sanitize_file_name`.
  for (const char c : *header) {
    const auto b = static_cast<unsigned char>(c);
    if (!(b == '\t' || (b >= 32 && b <= 126))) return {};
  }
  return percent_decode_name(*header);
}

std::optional<std::filesystem::path> downloads_folder_from(std::optional<std::string_view> home,
                                                           std::optional<std::string_view> user_dirs_text) {
  const std::string_view home_text = home.value_or(std::string_view());
  if (user_dirs_text) {
    // An absolute path in the user-dirs text is accepted even without a home folder; only the
    // fallback below needs one.
    if (auto found = user_dirs_download(*user_dirs_text, home_text)) return found;
  }
  if (home_text.empty()) return std::nullopt;
  return std::filesystem::path(std::string(home_text)) / "Downloads";
}

std::optional<std::filesystem::path> downloads_folder() {
  const std::string home = home_folder();
  std::filesystem::path config;
  // A relative or empty XDG_CONFIG_HOME is ignored, as if it were unset.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && xdg[0] == '/') {
    config = xdg;
  } else if (!home.empty()) {
    config = std::filesystem::path(home) / ".config";
  }
  std::optional<std::string> text;
  if (!config.empty()) {
    // An unreadable or absent file is no error: `text` stays empty and ~/Downloads applies.
    if (auto read = base::read_file(config / "user-dirs.dirs"); read.ok()) text = std::move(read).value();
  }
  return downloads_folder_from(home.empty() ? std::nullopt : std::optional<std::string_view>(home),
                               text ? std::optional<std::string_view>(*text) : std::nullopt);
}

base::Result<std::filesystem::path> write_new_download(const std::filesystem::path& folder, std::string_view name,
                                                       std::string_view bytes) {
  constexpr unsigned kNumbered = 999;
  constexpr unsigned kTagged = 100;
  auto attempt = [&](const std::string& candidate, bool& taken) -> base::Result<std::filesystem::path> {
    const auto path = folder / candidate;
    int error_number = 0;
    auto written = base::create_file_exclusive(path, bytes, 0644, &error_number);
    // `taken` separates a name collision, which is worth another name, from failures that no other
    // name would cure.
    taken = !written.ok() && error_number == EEXIST;
    if (!written.ok()) return base::error(written.error());
    return path;
  };
  bool taken = false;
  for (unsigned n = 0; n <= kNumbered; ++n) {
    auto written = attempt(numbered_name(name, n), taken);
    // Anything but a collision ends the search at once; a full disk would otherwise be tried a
    // thousand times.
    if (written.ok() || !taken) return written;
  }
  // Every numbered name is taken: a random tag in the parentheses instead.
  std::random_device random;
  for (unsigned i = 0; i < kTagged; ++i) {
    // Eight hexadecimal digits and the terminating null.
    char tag[9];
    std::snprintf(tag, sizeof tag, "%08x", static_cast<unsigned>(random()));
    auto written = attempt(tagged_name(name, std::string(" (") + tag + ")"), taken);
    if (written.ok() || !taken) return written;
  }
  return base::error(base::system_error_text(EEXIST));
}

int set_attribute_on_file(const char* path, const char* name, const void* value, std::size_t size) {
  // Flags of 0 create the attribute or replace one already there.
  return ::lsetxattr(path, name, value, size, 0);
}

std::string download_origin(const base::Url& server) {
  // The empty answer makes `mark_download_origin` skip the file.
  if (server.scheme != "http" && server.scheme != "https") return {};
  return origin_text(server);
}

bool mark_download_origin(const std::filesystem::path& path, std::string_view origin, SetAttribute set) {
  if (origin.empty() || set == nullptr) return false;
  const std::string name(kOriginAttribute);
  // Any refusal (ENOTSUP on a file system without user attributes, EPERM, a full disk) leaves
  // the file unmarked; the file itself is what the user asked for.
  return set(path.c_str(), name.c_str(), origin.data(), origin.size()) == 0;
}

Task<nlohmann::ordered_json> save_download(App app, Payload payload, const Headers& headers) {
  auto* raw = std::get_if<base::Bytes>(&payload);
  if (raw == nullptr) co_return base::error(std::string(kExpectedDecryptedFile));
  const auto header = headers.find("x-name");
  const std::string name =
      requested_name(header == headers.end() ? std::nullopt : std::optional<std::string>(header->second));

  // The file came from the chat server; the mark names its origin alone.
  const auto chat = app->state<ChatState>();
  // Taken before the job starts, so a server change during the write does not alter the mark.
  const std::string origin = chat ? download_origin(chat->server()) : std::string();

  // The job takes the file over rather than copying it.
  auto job = [name, origin, bytes = std::move(*raw)]() mutable -> base::Result<std::filesystem::path> {
    // Looking up the folder and writing can block, so both belong in this job on the blocking
    // pool.
    const auto folder = downloads_folder();
    if (!folder) return base::error(std::string(kNoDownloadsFolder));
    // A failure here needs no report of its own: the write below then fails and its error text
    // reaches the page.
    std::error_code ignored;
    std::filesystem::create_directories(*folder, ignored);
    auto written = write_new_download(*folder, sanitize_file_name(name),
                                      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    // Swapping with an empty buffer gives the memory back now, which clearing would not promise.
    base::Bytes().swap(bytes);
    if (written.ok()) mark_download_origin(*written, origin);
    return written;
  };
  auto written = co_await app->runtime().run_blocking(std::move(job));
  if (!written.ok()) co_return base::error(written.error());

  // Show it in the file manager; the shell ignores any failure.
  app->post_main([app, path = written->string()] { app->reveal_file(path); });
  // The "Downloads/" prefix is fixed text whatever the real folder is called, but the file name is
  // the one written, including any number or tag added.
  co_return nlohmann::ordered_json("Downloads/" + written->filename().string());
}

}  // namespace lumra::chat
