// A WHATWG URL: the URL Standard's basic parser and serializer, origins and form encoding.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lumra::base {

// A parsed URL. Fields hold the Standard's components in their serialized, already
// percent-encoded form; the accessors answer what the Standard's URL API answers.
struct Url {
  enum class HostKind { none, empty, domain, ipv4, ipv6, opaque };

  std::string scheme;                 // lower case, without ":"
  std::string username;               // percent-encoded
  std::string password;               // percent-encoded
  HostKind host_kind = HostKind::none;
  std::string host;                   // serialized host: "example.com", "127.0.0.1", "[::1]"
  std::optional<std::uint16_t> port;  // none when absent or the scheme's default
  std::vector<std::string> path;      // path segments; for an opaque path, one element
  bool opaque_path = false;
  std::optional<std::string> query;     // without "?"
  std::optional<std::string> fragment;  // without "#"

  bool special() const;                 // http, https, ws, wss, ftp, file
  std::string href() const;             // the full serialization
  std::string origin() const;           // ASCII serialization of the origin, "null" for opaque
  std::string protocol() const;         // "https:"
  std::string host_port() const;        // the API's `host`: host plus ":" port when present
  std::string hostname() const;         // the API's `hostname`
  std::string port_text() const;        // "" or the port digits
  std::string pathname() const;         // "/a/b" or the opaque path
  std::string search() const;           // "" or "?" + query (empty query gives "")
  std::string hash() const;             // "" or "#" + fragment (empty fragment gives "")
};

// Why the parser refused an input: the Standard's failures, grouped as callers tell them apart.
enum class UrlFailure {
  relative_without_base,     // no scheme, and no base to resolve against (or only an opaque-path one)
  empty_host,                // a special URL, or credentials or a port, without a host
  invalid_domain_character,  // a forbidden code point in a domain or an opaque host
  invalid_domain_name,       // domain to ASCII failed
  invalid_ipv4,              // a host that ends in a number but is no IPv4 address
  invalid_ipv6,              // a bracketed host that is no IPv6 address
  invalid_port,              // a port with other than digits, or above 65535
};

// "relative URL without a base", "empty host", "invalid domain character", "invalid
// international domain name", "invalid IPv4 address", "invalid IPv6 address" or "invalid port
// number".
std::string_view url_failure_text(UrlFailure failure);

// The Standard's basic URL parser. `base` resolves relative input.
struct UrlParse {
  std::optional<Url> url = std::nullopt;                   // none on failure
  UrlFailure failure = UrlFailure::relative_without_base;  // meaningful only on failure
};
UrlParse parse_url_detailed(std::string_view input, const Url* base = nullptr);
// The same without the reason; none on failure.
std::optional<Url> parse_url(std::string_view input, const Url* base = nullptr);
inline std::optional<Url> parse_url(std::string_view input, const Url& base) { return parse_url(input, &base); }

// The default port of a special scheme, none for file and non-special schemes.
std::optional<std::uint16_t> default_port(std::string_view scheme);

// application/x-www-form-urlencoded.
std::string form_urlencode(const std::vector<std::pair<std::string, std::string>>& pairs);
std::vector<std::pair<std::string, std::string>> form_urldecode(std::string_view input);

}  // namespace lumra::base
