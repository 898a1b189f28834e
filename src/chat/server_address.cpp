// The chat server's address: base URL, normalisation and environment label.
#include "chat/server_address.hpp"

#include <cstdlib>

#include "base/encoding.hpp"

namespace lumra::chat {

namespace {

const base::Url& production_url() {
  // Parsed once, on first use; the initialisation of a local static is thread-safe.
  static const base::Url url = [] {
    auto parsed = normalize_base_url(PRODUCTION_BASE_URL);
    if (!parsed) std::abort();  // a build setting that is no http(s) URL: nothing can work
    return *parsed;
  }();
  return url;
}

}  // namespace

std::optional<base::Url> normalize_base_url(std::string_view text) {
  auto url = base::parse_url(base::trim_white_space(text));
  if (!url) return std::nullopt;
  // Only scheme and host are demanded here. A port, user name or password in the text survives
  // normalising, which is why `discovered_server` clears the last two itself.
  if (url->scheme != "http" && url->scheme != "https") return std::nullopt;
  if (url->host_kind == base::Url::HostKind::none || url->host.empty()) return std::nullopt;
  // One empty segment is how the path "/" is held.
  url->path = {""};
  url->opaque_path = false;
  url->query.reset();
  url->fragment.reset();
  return url;
}

base::Url base_url_for(std::optional<std::string_view> variable) {
  if (variable && base::is_valid_utf8(*variable) && !base::trim_white_space(*variable).empty()) {
    // An unacceptable value falls through to the production server just like a blank one.
    if (auto url = normalize_base_url(*variable)) return *url;
  }
  return production_url();
}

base::Url base_url() {
  const char* value = std::getenv(kBaseUrlVariable);
  return base_url_for(value ? std::optional<std::string_view>(value) : std::nullopt);
}

std::string server_label(const base::Url& url) {
  if (url.host_kind == base::Url::HostKind::none || url.host.empty()) return {};
  const std::string& host = url.host;
  // Tested before the production host, so a build whose production server is "localhost" is still
  // labelled "Local". Names ending in ".localhost" come after it, so such a production host gets
  // the empty label.
  if (host == "[::1]" || host == "localhost" || host == "127.0.0.1") return "Local";
  const std::string& production = production_url().host;
  if (host == production || host == "www." + production) return {};
  if (host.size() >= 10 && host.ends_with(".localhost")) return "Local";
  return host;
}

}  // namespace lumra::chat
