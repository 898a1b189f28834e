// The update endpoint (the base from LUMRA_UPDATES_URL or the build's default, the product's
// path with the updater's placeholders and the build number) and the version rule.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "base/semver.hpp"
#include "base/url.hpp"

namespace lumra::updates {

// The production update server's base, and the build number, as the build sets them.
std::string_view default_updates_base();
std::string_view build_number_text();

// This build's keys for the update server: operating system, processor, installer kind.
inline constexpr std::string_view kUpdateTarget = "linux";
inline constexpr std::string_view kUpdateArch = "x86_64";
inline constexpr std::string_view kInstallerKind = "deb";
inline constexpr std::string_view kProductKey = "lumra-chat";

// The build number as an unsigned decimal: white space around it, an optional "+", digits
// only, no more than 64 bits; none otherwise.
std::optional<std::uint64_t> read_build_number(std::string_view text);

// The endpoint text before parsing: the base without "/" at its end, the product's path with
// the three placeholders, then "?build=" and the number when `build_number` reads as one.
std::string endpoint_text(std::string_view base, std::string_view build_number);

// The parsed endpoint for `base` (none: the build's default), or
// "bad update URL <text>: <reason>".
base::Result<base::Url> update_endpoint_for(std::optional<std::string_view> base,
                                            std::string_view build_number);

// The endpoint from the environment: LUMRA_UPDATES_URL when it is set to UTF-8 text, else the
// default base. Read anew at every call.
base::Result<base::Url> update_endpoint();

// `input` as an absolute URL, or why it is not one: the parser's reason (`url_failure_text`), or
// "URLs more than 4 GB are not supported" for an input beyond 32-bit offsets.
base::Result<base::Url> parse_update_url(std::string_view input);

// A release is an update only when its version ranks above the running one in semantic
// version precedence: a lower or equal release, or one that differs only in build metadata,
// is not offered, so an update server cannot move the program back to an older release.
bool update_version_is_newer(const base::Semver& current, const base::Semver& release);

}  // namespace lumra::updates
