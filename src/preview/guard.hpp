// The public-address guard of the link preview: which IP addresses count as public, and
// whether a URL's host resolves to public addresses only.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "base/url.hpp"

struct sockaddr;

namespace lumra::preview {

// One IPv4 or IPv6 address, in network byte order (IPv4 in the first four bytes).
struct IpAddress {
  enum class Family { v4, v6 };
  Family family = Family::v4;
  std::array<std::uint8_t, 16> bytes{};

  static IpAddress v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d);
  // An address in the usual text form: dotted IPv4 or IPv6 without brackets; none otherwise.
  static std::optional<IpAddress> parse(std::string_view text);
  // Dotted IPv4 or the compressed IPv6 form, without brackets.
  std::string text() const;

  bool operator==(const IpAddress&) const = default;
};

// True unless the address lies in a loopback, private, link-local, shared, documentation or
// unspecified range. An IPv4-mapped IPv6 address is judged by the IPv4 address it carries,
// and so is one in the NAT64 prefix 64:ff9b::/96: a NAT64 gateway would carry it into the
// IPv4 network it names, private ranges included.
bool is_public_ip(const IpAddress& address);

// Resolves a host text (never an IP literal) and port to addresses, in the order given.
using Resolver =
    std::function<base::Result<std::vector<IpAddress>>(const std::string& host, std::uint16_t port)>;
// The operating system's name resolution.
base::Result<std::vector<IpAddress>> system_resolve(const std::string& host, std::uint16_t port);

// Judges one address; `is_public_ip` outside tests.
using AddressJudge = std::function<bool(const IpAddress&)>;

// A host that passed the guard: the host text as the URL writes it, the port and every
// address it resolved to, all judged public. Connections go to these addresses only.
struct PublicHost {
  std::string host;  // an IPv6 literal keeps its brackets
  std::uint16_t port = 0;
  std::vector<IpAddress> addresses;  // never empty

  // Whether a socket address (IPv4 or IPv6, `length` bytes) is one of `addresses`; the port is
  // not looked at. The fetch lets a connection open only when this holds.
  bool admits(const sockaddr* address, std::size_t length) const;
};

// The URL's host and port, resolved and judged; none when the URL has no host or port, the
// resolution fails or yields nothing, or any address is not public. An IP literal host
// (IPv6 with its brackets removed) stands for itself without a lookup.
std::optional<PublicHost> judge_host(const base::Url& url, const Resolver& resolve = system_resolve,
                                     const AddressJudge& judge = is_public_ip);

// Whether every address the URL's host resolves to is public (and there is at least one).
bool host_is_public(const base::Url& url, const Resolver& resolve = system_resolve,
                    const AddressJudge& judge = is_public_ip);

}  // namespace lumra::preview
