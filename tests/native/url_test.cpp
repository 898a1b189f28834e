// The URL parser against the table generated from a conformant implementation, plus hosts,
// form encoding, byte-level input and inputs built to make a careless parser slow or crash.
#include "base/url.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

using lumra::base::form_urldecode;
using lumra::base::form_urlencode;
using lumra::base::parse_url;
using lumra::base::Url;
using Kind = Url::HostKind;

// The path starts at the source directory given by the build, so the working directory does not
// matter. If the file cannot be read the text stays empty, and json::parse throws, which fails the
// test.
nlohmann::json load_table() {
  std::ifstream file(std::string(LUMRA_SOURCE_DIR) + "/tests/native/fixtures/url_cases.json");
  std::stringstream text;
  text << file.rdbuf();
  return nlohmann::json::parse(text.str());
}

// A base that does not parse gives the same empty result as an input that does not, so a "failure"
// row is met by either.
std::optional<Url> parse_row(const nlohmann::json& row) {
  if (!row.contains("base")) return parse_url(row["input"].get<std::string>());
  const auto base = parse_url(row["base"].get<std::string>());
  if (!base) return std::nullopt;
  return parse_url(row["input"].get<std::string>(), *base);
}

// dump() prints the input as a JSON string, so control characters and blanks at the ends stay
// visible in a failure message.
std::string describe_row(const nlohmann::json& row) {
  std::string out = row["input"].dump();
  if (row.contains("base")) out += " against " + row["base"].dump();
  return out;
}

// at() throws when the row lacks the field, so a damaged table cannot pass as an empty expected
// value.
std::string text(const nlohmann::json& row, const char* field) { return row.at(field).get<std::string>(); }

TEST(UrlTable, EveryRowMatchesTheReferenceAnswer) {
  const nlohmann::json table = load_table();
  // An empty or truncated table would let the loop below pass without testing much, so a minimum
  // size is demanded first.
  ASSERT_GT(table.size(), 500u);
  for (const nlohmann::json& row : table) {
    SCOPED_TRACE(describe_row(row));
    const auto url = parse_row(row);
    if (row.contains("failure")) {
      // The message is evaluated only when the expectation fails, that is, when there is a URL
      // whose href can be printed.
      EXPECT_FALSE(url.has_value()) << url->href();
      continue;
    }
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(url->href(), text(row, "href"));
    EXPECT_EQ(url->origin(), text(row, "origin"));
    EXPECT_EQ(url->protocol(), text(row, "protocol"));
    EXPECT_EQ(url->username, text(row, "username"));
    EXPECT_EQ(url->password, text(row, "password"));
    // The table's "host" includes the port, which is why it is compared with host_port(), while
    // "hostname" is the host without it.
    EXPECT_EQ(url->host_port(), text(row, "host"));
    EXPECT_EQ(url->hostname(), text(row, "hostname"));
    EXPECT_EQ(url->port_text(), text(row, "port"));
    EXPECT_EQ(url->pathname(), text(row, "pathname"));
    EXPECT_EQ(url->search(), text(row, "search"));
    EXPECT_EQ(url->hash(), text(row, "hash"));
  }
}

TEST(UrlTable, SerializationsParseBackToThemselves) {
  for (const nlohmann::json& row : load_table()) {
    const auto url = parse_row(row);
    // Rows that do not parse have nothing to serialize; the test above already checks that they
    // fail as they should.
    if (!url) continue;
    SCOPED_TRACE(describe_row(row));
    // No base is passed, even for rows that had one: an href is absolute and has to stand on its
    // own.
    const auto again = parse_url(url->href());
    ASSERT_TRUE(again.has_value()) << url->href();
    EXPECT_EQ(again->href(), url->href());
    EXPECT_EQ(again->host_kind, url->host_kind);
  }
}

// One row of the two address tables below. An empty `kind` means that the parse must fail, and
// `host` is then not looked at.
struct HostCase {
  const char* input;  // the host as written after "http://"
  std::optional<Kind> kind;
  const char* host;  // serialized host when parsed
};

TEST(UrlHost, Ipv4Forms) {
  const HostCase cases[] = {
      {"127.0.0.1", Kind::ipv4, "127.0.0.1"},
      {"0x7f.1", Kind::ipv4, "127.0.0.1"},
      {"127.1", Kind::ipv4, "127.0.0.1"},
      {"0300.0250.1.1", Kind::ipv4, "192.168.1.1"},
      {"2130706433", Kind::ipv4, "127.0.0.1"},
      {"0x7F000001", Kind::ipv4, "127.0.0.1"},
      {"017700000001", Kind::ipv4, "127.0.0.1"},
      {"0", Kind::ipv4, "0.0.0.0"},
      {"0x", Kind::ipv4, "0.0.0.0"},
      {"1.2.3.4.", Kind::ipv4, "1.2.3.4"},
      {"1.16777215", Kind::ipv4, "1.255.255.255"},
      {"4294967295", Kind::ipv4, "255.255.255.255"},
      {"0xffffffff", Kind::ipv4, "255.255.255.255"},
      {"0x00000000000000000000007f.1", Kind::ipv4, "127.0.0.1"},
      {"%30x7f.1", Kind::ipv4, "127.0.0.1"},
      {"\xEF\xBC\x91\xEF\xBC\x92\xEF\xBC\x97.0.0.1", Kind::ipv4, "127.0.0.1"},  // full-width digits
      {"4294967296", std::nullopt, ""},
      {"0x100000000", std::nullopt, ""},
      {"99999999999999999999999999999999", std::nullopt, ""},
      {"256.0.0.1", std::nullopt, ""},
      {"1.2.3.256", std::nullopt, ""},
      {"1.16777216", std::nullopt, ""},
      {"1.2.3.4..", Kind::domain, "1.2.3.4.."},  // an empty last label ends in no number
      {"1..2", std::nullopt, ""},
      {"1.2.3.4..", Kind::domain, "1.2.3.4.."},  // an empty last label ends in no number
      {"1..2", std::nullopt, ""},
      {"08", std::nullopt, ""},
      {"0x1g", Kind::domain, "0x1g"},  // not a number, so a name
      {"1.2.3.09", std::nullopt, ""},
      {"foo.09", std::nullopt, ""},
      {"foo.0x1", std::nullopt, ""},
      {"1.2.3.4.foo", Kind::domain, "1.2.3.4.foo"},
      {"1e1", Kind::domain, "1e1"},
      {"0x7f.1.foo", Kind::domain, "0x7f.1.foo"},
  };
  for (const HostCase& c : cases) {
    SCOPED_TRACE(c.input);
    // The scheme matters: under "foo:" the same digits would stay an opaque host, as
    // KindsOfOtherHosts shows.
    const auto url = parse_url(std::string("http://") + c.input + "/");
    // From here on both sides have a value or neither has, so *c.kind may be read once `url` is
    // known to be set.
    ASSERT_EQ(url.has_value(), c.kind.has_value());
    if (!url) continue;
    EXPECT_EQ(url->host_kind, *c.kind);
    EXPECT_EQ(url->host, c.host);
  }
}

TEST(UrlHost, Ipv6Forms) {
  const HostCase cases[] = {
      {"[::1]", Kind::ipv6, "[::1]"},
      {"[::]", Kind::ipv6, "[::]"},
      {"[0:0:0:0:0:0:0:1]", Kind::ipv6, "[::1]"},
      {"[1:0:0:0:0:0:0:0]", Kind::ipv6, "[1::]"},
      {"[1:0:0:2:0:0:0:3]", Kind::ipv6, "[1:0:0:2::3]"},       // the longer run is compressed
      {"[1:0:0:2:0:0:3:4]", Kind::ipv6, "[1::2:0:0:3:4]"},     // of equal runs, the first
      {"[1:0:2:0:3:0:4:0]", Kind::ipv6, "[1:0:2:0:3:0:4:0]"},  // single zeros stay
      {"[FEDC:BA98:7654:3210:FEDC:BA98:7654:3210]", Kind::ipv6, "[fedc:ba98:7654:3210:fedc:ba98:7654:3210]"},
      {"[::ffff:127.0.0.1]", Kind::ipv6, "[::ffff:7f00:1]"},
      {"[::127.0.0.1]", Kind::ipv6, "[::7f00:1]"},
      {"[1:2:3:4:5:6:1.2.3.4]", Kind::ipv6, "[1:2:3:4:5:6:102:304]"},
      {"[0001::1]", Kind::ipv6, "[1::1]"},
      {"[1:2:3:4:5:6:7:8:9]", std::nullopt, ""},
      {"[1:2:3:4:5:6:7:1.2.3.4]", std::nullopt, ""},
      {"[1::2::3]", std::nullopt, ""},
      {"[:1]", std::nullopt, ""},
      {"[1:]", std::nullopt, ""},
      {"[00001::1]", std::nullopt, ""},
      {"[::1.2.3]", std::nullopt, ""},
      {"[::1.2.3.256]", std::nullopt, ""},
      {"[::01.2.3.4]", std::nullopt, ""},
      {"[fe80::1%25eth0]", std::nullopt, ""},
      {"[::1", std::nullopt, ""},
      {"[]", std::nullopt, ""},
      {"[g::1]", std::nullopt, ""},
  };
  for (const HostCase& c : cases) {
    SCOPED_TRACE(c.input);
    const auto url = parse_url(std::string("http://") + c.input + "/");
    ASSERT_EQ(url.has_value(), c.kind.has_value());
    if (!url) continue;
    EXPECT_EQ(url->host_kind, *c.kind);
    EXPECT_EQ(url->host, c.host);
  }
}

TEST(UrlHost, KindsOfOtherHosts) {
  const struct {
    const char* input;
    Kind kind;
    const char* host;
  } cases[] = {
      {"http://B\xC3\x9C"
       "cher.example/",
       Kind::domain, "xn--bcher-kva.example"},
      {"foo://EXAMPLE/", Kind::opaque, "EXAMPLE"},
      {"foo://[::1]/", Kind::ipv6, "[::1]"},
      {"foo://1.2.3.4/", Kind::opaque, "1.2.3.4"},
      {"foo:///x", Kind::empty, ""},
      {"file:///x", Kind::empty, ""},
      {"file://localhost/x", Kind::empty, ""},
      {"file://127.1/x", Kind::ipv4, "127.0.0.1"},
      {"foo:/x", Kind::none, ""},
      {"mailto:a@b", Kind::none, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const auto url = parse_url(c.input);
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(url->host_kind, c.kind);
    EXPECT_EQ(url->host, c.host);
  }
}

TEST(UrlFailures, EachNamesWhereTheParserStopped) {
  using lumra::base::parse_url_detailed;
  using lumra::base::UrlFailure;
  const struct {
    const char* input;
    const char* base;  // none: parsed alone
    UrlFailure failure;
  } cases[] = {
      {"", nullptr, UrlFailure::relative_without_base},
      {"1http://example.com/", nullptr, UrlFailure::relative_without_base},
      {"//example.com/", nullptr, UrlFailure::relative_without_base},
      {"x", "mailto:a@b", UrlFailure::relative_without_base},  // an opaque-path base takes only "#"
      {"https://", nullptr, UrlFailure::empty_host},
      {"https://user@/", nullptr, UrlFailure::empty_host},
      {"https://:443/", nullptr, UrlFailure::empty_host},
      {"foo://user:pass@/", nullptr, UrlFailure::empty_host},
      {"foo://:99999/", nullptr, UrlFailure::empty_host},  // the empty host stops it before the port
      {"//user@/", "https://example.com/", UrlFailure::empty_host},
      {"https://exa mple.com/", nullptr, UrlFailure::invalid_domain_character},
      {"https://a%25b/", nullptr, UrlFailure::invalid_domain_character},  // "%" once decoded
      {"foo://a<b/", nullptr, UrlFailure::invalid_domain_character},      // an opaque host
      {"file://a b/", nullptr, UrlFailure::invalid_domain_character},
      {"https://a b:99999/", nullptr, UrlFailure::invalid_domain_character},  // the host comes first
      {"https://xn--a.example/", nullptr, UrlFailure::invalid_domain_name},
      {"https://%ff/", nullptr, UrlFailure::invalid_domain_name},
      {"https://1.2.3.999/", nullptr, UrlFailure::invalid_ipv4},
      {"https://example.0x/", nullptr, UrlFailure::invalid_ipv4},  // "0x" is a number
      {"file://1.2.3.999/", nullptr, UrlFailure::invalid_ipv4},
      {"https://[::1/", nullptr, UrlFailure::invalid_ipv6},
      {"https://[1::2::3]/", nullptr, UrlFailure::invalid_ipv6},
      {"foo://[x]/", nullptr, UrlFailure::invalid_ipv6},
      {"file://[::1/", nullptr, UrlFailure::invalid_ipv6},
      {"https://example.com:65536/", nullptr, UrlFailure::invalid_port},
      {"https://example.com:99999999999999999999/", nullptr, UrlFailure::invalid_port},
      {"https://example.com:8x/", nullptr, UrlFailure::invalid_port},
      {"foo://example:-1/", nullptr, UrlFailure::invalid_port},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    // Declared outside the `if` so that the base is still alive when its address is passed to
    // parse_url_detailed(); a row without a base passes a null pointer.
    std::optional<Url> base;
    if (c.base) {
      base = parse_url(c.base);
      ASSERT_TRUE(base.has_value());
    }
    const auto parsed = parse_url_detailed(c.input, base ? &*base : nullptr);
    ASSERT_FALSE(parsed.url.has_value()) << parsed.url->href();
    EXPECT_EQ(parsed.failure, c.failure);
  }
}

TEST(UrlComponents, QueryAndFragmentTellEmptyFromAbsent) {
  const auto with = parse_url("http://a/?#");
  ASSERT_TRUE(with.has_value());
  EXPECT_EQ(with->query, std::optional<std::string>(""));
  EXPECT_EQ(with->fragment, std::optional<std::string>(""));
  // search() gives an empty string for a bare "?" as well as for no query, so the difference shows
  // only in the `query` field and in the href.
  EXPECT_EQ(with->search(), "");
  EXPECT_EQ(with->href(), "http://a/?#");
  const auto without = parse_url("http://a/");
  ASSERT_TRUE(without.has_value());
  EXPECT_FALSE(without->query.has_value());
  EXPECT_FALSE(without->fragment.has_value());
  // The path is a list of segments, and "/" is one empty segment rather than an empty list.
  EXPECT_EQ((std::vector<std::string>{""}), without->path);
  const auto opaque = parse_url("mailto:a@b?x");
  ASSERT_TRUE(opaque.has_value());
  // No slash follows "mailto:", so the text up to the "?" is kept whole as a single path entry,
  // and the "@" does not split off a user name.
  EXPECT_TRUE(opaque->opaque_path);
  EXPECT_EQ((std::vector<std::string>{"a@b"}), opaque->path);
}

TEST(UrlComponents, DefaultPorts) {
  EXPECT_EQ(lumra::base::default_port("http"), 80);
  EXPECT_EQ(lumra::base::default_port("ws"), 80);
  EXPECT_EQ(lumra::base::default_port("https"), 443);
  EXPECT_EQ(lumra::base::default_port("wss"), 443);
  EXPECT_EQ(lumra::base::default_port("ftp"), 21);
  // "file" gives the same empty answer as an unknown scheme, so a missing default port does not
  // tell that a scheme is unknown.
  EXPECT_EQ(lumra::base::default_port("file"), std::nullopt);
  EXPECT_EQ(lumra::base::default_port("foo"), std::nullopt);
  EXPECT_EQ(lumra::base::default_port("HTTP"), std::nullopt);  // schemes arrive lower-cased
}

// Byte strings that are not UTF-8 cannot come from a JavaScript string, so they are only here.
TEST(UrlBytes, IllFormedUtf8BecomesReplacementCharacters) {
  const struct {
    std::string input;
    std::optional<std::string> href;
  } cases[] = {
      {"http://a/\xFF", "http://a/%EF%BF%BD"},
      {"http://a/\xC3", "http://a/%EF%BF%BD"},
      {"http://a/\xC3\xA4\xA4", "http://a/%C3%A4%EF%BF%BD"},
      {"http://a/\xE2\x82", "http://a/%EF%BF%BD"},           // a truncated sequence is one U+FFFD
      {"http://a/\xC0\xAF", "http://a/%EF%BF%BD%EF%BF%BD"},  // overlong forms are refused byte by byte
      {"http://a/\xED\xA0\x80", "http://a/%EF%BF%BD%EF%BF%BD%EF%BF%BD"},  // a surrogate
      {"http://a/?\xFF#\xFF", "http://a/?%EF%BF%BD#%EF%BF%BD"},
      {"foo:\xFF", "foo:%EF%BF%BD"},
      {"http://u\xFF@a/", "http://u%EF%BF%BD@a/"},
      {"http://\xFF/", std::nullopt},
      {"http://a%FF/", std::nullopt},
      {"http://a%C3/", std::nullopt},
      {std::string("http://a/\0b", 11), "http://a/%00b"},
      {std::string("http://a\0b/", 11), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const auto url = parse_url(c.input);
    ASSERT_EQ(url.has_value(), c.href.has_value());
    if (url) {
      EXPECT_EQ(url->href(), *c.href);
    }
  }
}

// Inputs that would take quadratic time, deep recursion or unbounded numbers in a careless
// parser; each must answer correctly well inside the test's time limit.
TEST(UrlBytes, LargeInputsStayCheap) {
  const std::string long_path = "http://a/" + std::string(1'000'000, 'x');
  const auto path = parse_url(long_path);
  ASSERT_TRUE(path.has_value());
  // The million letters plus the leading slash.
  EXPECT_EQ(path->pathname().size(), 1'000'001u);

  std::string ats = "http://";
  for (int i = 0; i < 100'000; ++i) ats += "u@";
  ats += "host/";
  const auto userinfo = parse_url(ats);
  ASSERT_TRUE(userinfo.has_value());
  EXPECT_EQ(userinfo->host, "host");
  // The last "@" ends the user info, and the 99,999 before it belong to the name, each written as
  // %40. That makes 100,000 + 3 * 99,999 = 399,997 characters. Rewriting the name from the start
  // at each "@" would take quadratic time.
  EXPECT_EQ(userinfo->username.size(), 100'000u + 99'999u * 3);

  std::string dots = "http://a/";
  // Each "../" finds nothing left to remove, so the path stays at the root and "/x" is what
  // remains.
  for (int i = 0; i < 200'000; ++i) dots += "../";
  dots += "x";
  ASSERT_TRUE(parse_url(dots).has_value());
  EXPECT_EQ(parse_url(dots)->pathname(), "/x");

  // The number must be refused without overflowing on the way: a value that wrapped around could
  // land in the valid range by chance.
  EXPECT_FALSE(parse_url("http://a:" + std::string(100'000, '9') + "/").has_value());
  // Leading zeros add nothing to the value, so the port is judged by its value and not by its
  // number of digits.
  const auto zeros = parse_url("http://a:" + std::string(100'000, '0') + "8080/");
  ASSERT_TRUE(zeros.has_value());
  EXPECT_EQ(zeros->port, 8080);

  EXPECT_FALSE(parse_url("http://" + std::string(100'000, '9') + "/").has_value());
  std::string many_labels;
  // The trailing dot leaves an empty last label, which is ignored once, so the label before it,
  // "1", makes the host an IPv4 address. With far more than four parts it then fails.
  for (int i = 0; i < 50'000; ++i) many_labels += "1.";
  EXPECT_FALSE(parse_url("http://" + many_labels + "/").has_value());

  std::string idn = "http://";
  // The two bytes are one "ü", which becomes "xn--tda" in each of the 20,000 labels. The parse
  // succeeds, so the total length of a host is not limited here.
  for (int i = 0; i < 20'000; ++i) idn += "\xC3\xBC.";
  const auto labels = parse_url(idn + "example/");
  ASSERT_TRUE(labels.has_value());
  EXPECT_TRUE(labels->host.starts_with("xn--tda.xn--tda."));

  // Three more long inputs that must fail: a host that is not UTF-8, an address made of colons,
  // and a text with no colon, which therefore has no scheme and no base to lean on.
  EXPECT_FALSE(parse_url("http://" + std::string(100'000, '\xFF') + "/").has_value());
  EXPECT_FALSE(parse_url("http://[" + std::string(100'000, ':') + "]/").has_value());
  EXPECT_FALSE(parse_url(std::string(100'000, 'a')).has_value());
}

TEST(FormUrlencoded, Serializes) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  // A space becomes "+", so a real plus sign has to become %2B. Apart from letters and digits,
  // "*-._" stay as they are, while "~" and "!" are encoded, unlike in many other URL encoders. One
  // pair with empty name and value still writes "=", which keeps it apart from an empty list.
  // Repeated names and their order are kept.
  const struct {
    Pairs pairs;
    const char* text;
  } cases[] = {
      {{{"a", "b"}}, "a=b"},
      {{{"a b", "c+d"}}, "a+b=c%2Bd"},
      {{{"", ""}}, "="},
      {{}, ""},
      {{{"*-._", "!~()'"}}, "*-._=%21%7E%28%29%27"},
      {{{"\xC3\xA4\xE2\x82\xAC\xF0\x9D\x84\x9E", "%&=#?/"}},
       "%C3%A4%E2%82%AC%F0%9D%84%9E=%25%26%3D%23%3F%2F"},
      {{{"a", "1"}, {"a", "2"}, {"b", ""}}, "a=1&a=2&b="},
      {{{"\n\r\t", std::string("\0", 1)}}, "%0A%0D%09=%00"},
      {{{"\xFF", "x"}}, "%EF%BF%BD=x"},
      {{{"$,;:@", "[]\\^|{}`\"<>"}}, "%24%2C%3B%3A%40=%5B%5D%5C%5E%7C%7B%7D%60%22%3C%3E"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(form_urlencode(c.pairs), c.text);
  }
}

TEST(FormUrlencoded, Parses) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  // The text is split before it is decoded, so %3D and %26 end up inside a name or value without
  // cutting it. Empty pieces between "&" are dropped, and the first "=" separates name from value:
  // "a==b" gives "a" and "=b". A "+" turns into a space before percent-decoding, which is how %2B
  // survives as a plus sign. Incomplete escapes such as "%4" stay as written, and decoded bytes
  // that are not UTF-8 become U+FFFD.
  const struct {
    const char* text;
    Pairs pairs;
  } cases[] = {
      {"a=b&c=d", {{"a", "b"}, {"c", "d"}}},
      {"a+b=c+d", {{"a b", "c d"}}},
      {"&&a&&", {{"a", ""}}},
      {"", {}},
      {"=x", {{"", "x"}}},
      {"a==b", {{"a", "=b"}}},
      {"a=b=c", {{"a", "b=c"}}},
      {"%zz=%4", {{"%zz", "%4"}}},
      {"%C3%A4=%E2%82%AC", {{"\xC3\xA4", "\xE2\x82\xAC"}}},
      {"%ff=%c3", {{"\xEF\xBF\xBD", "\xEF\xBF\xBD"}}},
      {"a%3Db=c%26d", {{"a=b", "c&d"}}},
      {"%2B=+", {{"+", " "}}},
      {"?a=b", {{"?a", "b"}}},  // the leading "?" belongs to the name; stripping it is the caller's job
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(form_urldecode(c.text), c.pairs);
  }
}

}  // namespace
