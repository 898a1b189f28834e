// The device's name.
#include "chat/computer_name.hpp"

#include <unistd.h>

#include <climits>

#include "base/encoding.hpp"
#include "base/files.hpp"

namespace lumra::chat {

namespace {

// One value of a shell-style assignment: unquoted, or in double quotes (with backslash
// escapes) or single quotes (taken literally).
std::string unquote(std::string_view value) {
  std::string out;
  // Zero outside quotes, else the quote character that opened the current run. Quoted and bare
  // pieces join up, so a"b c"'d' gives ab cd, and the other kind of quote inside a run is kept as
  // text.
  char quote = 0;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (quote == 0 && (c == '"' || c == '\'')) {
      quote = c;
    } else if (quote != 0 && c == quote) {
      quote = 0;
    } else if (c == '\\' && quote != '\'' && i + 1 < value.size()) {
      // The escaped byte is taken as it stands, so \n gives the letter n; a backslash that ends
      // the value has nothing to escape and is kept.
      out += value[++i];
    } else {
      out += c;
    }
  }
  return out;
}

std::optional<std::string> usable(std::optional<std::string_view> text) {
  if (!text || !base::is_valid_utf8(*text)) return std::nullopt;
  const auto trimmed = base::trim_white_space(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace

std::optional<std::string> pretty_host_name(std::string_view machine_info) {
  std::optional<std::string> found;
  while (!machine_info.empty()) {
    const auto end = machine_info.find('\n');
    std::string_view line = machine_info.substr(0, end);
    // Without the npos case, end + 1 would wrap to 0 and the last line would be read for ever.
    machine_info = end == std::string_view::npos ? std::string_view() : machine_info.substr(end + 1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (line.starts_with("PRETTY_HOSTNAME=")) {
      std::string_view value = line.substr(16);
      if (!value.empty() && value.back() == '\r') value.remove_suffix(1);
      // An empty later assignment also replaces an earlier name, and the caller then falls back to
      // the host name.
      found = unquote(value);  // the last assignment counts
    }
  }
  return found;
}

std::string computer_name_from(std::optional<std::string_view> machine_info, std::optional<std::string_view> host_name) {
  if (machine_info) {
    const auto pretty = pretty_host_name(*machine_info);
    if (auto name = usable(pretty ? std::optional<std::string_view>(*pretty) : std::nullopt)) return *name;
  }
  if (auto name = usable(host_name)) return *name;
  return std::string(kFallbackComputerName);
}

std::string computer_name() {
  const auto info = base::read_file("/etc/machine-info");
  char host[HOST_NAME_MAX + 1] = {};
  std::optional<std::string_view> host_name;
  // One byte less than the buffer is offered, so the zeroed last byte ends the string even if
  // gethostname cuts a long name without terminating it.
  if (gethostname(host, sizeof host - 1) == 0) host_name = std::string_view(host);
  return computer_name_from(info.ok() ? std::optional<std::string_view>(*info) : std::nullopt, host_name);
}

}  // namespace lumra::chat
