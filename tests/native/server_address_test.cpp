// The base URL, normalisation, the environment label and the origin text.
#include "chat/server_address.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace lumra::chat {
namespace {

// Checks how a configured text becomes the server's base URL, and which texts are derived from
// that URL. base_url_for answers the production address for a value it cannot use, base_url feeds
// it from the environment, and normalize_base_url answers an empty optional instead of falling
// back. server_label and origin_text take a finished Url, one for display and one as a key.
TEST(ServerAddress, ProductionIsAnHttpsHostOfSeventeenCharacters) {
  EXPECT_EQ(PRODUCTION_BASE_URL.size(), 25u);
  const auto url = base_url_for(std::nullopt);
  EXPECT_EQ(url.href(), std::string(PRODUCTION_BASE_URL) + "/");
  EXPECT_EQ(url.scheme, "https");
  EXPECT_EQ(url.host.size(), 17u);
}

TEST(ServerAddress, TheVariableGivesTheBaseUrlOrIsIgnored) {
  const std::string production = std::string(PRODUCTION_BASE_URL) + "/";
  struct Case {
    const char* name;
    std::optional<std::string> value;
    std::string href;
  };
  // Only http and https are taken. "localhost:8080" falls back because a URL parser reads
  // "localhost" as the scheme and "8080" as the path.
  const Case cases[] = {
      {"unset", std::nullopt, production},
      {"empty", "", production},
      {"spaces and tabs", " \t  \t", production},
      {"Unicode white space only", "\xe3\x80\x80\xc2\xa0", production},
      {"not UTF-8", "http://localhost:8080/\xff", production},
      {"trimmed, lower-cased, path query and fragment dropped", "  HTTP://LOCALHOST:8080/chat/?x=1#top \t",
       "http://localhost:8080/"},
      {"trimmed of Unicode white space", "\xe2\x80\x83http://localhost:1/\xe2\x80\xa8",
       "http://localhost:1/"},
      {"default port dropped", "https://localhost:443/x", "https://localhost/"},
      {"user name and port kept", "https://user@localhost:8443/a/b", "https://user@localhost:8443/"},
      {"password kept", "http://u:p@127.0.0.1:9/", "http://u:p@127.0.0.1:9/"},
      {"IPv6 host", "http://[0:0::1]:3000", "http://[::1]:3000/"},
      {"IPv4 shorthand", "http://127.1/", "http://127.0.0.1/"},
      {"no path", "http://localhost", "http://localhost/"},
      {"scheme only looks like a host", "localhost:8080", production},
      {"ftp", "ftp://localhost/", production},
      {"ws", "ws://localhost/", production},
      {"file", "file:///tmp", production},
      {"no scheme", "/chat", production},
      {"bad host", "http://exa mple.com/", production},
      {"bad port", "http://localhost:99999/", production},
      {"empty host", "http:///", production},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The string_view points into c.value, which lives in the table and so outlasts the call.
    const auto url = base_url_for(c.value ? std::optional<std::string_view>(*c.value) : std::nullopt);
    EXPECT_EQ(url.href(), c.href);
    EXPECT_FALSE(url.query);
    EXPECT_FALSE(url.fragment);
  }
}

TEST(ServerAddress, BaseUrlReadsTheEnvironment) {
  ::setenv(kBaseUrlVariable, " http://LocalHost:5173/x?y#z ", 1);
  EXPECT_EQ(base_url().href(), "http://localhost:5173/");
  ::unsetenv(kBaseUrlVariable);
  // The same call must now answer production, so a value read earlier may not be kept for the rest
  // of the process.
  EXPECT_EQ(base_url().href(), std::string(PRODUCTION_BASE_URL) + "/");
}

TEST(ServerAddress, NormalizeRefusesButNeverFails) {
  EXPECT_EQ(normalize_base_url("https://chat.example.com/some/path?q#f")->href(),
            "https://chat.example.com/");
  EXPECT_EQ(normalize_base_url("http://example.com?only-query")->href(), "http://example.com/");
  for (const char* bad : {"", "  ", "mailto:a@b", "javascript:alert(1)", "data:text/plain,x",
                          "chat.example.com", "//chat.example.com", "https://", "http://[::1"}) {
    EXPECT_FALSE(normalize_base_url(bad)) << bad;
  }
}

TEST(ServerAddress, LabelsTheEnvironment) {
  const std::string production = std::string(PRODUCTION_BASE_URL);
  const std::string www = "https://www." + production.substr(8);
  struct Case {
    std::string url, label;
  };
  const Case cases[] = {
      {"http://localhost:8080/", "Local"},
      {"http://[::1]:3000/", "Local"},
      {"http://127.0.0.1:1/", "Local"},
      {"http://app.localhost/", "Local"},
      {"http://a.b.localhost:9/", "Local"},
      {"http://.localhost/", "Local"},  // exactly ten characters
      {"http://xlocalhost/", "xlocalhost"},
      {"http://localhost.example/", "localhost.example"},
      {"http://127.0.0.2/", "127.0.0.2"},
      {"http://10.0.0.5:8080/", "10.0.0.5"},
      {"http://[::2]/", "[::2]"},
      {"https://Chat.Example.com/", "chat.example.com"},
      {production, ""},
      {production + ":443/", ""},
      {www, ""},
      {"https://api." + production.substr(8), "api." + production.substr(8)},
      {"http://" + production.substr(8) + ":8080/", ""},  // the port does not count
  };
  for (const auto& c : cases) {
    const auto url = base::parse_url(c.url);
    ASSERT_TRUE(url) << c.url;
    EXPECT_EQ(server_label(*url), c.label) << c.url;
  }
  // With no server host to show the label is empty, the same answer that production gets.
  EXPECT_EQ(server_label(base::Url{}), "");
  EXPECT_EQ(server_label(*base::parse_url("file:///tmp")), "");
}

TEST(ServerAddress, OriginTextKeysEveryBaseUrlOfOneServerAlike) {
  struct Case {
    const char* value;
    const char* origin;
  };
  // User name, password, path, query and the scheme's default port stay out of the key, while 8080
  // stays in. The last literal is split after \xbc because a hex escape takes in every hex digit
  // that follows, and the c of "cher" is one.
  const Case cases[] = {
      {"https://localhost/", "https://localhost"},
      {"https://localhost:443/a", "https://localhost"},
      {"https://LOCALHOST/b/c?d", "https://localhost"},
      {"http://localhost:80", "http://localhost"},
      {"http://localhost:8080/x", "http://localhost:8080"},
      {"http://user:pw@localhost:8080/", "http://localhost:8080"},
      {"http://[0::1]:3000/", "http://[::1]:3000"},
      {"https://b\xc3\xbc"
       "cher.example/",
       "https://xn--bcher-kva.example"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(origin_text(base_url_for(std::string_view(c.value))), c.origin) << c.value;
  }
}

}  // namespace
}  // namespace lumra::chat
