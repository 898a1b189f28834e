// The update endpoint (base, path, build number, parse failures), the request URL's
// placeholders and the version rule.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "base/semver.hpp"
#include "support/updates.hpp"
#include "updates/endpoint.hpp"
#include "updates/signature.hpp"
#include "updates/state.hpp"
#include "updates/updater.hpp"

namespace lumra::updates {
namespace {

// The placeholders keep their plain braces here, which is how they appear in text and error
// messages. A parsed URL holds them as %7B%7B...%7D%7D in its path, so tests that look at a parsed
// URL spell out that form separately.
constexpr const char* kTail = "/api/updates/lumra-chat/{{target}}/{{arch}}/{{current_version}}";

// A text that does not parse is recorded as a failure, and a default Semver stands in for it. The
// test then runs on and reports its other rows instead of dereferencing an empty optional.
base::Semver version(const std::string& text) {
  auto v = base::parse_semver(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v.value_or(base::Semver{});
}

TEST(UpdateEndpoint, TextFromBaseAndBuildNumber) {
  struct Case {
    std::string base, build, text;
  };
  const std::string d = "https://updates.lumra.example";
  // The base loses its slashes only at the very end: "/ " ends in a space, so its slash stays, and
  // "///" shrinks to nothing and leaves the bare path. The build text is trimmed, read as an
  // unsigned 64-bit number and printed again, so "\t007\n" becomes build=7. 18446744073709551615
  // still fits; one more, a minus sign, an inner space or a trailing letter drops the whole query
  // instead of failing.
  const Case cases[] = {
      {d, "23", d + kTail + "?build=23"},
      {d + "/", "23", d + kTail + "?build=23"},
      {d + "//", "23", d + kTail + "?build=23"},
      {d + "///", "23", d + kTail + "?build=23"},
      {d + "/ ", "23", d + "/ " + kTail + "?build=23"},
      {d + "\\", "23", d + "\\" + kTail + "?build=23"},
      {"///", "23", std::string(kTail) + "?build=23"},
      {d, " 23 ", d + kTail + "?build=23"},
      {d, "+23", d + kTail + "?build=23"},
      {d, "023", d + kTail + "?build=23"},
      {d, "\t007\n", d + kTail + "?build=7"},
      {d, "18446744073709551615", d + kTail + "?build=18446744073709551615"},
      {d, "", d + kTail},
      {d, "+", d + kTail},
      {d, "-23", d + kTail},
      {d, "2 3", d + kTail},
      {d, "23x", d + kTail},
      {d, "18446744073709551616", d + kTail},
  };
  for (const Case& c : cases) EXPECT_EQ(endpoint_text(c.base, c.build), c.text) << c.base << " / " << c.build;
}

TEST(UpdateEndpoint, BuildSettingsAndDefault) {
  // Both values come from the build's own settings, so a new base address or build number has to
  // be carried into this test, and into the build=23 expected further down.
  EXPECT_EQ(default_updates_base(), "https://updates.lumra.example");
  EXPECT_EQ(build_number_text(), "23");
  ::unsetenv("LUMRA_UPDATES_URL");
  // The variable is cleared first because a value from the calling shell would take the place of
  // the built-in base.
  auto url = update_endpoint();
  ASSERT_TRUE(url.ok()) << url.error();
  EXPECT_EQ(url->scheme, "https");
  EXPECT_EQ(url->host, "updates.lumra.example");
  EXPECT_EQ(url->pathname(),
            "/api/updates/lumra-chat/%7B%7Btarget%7D%7D/%7B%7Barch%7D%7D/%7B%7Bcurrent_version%7D%7D");
  EXPECT_EQ(url->query, "build=23");
}

TEST(UpdateEndpoint, FromTheEnvironment) {
  struct Case {
    std::string value;
    std::string href_or_error;
  };
  // An error message quotes the text as it was before parsing, with plain braces, while a
  // successful href carries the encoded path; hence two forms of the same tail.
  const std::string tail_q = std::string(kTail) + "?build=23";
  const std::string enc =
      "/api/updates/lumra-chat/%7B%7Btarget%7D%7D/%7B%7Barch%7D%7D/%7B%7Bcurrent_version%7D%7D?build=23";
  // An empty value counts as set: the text is then just the path, which cannot be parsed without a
  // base. Blanks are not trimmed from the value either, so the three spaces show up in the
  // message, and "9/ " keeps its slash and gains a %20.
  const Case cases[] = {
      {"https://127.0.0.1:9/", "https://127.0.0.1:9" + enc},
      {"https://127.0.0.1:9/mirror//", "https://127.0.0.1:9/mirror" + enc},
      {"https://127.0.0.1:9/ ", "https://127.0.0.1:9/%20" + enc},
      {"", "bad update URL " + tail_q + ": relative URL without a base"},
      {"   ", "bad update URL    " + tail_q + ": relative URL without a base"},
      {"https://127.0.0.1:65536",
       "bad update URL https://127.0.0.1:65536" + tail_q + ": invalid port number"},
      {"https://127.0.0.1:8x", "bad update URL https://127.0.0.1:8x" + tail_q + ": invalid port number"},
      {"https://:443", "bad update URL https://:443" + tail_q + ": empty host"},
      {"https://exa mple.com", "bad update URL https://exa mple.com" + tail_q + ": invalid domain character"},
      {"https://1.2.3.999", "bad update URL https://1.2.3.999" + tail_q + ": invalid IPv4 address"},
      {"https://[::1", "bad update URL https://[::1" + tail_q + ": invalid IPv6 address"},
      {"https://xn--a.example",
       "bad update URL https://xn--a.example" + tail_q + ": invalid international domain name"},
      // The scheme is not judged here.
      {"http://127.0.0.1:9", "http://127.0.0.1:9" + enc},
  };
  for (const Case& c : cases) {
    // The last argument makes setenv overwrite, so each row replaces the one before. The assertion
    // stops the test if that fails, since the row would otherwise be judged against the previous
    // value.
    ASSERT_EQ(::setenv("LUMRA_UPDATES_URL", c.value.c_str(), 1), 0);
    auto url = update_endpoint();
    // One column serves both outcomes: the href when the URL parses, the error text when it does
    // not.
    EXPECT_EQ(url.ok() ? url->href() : url.error(), c.href_or_error) << "[" << c.value << "]";
  }
  // Text that is not UTF-8 counts as unset.
  ASSERT_EQ(::setenv("LUMRA_UPDATES_URL", "https://\xff.example", 1), 0);
  auto url = update_endpoint();
  ASSERT_TRUE(url.ok());
  EXPECT_EQ(url->host, "updates.lumra.example");
  ::unsetenv("LUMRA_UPDATES_URL");
}

TEST(UpdateEndpoint, RequestUrlFillsThePlaceholders) {
  // Base and build number are handed in here, so the result does not hang on the LUMRA_UPDATES_URL
  // variable that the tests above change.
  auto endpoint = update_endpoint_for(std::string_view("https://updates.lumra.example"), "23");
  ASSERT_TRUE(endpoint.ok());
  EXPECT_EQ(request_url(*endpoint, version("0.17.0-build.23")),
            "https://updates.lumra.example/api/updates/lumra-chat/linux/x86_64/0.17.0-build.23?build=23");
  // The plus sign before build metadata becomes %2B when the version goes into the path, while the
  // dots and the hyphen of the row above pass unchanged.
  EXPECT_EQ(request_url(*endpoint, version("1.0.0+abc")),
            "https://updates.lumra.example/api/updates/lumra-chat/linux/x86_64/1.0.0%2Babc?build=23");
  // Placeholders in the query stay unencoded and are found in their plain form too.
  auto with_kind =
      base::parse_url("https://u.example/{{bundle_type}}/x?k={{bundle_type}}&t={{target}}&a={{arch}}");
  ASSERT_TRUE(with_kind.has_value());
  // Parsing encodes braces in the path but leaves them in the query, so {{bundle_type}} occurs in
  // this one URL in both forms, and both have to turn into "deb".
  EXPECT_EQ(request_url(*with_kind, version("0.17.0")), "https://u.example/deb/x?k=deb&t=linux&a=x86_64");
}

TEST(VersionRule, OffersOnlyNewerVersions) {
  struct Case {
    const char* release;
    bool update;
  };
  // Each release is ranked against 0.17.0-build.23, itself a pre-release. For 0.17.0-c the numbers
  // tie, and the first identifier decides: "c" sorts after "build". An equal rank is not an
  // update, which is why the +x64 row is false. The last row needs version parts held in 64
  // unsigned bits.
  const Case cases[] = {
      {"0.17.0-build.23", false},
      {"0.17.0-build.24", true},
      {"0.17.0-build.100", true},   // numeric identifiers compare as numbers
      {"0.17.0-build.9", false},    // an older build
      {"0.17.0-build", false},      // fewer identifiers rank lower
      {"0.17.0-build.23.1", true},  // more identifiers rank higher
      {"0.17.0", true},             // the release after its pre-releases
      {"0.16.2", false},            // a downgrade
      {"0.16.99", false},
      {"0.0.1", false},
      {"1.0.0", true},
      {"0.17.0-build.23+x64", false},  // build metadata does not rank
      {"0.17.0-BUILD.23", false},      // upper case sorts before lower in ASCII
      {"0.17.0-c", true},
      {"0.17.1-build.23", true},
      {"1.17.0-build.23", true},
      {"18446744073709551615.0.0", true},
  };
  const base::Semver current = version("0.17.0-build.23");
  for (const Case& c : cases)
    EXPECT_EQ(update_version_is_newer(current, version(c.release)), c.update) << c.release;
}

TEST(UpdaterSettings, TheConfiguredKeyUnlessATestReplacesIt) {
  // The program's own key reads as a key; a signature by another key is told apart from it
  // before any signature arithmetic.
  // The store is the HTTP client's own unless SSL_CERT_FILE names another (the check suite tests that).
  const char* store = std::getenv("SSL_CERT_FILE");
  // The value is copied before the variable is removed, because the pointer from getenv may no
  // longer be valid after unsetenv.
  const std::string kept = store != nullptr ? store : "";
  ::unsetenv("SSL_CERT_FILE");
  // The settings are taken while the variable is absent, which is what makes the empty ca_file
  // below hold on a machine that sets it. The old value is put back at once for the tests that
  // follow.
  const UpdaterSettings configured = Updates().settings();
  if (store != nullptr) ::setenv("SSL_CERT_FILE", kept.c_str(), 1);
  EXPECT_EQ(configured.pubkey.size(), 152u);
  EXPECT_TRUE(configured.require_signed_version);
  EXPECT_TRUE(configured.ca_file.empty());
  // The signature is sound in itself and names the announced version, so the key is the one thing
  // that can make the check below fail.
  testing::TestSigner signer;
  const std::string data = "package";
  const std::string signature = signer.signature(data, "version:0.18.0");
  auto verified = verify_update_signature(std::vector<std::uint8_t>(data.begin(), data.end()), signature,
                                          configured.pubkey, "0.18.0", true);
  ASSERT_FALSE(verified.ok());
  EXPECT_EQ(verified.error(), kKeyMismatch);

  UpdaterTestOverrides overrides;
  // Data, signature and version stay the same and only the key changes. Success here shows that
  // the refusal above came from the key alone.
  overrides.pubkey = signer.pubkey_base64();
  const UpdaterSettings replaced = Updates(std::move(overrides)).settings();
  EXPECT_TRUE(verify_update_signature(std::vector<std::uint8_t>(data.begin(), data.end()), signature,
                                      replaced.pubkey, "0.18.0", true)
                  .ok());
}

}  // namespace
}  // namespace lumra::updates
