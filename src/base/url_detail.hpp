// Internals of the URL parser shared by its source files: percent-encode sets, UTF-8 repair, hosts.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/url.hpp"

namespace lumra::base::url_detail {

// The URL Standard's percent-encode sets, each a superset of the one before it
// (apart from the fragment set, which branches off the C0 control set).
enum class EncodeSet { c0_control, fragment, query, special_query, path, userinfo, component, form };

// True when the byte must be percent-encoded in `set`. Bytes >= 0x80 (parts of UTF-8
// sequences) are in every set, which percent-encodes a code point's UTF-8 bytes one by one.
bool in_encode_set(unsigned char c, EncodeSet set);

// Appends `c`, percent-encoded when it is in `set`.
void append_encoded(std::string& out, unsigned char c, EncodeSet set);
void append_encoded(std::string& out, std::string_view text, EncodeSet set, bool space_as_plus = false);

// Percent-decodes bytes: "%" and two hex digits become one byte, anything else stays.
std::string percent_decode(std::string_view text);

// Replaces every ill-formed UTF-8 sequence by U+FFFD, the way a decoder without BOM
// handling turns bytes into scalar values. Valid input comes back unchanged.
std::string utf8_repair(std::string_view text);

struct Host {
  Url::HostKind kind = Url::HostKind::none;
  std::string text;  // serialized
};

// The host parser. `opaque` is set for non-special schemes.
struct HostParse {
  std::optional<Host> host = std::nullopt;                    // none on failure
  UrlFailure failure = UrlFailure::invalid_domain_character;  // meaningful only on failure
};
HostParse parse_host(std::string_view input, bool opaque);

// The IPv4 and IPv6 parsers of the Standard, exposed for the host parser and tests.
std::optional<std::uint32_t> parse_ipv4(std::string_view input);
std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view input);
std::string serialize_ipv4(std::uint32_t address);
std::string serialize_ipv6(const std::array<std::uint16_t, 8>& address);

// Domain to ASCII with beStrict false; none on failure.
std::optional<std::string> domain_to_ascii(std::string_view domain);

}  // namespace lumra::base::url_detail
