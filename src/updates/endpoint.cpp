// The update endpoint and the version rule.
#include "updates/endpoint.hpp"

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <limits>

#include "base/encoding.hpp"
#include "base/url_detail.hpp"

#define LUMRA_UPDATES_STRINGIFY_(x) #x
#define LUMRA_UPDATES_STRINGIFY(x) LUMRA_UPDATES_STRINGIFY_(x)

namespace lumra::updates {

namespace {

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The part of a host that ends in a number makes the host parser read it as IPv4.
bool ends_in_number(std::string_view host) {
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  const std::size_t dot = host.rfind('.');
  const std::string_view last = dot == std::string_view::npos ? host : host.substr(dot + 1);
  if (last.empty()) return false;
  bool digits = true;
  for (char c : last) digits = digits && is_ascii_digit(c);
  if (digits) return true;
  return base::url_detail::parse_ipv4(last).has_value() ||
         (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X'));
}

std::string describe_host_failure(std::string_view host) {
  if (host.empty()) return "empty host";
  if (host.front() == '[') return "invalid IPv6 address";
  const std::string decoded = base::url_detail::percent_decode(host);
  const std::optional<std::string> ascii = base::url_detail::domain_to_ascii(decoded);
  if (!ascii) return "invalid international domain name";
  for (unsigned char c : *ascii) {
    if (std::string_view("\0\t\n\r #/:<>?@[\\]^|", 17).find(static_cast<char>(c)) != std::string_view::npos ||
        c <= 0x1F || c == '%' || c == 0x7F)
      return "invalid domain character";
  }
  if (ends_in_number(*ascii)) return "invalid IPv4 address";
  return "invalid domain character";
}

}  // namespace

std::string_view default_updates_base() { return LUMRA_UPDATES_BASE_URL; }

std::string_view build_number_text() { return LUMRA_UPDATES_STRINGIFY(LUMRA_BUILD_NUMBER); }

std::optional<std::uint64_t> read_build_number(std::string_view text) {
  text = base::trim_white_space(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text)
    if (!is_ascii_digit(c)) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string endpoint_text(std::string_view base, std::string_view build_number) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  std::string text(base);
  text += "/api/updates/";
  text += kProductKey;
  text += "/{{target}}/{{arch}}/{{current_version}}";
  if (const auto number = read_build_number(build_number)) text += "?build=" + std::to_string(*number);
  return text;
}

base::Result<base::Url> update_endpoint_for(std::optional<std::string_view> base,
                                            std::string_view build_number) {
  const std::string text = endpoint_text(base ? *base : default_updates_base(), build_number);
  if (auto url = base::parse_url(text)) return std::move(*url);
  return base::error("bad update URL " + text + ": " + describe_url_failure(text));
}

base::Result<base::Url> update_endpoint() {
  std::optional<std::string_view> base;
  if (const char* value = std::getenv("LUMRA_UPDATES_URL"); value != nullptr && base::is_valid_utf8(value))
    base = std::string_view(value);
  return update_endpoint_for(base, build_number_text());
}

std::string describe_url_failure(std::string_view input) {
  if (input.size() > std::numeric_limits<std::uint32_t>::max())
    return "URLs more than 4 GB are not supported";
  // What the parser ignores: C0 controls and spaces at both ends, tabs and line breaks inside.
  while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) input.remove_prefix(1);
  while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
  std::string text;
  for (char c : input)
    if (c != '\t' && c != '\n' && c != '\r') text += c;

  std::size_t i = 0;
  if (text.empty() || !is_ascii_alpha(text[0])) return "relative URL without a base";
  while (i < text.size() && (is_ascii_alpha(text[i]) || is_ascii_digit(text[i]) || text[i] == '+' ||
                             text[i] == '-' || text[i] == '.'))
    ++i;
  if (i >= text.size() || text[i] != ':') return "relative URL without a base";
  std::string scheme;
  for (std::size_t k = 0; k < i; ++k) scheme += ascii_lower(text[k]);
  const bool special =
      scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp";
  std::string_view rest = std::string_view(text).substr(i + 1);
  if (!special) {
    if (rest.substr(0, 2) != "//") return "relative URL without a base";
    rest.remove_prefix(2);
  }
  while (!rest.empty() && (rest.front() == '/' || (special && rest.front() == '\\'))) rest.remove_prefix(1);
  std::size_t end = 0;
  while (end < rest.size() && rest[end] != '/' && rest[end] != '?' && rest[end] != '#' &&
         !(special && rest[end] == '\\'))
    ++end;
  std::string_view authority = rest.substr(0, end);
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos)
    authority.remove_prefix(at + 1);
  std::string_view host = authority;
  std::optional<std::string_view> port;
  bool in_brackets = false;
  for (std::size_t k = 0; k < authority.size(); ++k) {
    if (authority[k] == '[') in_brackets = true;
    if (authority[k] == ']') in_brackets = false;
    if (authority[k] == ':' && !in_brackets) {
      host = authority.substr(0, k);
      port = authority.substr(k + 1);
      break;
    }
  }
  if (!base::url_detail::parse_host(host, !special)) return describe_host_failure(host);
  if (host.empty() && special) return "empty host";
  if (port && !port->empty()) {
    std::uint64_t value = 0;
    for (char c : *port) {
      if (!is_ascii_digit(c)) return "invalid port number";
      value = value * 10 + static_cast<std::uint64_t>(c - '0');
      if (value > 65535) return "invalid port number";
    }
  }
  return "invalid domain character";
}

bool update_version_is_newer(const base::Semver& current, const base::Semver& release) {
  return base::compare_precedence(release, current) == std::strong_ordering::greater;
}

}  // namespace lumra::updates
