// The window and desktop commands' own rules: the theme choice, the external-link check and
// starting a desktop program without a shell.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/app_handle.hpp"
#include "base/result.hpp"

namespace lumra::chat {

inline constexpr std::string_view kNotAWebAddress = "That link is not a web address.";
inline constexpr std::string_view kOnlyWebLinks = "Only web links open from Lumra Chat.";
// The desktop's opener for web addresses (it hands them to the user's default browser).
inline constexpr std::string_view kOpenerProgram = "xdg-open";

// The theme for a choice spelled exactly "dark", "light" or "system"; none for anything else.
std::optional<base::Theme> theme_choice(std::string_view choice);

// The normalized address to open for `url`, or the refusal for the page.
base::Result<std::string> external_link(std::string_view url);

// Starts `argv[0]` (found on PATH) with these arguments and the inherited standard streams,
// without a shell and without waiting for it; the child is reaped in the background. Fails
// with the system's text when it cannot be started.
base::Result<void> start_program(const std::vector<std::string>& argv);

}  // namespace lumra::chat
