// The chat server's address: the base URL fixed at start-up (LUMRA_CHAT_BASE_URL or the
// production server), the rule that makes a text a normalised server URL, the environment
// label that `config` reports, and the origin text that keys the session store.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/url.hpp"

namespace lumra::chat {

// The production chat server's base URL (a build setting).
inline constexpr std::string_view PRODUCTION_BASE_URL = LUMRA_PRODUCTION_BASE_URL;

// The environment variable that names another chat server.
inline constexpr const char* kBaseUrlVariable = "LUMRA_CHAT_BASE_URL";

// The normalised base URL from LUMRA_CHAT_BASE_URL; PRODUCTION_BASE_URL when it is unset,
// not UTF-8, blank or not acceptable. Never fails, says nothing.
base::Url base_url();
// The same for a given value of the variable (none: unset).
base::Url base_url_for(std::optional<std::string_view> variable);

// An http or https URL with a host, its path set to "/" and without query and fragment;
// none when the text (trimmed of White_Space) is not such a URL.
std::optional<base::Url> normalize_base_url(std::string_view text);

// "Local" for loopback hosts, "" for the production server (with or without "www."), else
// the host itself (no port).
std::string server_label(const base::Url& url);

// The ASCII serialisation of the URL's origin: scheme "://" host, and ":" port when it is not
// the scheme's default.
inline std::string origin_text(const base::Url& url) { return url.origin(); }

}  // namespace lumra::chat
