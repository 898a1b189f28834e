// Semantic versions: strict parsing and precedence.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/semver.hpp"

namespace {

using lumra::base::compare_precedence;
using lumra::base::parse_semver;

// Runs parse_semver and compare_precedence over tables of texts. Accepted texts are compared part
// by part and then printed again, refused ones must give an empty optional, and the two ordering
// tests parse both sides before they compare them. The cases of a test share one loop body, so
// SCOPED_TRACE names the text that failed.
TEST(Semver, ParsesEveryPart) {
  struct Case {
    std::string text;
    std::uint64_t major, minor, patch;
    std::vector<std::string> pre, build;
  };
  // 18446744073709551615 is 2^64 - 1, the most a std::uint64_t holds; the refusal test below has
  // the same number plus one.
  const std::vector<Case> cases = {
      {"0.17.0-build.23", 0, 17, 0, {"build", "23"}, {}},
      {"1.2.3", 1, 2, 3, {}, {}},
      {"0.0.0", 0, 0, 0, {}, {}},
      {"1.0.0-alpha+001", 1, 0, 0, {"alpha"}, {"001"}},
      {"1.0.0+20130313144700", 1, 0, 0, {}, {"20130313144700"}},
      {"1.0.0-beta+exp.sha.5114f85", 1, 0, 0, {"beta"}, {"exp", "sha", "5114f85"}},
      {"1.0.0-x-y-z.--", 1, 0, 0, {"x-y-z", "--"}, {}},
      {"1.0.0-0A.is.legal", 1, 0, 0, {"0A", "is", "legal"}, {}},
      {"18446744073709551615.0.0", 18446744073709551615u, 0, 0, {}, {}},
      {"1.0.0-rc.1+build-1.x", 1, 0, 0, {"rc", "1"}, {"build-1", "x"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto v = parse_semver(c.text);
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(v->major, c.major);
    EXPECT_EQ(v->minor, c.minor);
    EXPECT_EQ(v->patch, c.patch);
    EXPECT_EQ(v->pre_release, c.pre);
    EXPECT_EQ(v->build, c.build);
    // The round trip checks what the parts alone do not: dots, hyphens, case and leading zeros
    // such as "+001" must come back unchanged.
    EXPECT_EQ(v->text(), c.text);
  }
}

TEST(Semver, RefusesWhatTheGrammarDoesNotAllow) {
  // The last text is built with its length, 6, so that the NUL stays in it; from a bare literal
  // the string would end after five characters and be the valid 1.2.3.
  const std::vector<std::string> bad = {
      "",          "1",         "1.2",          "1.2.3.4",       "v1.2.3",        " 1.2.3",
      "1.2.3 ",    "01.2.3",    "1.02.3",       "1.2.03",        "1.2.3-",        "1.2.3+",
      "1.2.3-a..b", "1.2.3-01", "1.2.3-a.01",   "1.2.3+a..b",    "1.2.3-a_b",     "1.2.3+ä",
      "-1.2.3",    "1.-2.3",    "1.2.3-+a",     "a.b.c",         "1..3",          "18446744073709551616.0.0",
      "1.2.3\n",   std::string("1.2.3\0", 6),
  };
  for (const auto& text : bad) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse_semver(text).has_value());
  }
}

TEST(Semver, PrecedenceFollowsTheOrderingRules) {
  // Each version ranks strictly below the next one.
  const std::vector<std::string> ascending = {
      "0.9.9",       "0.17.0-alpha", "0.17.0-build.9", "0.17.0-build.23", "0.17.0-build.100",
      "0.17.0-build.100.1", "0.17.0-build.x", "0.17.0",  "0.17.1",        "0.18.0",
      "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2",
      "1.0.0-beta.11", "1.0.0-rc.1",  "1.0.0",          "1.0.1",        "1.1.0",
      "2.0.0",       "10.0.0",
  };
  for (std::size_t i = 0; i < ascending.size(); ++i) {
    for (std::size_t j = 0; j < ascending.size(); ++j) {
      SCOPED_TRACE(ascending[i] + " vs " + ascending[j]);
      const auto a = parse_semver(ascending[i]);
      const auto b = parse_semver(ascending[j]);
      ASSERT_TRUE(a && b);
      // The positions give the expected answer. "0.17.0-build.9" at 2 and "0.17.0-build.23" at 3
      // must compare as 2 <=> 3, less; the swapped pair must give greater, and i == j equal.
      EXPECT_EQ(compare_precedence(*a, *b), i <=> j);
    }
  }
}

TEST(Semver, BuildMetadataDoesNotCountAndBigNumbersCompareAsNumbers) {
  struct Case {
    std::string a, b;
    std::strong_ordering expected;
  };
  // Twenty nines do not fit in 64 bits, so numeric identifiers of that length cannot be compared
  // by converting them to std::uint64_t.
  const std::vector<Case> cases = {
      {"1.0.0+a", "1.0.0+b", std::strong_ordering::equal},
      {"1.0.0-rc.1+x", "1.0.0-rc.1", std::strong_ordering::equal},
      {"1.0.0-99999999999999999999", "1.0.0-100000000000000000000", std::strong_ordering::less},
      {"1.0.0-9", "1.0.0-10", std::strong_ordering::less},
      {"1.0.0-a10", "1.0.0-a9", std::strong_ordering::less},  // alphanumeric: compared as text
      {"1.0.0-Z", "1.0.0-a", std::strong_ordering::less},     // ASCII order
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a + " vs " + c.b);
    const auto a = parse_semver(c.a);
    const auto b = parse_semver(c.b);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(compare_precedence(*a, *b), c.expected);
    // 0 <=> expected turns the ordering round: less becomes greater, and equal stays equal.
    EXPECT_EQ(compare_precedence(*b, *a), 0 <=> c.expected);
  }
}

}  // namespace
