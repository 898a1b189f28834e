// The device's name as people know it: the pretty host name, else the host name.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace lumra::chat {

// The name given when nothing usable is found.
inline constexpr std::string_view kFallbackComputerName = "Mac";

// Never empty: PRETTY_HOSTNAME of /etc/machine-info, else the host name, each trimmed of
// White_Space; the fallback name when neither gives UTF-8 text with something left.
std::string computer_name();

// The same from the text of a machine-info file and a host name (none: not available).
std::string computer_name_from(std::optional<std::string_view> machine_info, std::optional<std::string_view> host_name);

// The value of PRETTY_HOSTNAME in a machine-info text (shell-style assignments, the value
// optionally quoted), or none when it is not set.
std::optional<std::string> pretty_host_name(std::string_view machine_info);

}  // namespace lumra::chat
