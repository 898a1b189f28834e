// The public-address guard: address ranges, name resolution and the host test.
#include "preview/guard.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace lumra::preview {
namespace {

// Decides whether addresses are public and ties a URL's host to the addresses that passed.
// judge_host() takes an IP literal as it stands or asks the resolver for a name, then puts every
// address to the judge and returns a PublicHost only when all pass. is_public_ip(), the default
// judge, reduces IPv4 and IPv4-carrying IPv6 addresses to one 32-bit value for the range table.
// PublicHost::admits() later compares a socket address with the stored list, so it relies on both
// sides filling IpAddress in the same way.
std::uint32_t v4_value(const IpAddress& address) {
  const auto& b = address.bytes;
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
}

// `base` must have no bits set below the prefix, because v4_is_public() compares it with an
// already masked value.
struct V4Range {
  std::uint32_t base;
  int prefix;
};

constexpr std::uint32_t dotted(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d) {
  return (a << 24) | (b << 16) | (c << 8) | d;
}

constexpr V4Range kPrivateV4[] = {
    {dotted(10, 0, 0, 0), 8},     {dotted(127, 0, 0, 0), 8},        {dotted(172, 16, 0, 0), 12},
    {dotted(192, 168, 0, 0), 16}, {dotted(169, 254, 0, 0), 16},     {dotted(100, 64, 0, 0), 10},
    {dotted(192, 0, 2, 0), 24},   {dotted(198, 51, 100, 0), 24},    {dotted(203, 0, 113, 0), 24},
    {dotted(0, 0, 0, 0), 32},     {dotted(255, 255, 255, 255), 32},
};

bool v4_is_public(std::uint32_t value) {
  for (const V4Range& range : kPrivateV4) {
    const std::uint32_t mask = range.prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - range.prefix);
    if ((value & mask) == range.base) return false;
  }
  return true;
}

// Whether a v6 address begins with the bytes of `prefix`.
bool starts_with(const std::array<std::uint8_t, 16>& bytes, std::initializer_list<std::uint8_t> prefix) {
  // There is no bounds check, so a prefix may have at most 16 bytes; the callers pass 12 or 15.
  std::size_t i = 0;
  for (std::uint8_t b : prefix) {
    if (bytes[i++] != b) return false;
  }
  return true;
}

// The IPv4 address in the last 32 bits of a v6 address.
std::uint32_t embedded_v4(const std::array<std::uint8_t, 16>& b) {
  return (std::uint32_t{b[12]} << 24) | (std::uint32_t{b[13]} << 16) | (std::uint32_t{b[14]} << 8) | b[15];
}

}  // namespace

IpAddress IpAddress::v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  IpAddress address;
  address.bytes[0] = a;
  address.bytes[1] = b;
  address.bytes[2] = c;
  address.bytes[3] = d;
  return address;
}

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
  // inet_pton wants a terminated string; anything longer than an IPv6 text cannot be one.
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  const std::string terminated(text);
  IpAddress address;
  // IPv4 is tried first while `family` still has its default, v4; it must be switched before an
  // IPv6 result is returned, since the family decides how the bytes are read.
  if (inet_pton(AF_INET, terminated.c_str(), address.bytes.data()) == 1) return address;
  address.family = Family::v6;
  if (inet_pton(AF_INET6, terminated.c_str(), address.bytes.data()) == 1) return address;
  return std::nullopt;
}

std::string IpAddress::text() const {
  char buffer[INET6_ADDRSTRLEN] = {};
  const int af = family == Family::v4 ? AF_INET : AF_INET6;
  if (inet_ntop(af, bytes.data(), buffer, sizeof buffer) == nullptr) return {};
  return buffer;
}

bool is_public_ip(const IpAddress& address) {
  if (address.family == IpAddress::Family::v4) return v4_is_public(v4_value(address));
  const auto& b = address.bytes;
  // ::ffff:a.b.c.d (IPv4-mapped) and 64:ff9b::a.b.c.d (NAT64) reach the IPv4 address they carry.
  if (starts_with(b, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff}) ||
      starts_with(b, {0x00, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0})) {
    return v4_is_public(embedded_v4(b));
  }
  const bool zero_to_14 = starts_with(b, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  if (zero_to_14 && (b[15] == 0 || b[15] == 1)) return false;  // :: and ::1
  // The mask drops the lowest bit, so first bytes 0xfc and 0xfd both match.
  if ((b[0] & 0xfe) == 0xfc) return false;                     // fc00::/7
  // Only the top two bits of the second byte belong to the prefix: 0x80 to 0xbf match, so the
  // range runs from fe80 to febf.
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return false;     // fe80::/10
  return true;
}

base::Result<std::vector<IpAddress>> system_resolve(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type, getaddrinfo may list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const int status = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
  if (status != 0) return base::error(gai_strerror(status));
  // Takes ownership only after the status check, as a failed lookup leaves no list to free; from
  // here the list is released on every way out.
  const std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owner(found, freeaddrinfo);
  std::vector<IpAddress> addresses;
  for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    IpAddress address;
    if (entry->ai_family == AF_INET && entry->ai_addrlen >= sizeof(sockaddr_in)) {
      sockaddr_in in{};
      // Copying into a local struct avoids reading through a cast pointer. sin_addr is already in
      // network byte order, which is what `bytes` holds, so nothing is swapped.
      std::memcpy(&in, entry->ai_addr, sizeof in);
      std::memcpy(address.bytes.data(), &in.sin_addr, 4);
    } else if (entry->ai_family == AF_INET6 && entry->ai_addrlen >= sizeof(sockaddr_in6)) {
      sockaddr_in6 in6{};
      std::memcpy(&in6, entry->ai_addr, sizeof in6);
      address.family = IpAddress::Family::v6;
      std::memcpy(address.bytes.data(), &in6.sin6_addr, 16);
    } else {
      continue;
    }
    addresses.push_back(address);
  }
  return addresses;
}

std::optional<PublicHost> judge_host(const base::Url& url, const Resolver& resolve,
                                     const AddressJudge& judge) {
  using Kind = base::Url::HostKind;
  if (url.host_kind == Kind::none || url.host_kind == Kind::empty || url.host.empty()) return std::nullopt;
  // A port written in the URL wins over the scheme's default; with neither there is nothing to
  // connect to.
  const std::optional<std::uint16_t> port = url.port ? url.port : base::default_port(url.scheme);
  if (!port) return std::nullopt;

  PublicHost host{url.host, *port, {}};
  if (url.host_kind == Kind::ipv4 || url.host_kind == Kind::ipv6) {
    std::string_view literal = url.host;
    if (url.host_kind == Kind::ipv6 && literal.size() >= 2 && literal.front() == '[' &&
        literal.back() == ']') {
      // inet_pton accepts no brackets. Only this view loses them; host.host was copied before and
      // keeps them.
      literal = literal.substr(1, literal.size() - 2);
    }
    const auto address = IpAddress::parse(literal);
    if (!address) return std::nullopt;
    host.addresses.push_back(*address);
  } else {
    auto resolved = resolve(url.host, *port);
    if (!resolved.ok()) return std::nullopt;
    host.addresses = std::move(resolved).value();
  }
  if (host.addresses.empty()) return std::nullopt;
  for (const IpAddress& address : host.addresses) {
    if (!judge(address)) return std::nullopt;
  }
  return host;
}

bool PublicHost::admits(const sockaddr* address, std::size_t length) const {
  if (address == nullptr) return false;
  // Starts with all bytes zero. Equality compares the family and all 16 bytes, so the 12 unused
  // bytes of an IPv4 address must be zero here as they are in the stored ones.
  IpAddress offered;
  if (address->sa_family == AF_INET && length >= sizeof(sockaddr_in)) {
    sockaddr_in in{};
    std::memcpy(&in, address, sizeof in);
    std::memcpy(offered.bytes.data(), &in.sin_addr, 4);
  } else if (address->sa_family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
    sockaddr_in6 in6{};
    std::memcpy(&in6, address, sizeof in6);
    offered.family = IpAddress::Family::v6;
    std::memcpy(offered.bytes.data(), &in6.sin6_addr, 16);
  } else {
    return false;
  }
  return std::find(addresses.begin(), addresses.end(), offered) != addresses.end();
}

bool host_is_public(const base::Url& url, const Resolver& resolve, const AddressJudge& judge) {
  return judge_host(url, resolve, judge).has_value();
}

}  // namespace lumra::preview
