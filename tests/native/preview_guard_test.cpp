// The public-address guard: range edges of both families, and the host test over a resolver
// that the test scripts (mixed, failing, empty and changing answers).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "base/url.hpp"
#include "preview/guard.hpp"

namespace lumra::preview {
namespace {

IpAddress ip(std::string_view text) {
  auto parsed = IpAddress::parse(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed.value_or(IpAddress{});
}

base::Url url(std::string_view text) {
  auto parsed = base::parse_url(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed.value_or(base::Url{});
}

TEST(PreviewGuard, JudgesRangeEdges) {
  const struct {
    const char* address;
    bool is_public;
  } cases[] = {
      // Shared address space 100.64.0.0/10.
      {"100.63.255.255", true},
      {"100.64.0.0", false},
      {"100.127.255.255", false},
      {"100.128.0.0", true},
      // 172.16.0.0/12.
      {"172.15.255.255", true},
      {"172.16.0.0", false},
      {"172.31.255.255", false},
      {"172.32.0.0", true},
      // Single addresses only, not their /8s.
      {"0.0.0.0", false},
      {"0.0.0.1", true},
      {"0.255.255.255", true},
      {"255.255.255.255", false},
      {"255.255.255.254", true},
      {"240.0.0.1", true},
      // Documentation, link-local, loopback and the private /8 and /16.
      {"192.0.2.1", false},
      {"192.0.3.1", true},
      {"198.51.100.7", false},
      {"198.51.101.7", true},
      {"203.0.113.9", false},
      {"203.0.112.9", true},
      {"169.254.0.1", false},
      {"169.253.0.1", true},
      {"169.255.0.1", true},
      {"127.0.0.1", false},
      {"127.255.255.255", false},
      {"128.0.0.0", true},
      {"126.255.255.255", true},
      {"10.0.0.0", false},
      {"10.255.255.255", false},
      {"11.0.0.0", true},
      {"9.255.255.255", true},
      {"192.168.0.1", false},
      {"192.169.0.1", true},
      {"192.167.255.255", true},
      // Ranges the rules leave public.
      {"224.0.0.1", true},
      {"192.0.0.1", true},
      {"198.18.0.1", true},
      {"8.8.8.8", true},
      // IPv6: unique-local, link-local, loopback and unspecified.
      {"fc00::1", false},
      {"fdff::1", false},
      {"fbff::1", true},
      {"fe00::1", true},
      {"fe80::1", false},
      {"febf::1", false},
      {"fec0::1", true},
      {"::1", false},
      {"::", false},
      {"::2", true},
      {"::10.0.0.1", true},
      {"ff02::1", true},
      {"2001:db8::1", true},
      {"2606:4700::1111", true},
      // IPv4-mapped addresses are judged by the IPv4 address they carry.
      {"::ffff:10.0.0.1", false},
      {"::ffff:127.0.0.1", false},
      {"::ffff:1.2.3.4", true},
      {"::ffff:0.0.0.0", false},
      {"::fffe:10.0.0.1", true},
      // So are NAT64 addresses: the gateway would reach the private address inside.
      {"64:ff9b::10.0.0.1", false},
      {"64:ff9b::127.0.0.1", false},
      {"64:ff9b::192.168.1.1", false},
      {"64:ff9b::1.2.3.4", true},
      {"64:ff9b:1::10.0.0.1", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_public_ip(ip(c.address)), c.is_public) << c.address;
  }
}

TEST(PreviewGuard, ParsesAndWritesAddresses) {
  EXPECT_EQ(ip("127.0.0.2"), IpAddress::v4(127, 0, 0, 2));
  EXPECT_EQ(ip("127.0.0.2").text(), "127.0.0.2");
  EXPECT_EQ(ip("0:0:0:0:0:0:0:1").text(), "::1");
  EXPECT_EQ(ip("::1").family, IpAddress::Family::v6);
  for (const char* bad : {"", "[::1]", "127.1", "1.2.3.4.5", "example.com", "::1%lo", "1.2.3.4 "}) {
    EXPECT_FALSE(IpAddress::parse(bad).has_value()) << bad;
  }
}

// A resolver that answers from a table and remembers what it was asked.
struct ScriptedResolver {
  std::vector<base::Result<std::vector<IpAddress>>> answers;  // one per call, the last repeats
  std::vector<std::string> asked;

  Resolver hook() {
    return [this](const std::string& host, std::uint16_t port) -> base::Result<std::vector<IpAddress>> {
      asked.push_back(host + ":" + std::to_string(port));
      const std::size_t at = std::min(asked.size() - 1, answers.size() - 1);
      return answers[at];
    };
  }
};

TEST(PreviewGuard, HostTestNeedsEveryAnswerPublic) {
  const auto pub = ip("93.184.216.34");
  const auto pub6 = ip("2606:2800:220:1::1");
  const auto priv = ip("127.0.0.2");
  const struct {
    const char* name;
    base::Result<std::vector<IpAddress>> answer;
    bool is_public;
  } cases[] = {
      {"one public address", std::vector{pub}, true},
      {"public addresses of both families", std::vector{pub, pub6}, true},
      {"a private address after a public one", std::vector{pub, priv}, false},
      {"a private address before a public one", std::vector{priv, pub}, false},
      {"a mapped private address", std::vector{pub, ip("::ffff:192.168.0.1")}, false},
      {"no address at all", std::vector<IpAddress>{}, false},
      {"a failed lookup", base::error("Name or service not known"), false},
  };
  for (const auto& c : cases) {
    ScriptedResolver resolver{{c.answer}, {}};
    EXPECT_EQ(host_is_public(url("https://shop.example/a"), resolver.hook()), c.is_public) << c.name;
    EXPECT_EQ(resolver.asked, std::vector<std::string>{"shop.example:443"}) << c.name;
  }
}

TEST(PreviewGuard, HostTestAsksEveryTimeSoAChangedAnswerCounts) {
  // A name that answers a public address first and a private one later (DNS rebinding):
  // each test resolves afresh and judges what it got.
  ScriptedResolver resolver{{std::vector{ip("93.184.216.34")}, std::vector{ip("10.0.0.5")}}, {}};
  const auto page = url("http://rebind.example:8080/");
  const auto first = judge_host(page, resolver.hook());
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->host, "rebind.example");
  EXPECT_EQ(first->port, 8080);
  EXPECT_EQ(first->addresses, std::vector{ip("93.184.216.34")});
  EXPECT_FALSE(host_is_public(page, resolver.hook()));
  EXPECT_EQ(resolver.asked.size(), 2u);
}

TEST(PreviewGuard, LiteralsStandForThemselvesAndPortsComeFromTheScheme) {
  ScriptedResolver resolver{{std::vector{ip("93.184.216.34")}}, {}};
  const struct {
    const char* link;
    bool is_public;
    const char* asked;  // what the resolver was asked, "" for nothing
  } cases[] = {
      {"http://127.0.0.1/", false, ""},
      {"http://10.1.2.3/", false, ""},
      {"http://[::1]/", false, ""},
      {"http://[::ffff:7f00:1]/", false, ""},
      {"http://0x7f.1/", false, ""},  // the parser writes 127.0.0.1
      {"http://8.8.8.8/", true, ""},
      {"http://[2606:4700::1111]:8443/", true, ""},
      {"http://site.example/", true, "site.example:80"},
      {"https://site.example/", true, "site.example:443"},
      {"https://site.example:65535/", true, "site.example:65535"},
      {"ws://site.example/", true, "site.example:80"},
      {"ftp://site.example/", true, "site.example:21"},
      {"file:///etc/passwd", false, ""},   // no host
      {"foo://site.example/", false, ""},  // no port to complete the pair
      {"mailto:someone@site.example", false, ""},
  };
  for (const auto& c : cases) {
    resolver.asked.clear();
    EXPECT_EQ(host_is_public(url(c.link), resolver.hook()), c.is_public) << c.link;
    const std::vector<std::string> asked =
        std::string_view(c.asked).empty() ? std::vector<std::string>{} : std::vector<std::string>{c.asked};
    EXPECT_EQ(resolver.asked, asked) << c.link;
  }
}

sockaddr_in v4_socket(const char* text, std::uint16_t port) {
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = htons(port);
  inet_pton(AF_INET, text, &in.sin_addr);
  return in;
}

sockaddr_in6 v6_socket(const char* text, std::uint16_t port) {
  sockaddr_in6 in6{};
  in6.sin6_family = AF_INET6;
  in6.sin6_port = htons(port);
  inet_pton(AF_INET6, text, &in6.sin6_addr);
  return in6;
}

TEST(PreviewGuard, AJudgedHostAdmitsOnlyItsOwnAddresses) {
  const PublicHost host{"pages.example", 443, {ip("93.184.216.34"), ip("2606:2800:220:1::1")}};
  const auto admits = [&](const auto& address, std::size_t length) {
    return host.admits(reinterpret_cast<const sockaddr*>(&address), length);
  };
  EXPECT_TRUE(admits(v4_socket("93.184.216.34", 443), sizeof(sockaddr_in)));
  EXPECT_TRUE(admits(v4_socket("93.184.216.34", 8080), sizeof(sockaddr_in)));  // the port is not judged
  EXPECT_TRUE(admits(v6_socket("2606:2800:220:1::1", 443), sizeof(sockaddr_in6)));
  EXPECT_FALSE(admits(v4_socket("93.184.216.35", 443), sizeof(sockaddr_in)));
  EXPECT_FALSE(admits(v4_socket("127.0.0.2", 443), sizeof(sockaddr_in)));
  // The same IPv4 address in IPv6 form is another socket address, not one that was judged.
  EXPECT_FALSE(admits(v6_socket("::ffff:93.184.216.34", 443), sizeof(sockaddr_in6)));
  EXPECT_FALSE(admits(v4_socket("93.184.216.34", 443), sizeof(sockaddr_in) - 1));  // cut short
  sockaddr unix_like{};
  unix_like.sa_family = AF_UNIX;
  EXPECT_FALSE(host.admits(&unix_like, sizeof unix_like));
  EXPECT_FALSE(host.admits(nullptr, 0));
}

TEST(PreviewGuard, SystemResolverJudgesLocalhostNotPublic) {
  // "localhost" resolves through the hosts file to loopback addresses only (no DNS query).
  EXPECT_FALSE(host_is_public(url("http://localhost/")));
  auto resolved = system_resolve("localhost", 80);
  ASSERT_TRUE(resolved.ok()) << resolved.error();
  ASSERT_FALSE(resolved->empty());
  for (const auto& address : *resolved) EXPECT_FALSE(is_public_ip(address)) << address.text();
}

}  // namespace
}  // namespace lumra::preview
