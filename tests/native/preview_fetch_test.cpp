// The page fetch against loopback page servers: links, redirects, the guard on every hop,
// pinning, limits of time and size, gzip, media types and lossy text.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "preview/fetch.hpp"
#include "support/page_server.hpp"

namespace lumra::preview {
namespace {

using testing::PageAnswer;
using testing::PageServer;
using namespace std::chrono_literals;

const IpAddress kLoopback = IpAddress::v4(127, 0, 0, 1);
const IpAddress kPrivate = IpAddress::v4(127, 0, 0, 2);

PageAnswer html(std::string body) {
  return PageAnswer{200, {{"Content-Type", "text/html; charset=utf-8"}}, std::move(body)};
}

PageAnswer redirect(int status, std::string location) {
  return PageAnswer{status, {{"Location", std::move(location)}}, "<title>moved</title>"};
}

// The made-up names "pages.test" (the public page server) and "private.test" (the private
// stand-in) resolve without DNS, and 127.0.0.1 counts as public; every other address is
// judged by the real rules, so 127.0.0.2 stays private.
struct Fixture {
  PageServer pages{"127.0.0.1"};
  PageServer private_pages{"127.0.0.2"};
  std::vector<std::string> asked;
  std::vector<IpAddress> pages_answer{kLoopback};

  FetchOptions options() {
    FetchOptions o;
    o.resolve = [this](const std::string& host, std::uint16_t) -> base::Result<std::vector<IpAddress>> {
      asked.push_back(host);
      if (host == "pages.test") return pages_answer;
      if (host == "private.test") return std::vector{kPrivate};
      return base::error("unknown test host");
    };
    o.judge = [](const IpAddress& a) { return a == kLoopback || is_public_ip(a); };
    return o;
  }

  std::string page_url(std::string_view path) const {
    return "http://pages.test:" + std::to_string(pages.port()) + std::string(path);
  }
  std::string private_url(std::string_view path) const {
    return "http://private.test:" + std::to_string(private_pages.port()) + std::string(path);
  }

  std::optional<LinkPreview> fetch(std::string_view link) { return fetch_link_preview(link, options()); }

  ~Fixture() { EXPECT_EQ(private_pages.connections(), 0) << "the private stand-in was contacted"; }
};

TEST(PreviewFetch, ReadsAPageWithTheRequestItsServerExpects) {
  Fixture f;
  f.pages.route("/a?q=1",
                html("<head><meta property=og:title content=\"A page\"><meta name=description content=D>"
                     "<meta property=og:site_name content=Pages></head>"));
  const auto preview = f.fetch(f.page_url("/a?q=1#part"));
  ASSERT_TRUE(preview.has_value());
  EXPECT_EQ(preview->url, f.page_url("/a?q=1#part"));
  EXPECT_EQ(preview->title, "A page");
  EXPECT_EQ(preview->description, "D");
  EXPECT_EQ(preview->site, "Pages");

  const auto requests = f.pages.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.target, "/a?q=1");  // the fragment is never sent
  EXPECT_EQ(r.version, "HTTP/1.1");
  EXPECT_EQ(r.header("user-agent"), "Mozilla/5.0 (compatible; LumraChat link preview)");
  EXPECT_EQ(r.header("accept"), "text/html");
  EXPECT_EQ(r.header("accept-encoding"), "gzip");
  EXPECT_EQ(r.header("host"), "pages.test:" + std::to_string(f.pages.port()));
  EXPECT_EQ(r.header("authorization"), std::nullopt);
  EXPECT_EQ(f.asked, (std::vector<std::string>{"pages.test", "pages.test"}));  // the link, then the final URL
}

TEST(PreviewFetch, SiteFallsBackToTheHostOfTheFinalUrl) {
  Fixture f;
  f.pages.route("/", html("<title>T</title>"));
  const auto preview = f.fetch(f.page_url("/"));
  ASSERT_TRUE(preview.has_value());
  EXPECT_EQ(preview->site, "pages.test");
}

TEST(PreviewFetch, RefusesLinksBeforeAnyRequest) {
  Fixture f;
  f.pages.route("/", html("<title>T</title>"));
  const std::string port = std::to_string(f.pages.port());
  const char* const cases[] = {
      "not a link",
      "/relative/path",
      "ftp://pages.test/",
      "file:///etc/hosts",
      "mailto:someone@pages.test",
      "ws://pages.test/",
  };
  for (const char* link : cases) EXPECT_FALSE(f.fetch(link).has_value()) << link;
  const std::string with_user[] = {
      "http://user@pages.test:" + port + "/",
      "http://user:secret@pages.test:" + port + "/",
  };
  for (const auto& link : with_user) EXPECT_FALSE(f.fetch(link).has_value()) << link;
  // The real guard, with nothing let through: loopback and private literals and names.
  const std::string not_public[] = {
      "http://127.0.0.1:" + port + "/",
      "http://2130706433:" + port + "/",  // 127.0.0.1 as one number
      "http://[::1]:" + port + "/",      "http://10.1.2.3:" + port + "/", "http://localhost:" + port + "/",
  };
  for (const auto& link : not_public) EXPECT_FALSE(fetch_link_preview(link).has_value()) << link;
  EXPECT_EQ(f.pages.connections(), 0);
}

TEST(PreviewFetch, AcceptsAnUpperCaseSchemeAndAPasswordWithoutUserName) {
  Fixture f;
  f.pages.route("/", html("<title>T</title>"));
  const std::string port = std::to_string(f.pages.port());
  EXPECT_TRUE(f.fetch("HTTP://Pages.TEST:" + port + "/").has_value());
  ASSERT_TRUE(f.fetch("http://:pw@pages.test:" + port + "/").has_value());
  const auto requests = f.pages.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].header("authorization"), "Basic OnB3");  // base64 of ":pw"
}

TEST(PreviewFetch, FollowsRedirectsByTheRules) {
  const struct {
    const char* name;
    std::vector<int> chain;  // statuses of the redirects before the page, in order
    bool preview;
  } cases[] = {
      {"no redirect", {}, true},
      {"one of each followed status", {301}, true},
      {"302", {302}, true},
      {"303", {303}, true},
      {"307", {307}, true},
      {"308", {308}, true},
      {"three redirects are followed", {301, 302, 307}, true},
      {"a redirect answer to the fourth request fails", {301, 302, 303, 308}, false},
  };
  for (const auto& c : cases) {
    Fixture f;
    for (std::size_t i = 0; i < c.chain.size(); ++i) {
      // Relative and absolute locations alternate; both resolve against the request's URL.
      const std::string next = "/hop" + std::to_string(i + 1);
      f.pages.route("/hop" + std::to_string(i), redirect(c.chain[i], i % 2 == 0 ? next : f.page_url(next)));
    }
    f.pages.route("/hop" + std::to_string(c.chain.size()), html("<title>Landed</title>"));
    const auto preview = f.fetch(f.page_url("/hop0"));
    EXPECT_EQ(preview.has_value(), c.preview) << c.name;
    if (preview) {
      EXPECT_EQ(preview->url, f.page_url("/hop" + std::to_string(c.chain.size()))) << c.name;
    }
    EXPECT_EQ(f.pages.request_count(), static_cast<int>(std::min<std::size_t>(c.chain.size() + 1, 4)))
        << c.name;
  }
}

TEST(PreviewFetch, TreatsOtherRedirectAnswersAsFinalOrFailed) {
  const struct {
    const char* name;
    PageAnswer answer;
    bool preview;
    int requests;
  } cases[] = {
      {"300 without location is final",
       {300, {{"Content-Type", "text/html"}}, "<title>Choices</title>"},
       true,
       1},
      {"300 with location is final",
       {300, {{"Content-Type", "text/html"}, {"Location", "/elsewhere"}}, "<title>Choices</title>"},
       true,
       1},
      {"399 is final", {399, {{"Content-Type", "text/html"}}, "<title>Odd</title>"}, true, 1},
      {"a followed status without location is final",
       {302, {{"Content-Type", "text/html"}}, "<title>Here</title>"},
       true,
       1},
      {"a location that does not parse fails", {301, {{"Location", "http://[oops/"}}, ""}, false, 1},
      {"a 300 whose location does not parse fails",
       {300, {{"Content-Type", "text/html"}, {"Location", "http://[oops/"}}, "<title>Choices</title>"},
       false,
       1},
      {"a redirect to another scheme fails", {302, {{"Location", "ftp://pages.test/"}}, ""}, false, 1},
      {"a redirect to a name that does not resolve fails",
       {302, {{"Location", "http://unknown.test/"}}, ""},
       false,
       1},
      {"404 gives nothing", {404, {{"Content-Type", "text/html"}}, "<title>Missing</title>"}, false, 1},
      {"500 gives nothing", {500, {{"Content-Type", "text/html"}}, "<title>Broken</title>"}, false, 1},
      {"203 is read", {203, {{"Content-Type", "text/html"}}, "<title>Copied</title>"}, true, 1},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.pages.route("/", c.answer);
    f.pages.route("/elsewhere", html("<title>Elsewhere</title>"));
    EXPECT_EQ(f.fetch(f.page_url("/")).has_value(), c.preview) << c.name;
    EXPECT_EQ(f.pages.request_count(), c.requests) << c.name;
  }
}

TEST(PreviewFetch, NeverRequestsAPrivateRedirectTarget) {
  Fixture f;
  // The private stand-in would send the fetch back to a public page; it must never be asked.
  f.private_pages.route("/", redirect(302, f.page_url("/page")));
  f.pages.route("/page", html("<title>Public</title>"));
  const std::string targets[] = {
      f.private_url("/"),
      "http://127.0.0.2:" + std::to_string(f.private_pages.port()) + "/",
      "http://[::ffff:127.0.0.2]:" + std::to_string(f.private_pages.port()) + "/",
      "http://10.0.0.1/",
  };
  for (const auto& target : targets) {
    f.pages.route("/start", redirect(307, target));
    EXPECT_FALSE(f.fetch(f.page_url("/start")).has_value()) << target;
  }
  EXPECT_EQ(f.pages.request_count(), 4);
  // ~Fixture checks that the private stand-in saw no connection.
}

TEST(PreviewFetch, ConnectsOnlyToTheAddressesItJudged) {
  Fixture f;
  f.pages.route("/", html("<title>Pinned</title>"));
  // The name is unknown to DNS: only the judged answer can have taken the request there.
  ASSERT_TRUE(f.fetch(f.page_url("/")).has_value());
  EXPECT_EQ(f.pages.connections(), 1);

  // A name that answers public and then private (rebinding): the request goes to the address
  // judged first, and the second look-up, of the final URL, refuses the page.
  int calls = 0;
  FetchOptions o = f.options();
  o.resolve = [&](const std::string&, std::uint16_t) -> base::Result<std::vector<IpAddress>> {
    return ++calls == 1 ? std::vector{kLoopback} : std::vector{kPrivate};
  };
  EXPECT_FALSE(fetch_link_preview(f.page_url("/"), o).has_value());
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(f.pages.connections(), 2);

  // A mixed answer is refused before any connection.
  f.pages_answer = {kLoopback, kPrivate};
  EXPECT_FALSE(f.fetch(f.page_url("/")).has_value());
  EXPECT_EQ(f.pages.connections(), 2);
}

TEST(PreviewFetch, IgnoresProxiesFromTheEnvironment) {
  Fixture f;
  PageServer proxy{"127.0.0.3"};
  f.pages.route("/", html("<title>Direct</title>"));
  const std::string proxy_url = proxy.origin();
  ::setenv("http_proxy", proxy_url.c_str(), 1);
  ::setenv("HTTP_PROXY", proxy_url.c_str(), 1);
  ::setenv("ALL_PROXY", proxy_url.c_str(), 1);
  const auto preview = f.fetch(f.page_url("/"));
  ::unsetenv("http_proxy");
  ::unsetenv("HTTP_PROXY");
  ::unsetenv("ALL_PROXY");
  EXPECT_TRUE(preview.has_value());
  EXPECT_EQ(proxy.connections(), 0);
}

TEST(PreviewFetch, JudgesTheMediaType) {
  const struct {
    std::vector<std::pair<std::string, std::string>> headers;
    bool preview;
  } cases[] = {
      {{{"Content-Type", "text/html"}}, true},
      {{{"Content-Type", "text/html; charset=iso-8859-1"}}, true},
      {{{"content-type", "application/xhtml+xml"}}, true},
      {{{"CONTENT-TYPE", "text/x-html-fragment"}}, true},
      {{{"Content-Type", "TEXT/HTML"}}, false},
      {{{"Content-Type", "text/plain; note=html"}}, false},
      {{{"Content-Type", "application/json"}}, false},
      {{{"Content-Type", "text/plain"}, {"Content-Type", "text/html"}}, false},  // the first one counts
      {{{"Content-Type", "text/html"}, {"Content-Type", "text/plain"}}, true},
      {{}, false},  // no content-type: text/plain
  };
  for (const auto& c : cases) {
    Fixture f;
    f.pages.route("/", PageAnswer{200, c.headers, "<title>Typed</title>"});
    const std::string shown = c.headers.empty() ? "(none)" : c.headers.front().second;
    EXPECT_EQ(f.fetch(f.page_url("/")).has_value(), c.preview) << shown;
  }
}

std::string page_with_title_at(std::size_t offset, std::size_t total) {
  std::string page = "<html><head><!--";
  page.append(offset - page.size(), 'x');
  page += "--><title>Deep</title></head>";
  page.append(total - page.size(), 'y');
  return page;
}

TEST(PreviewFetch, ReadsOnlyTheFirstBytesOfALongBody) {
  const struct {
    const char* name;
    std::size_t title_at;
    bool gzipped;
    bool preview;
  } cases[] = {
      {"title within the limit of a 1 MiB page", 200'000, false, true},
      {"title just inside the limit", PREVIEW_BODY_LIMIT - 40, false, true},
      {"title after the limit", 300'000, false, false},
      {"gzip: decoded title within the limit", 200'000, true, true},
      {"gzip: the limit counts decoded bytes", 300'000, true, false},
  };
  for (const auto& c : cases) {
    Fixture f;
    const std::string page = page_with_title_at(c.title_at, 1 << 20);
    PageAnswer answer = html(c.gzipped ? testing::gzip(page) : page);
    if (c.gzipped) {
      answer.headers.emplace_back("Content-Encoding", "gzip");
      ASSERT_LT(answer.body.size(), PREVIEW_BODY_LIMIT) << "the compressed page must fit the limit";
    }
    f.pages.route("/", answer);
    const auto preview = f.fetch(f.page_url("/"));
    EXPECT_EQ(preview.has_value(), c.preview) << c.name;
    if (preview) {
      EXPECT_EQ(preview->title, "Deep") << c.name;
    }
  }
}

TEST(PreviewFetch, DecodesGzipAndBytesThatAreNotUtf8) {
  Fixture f;
  f.pages.route("/gz", PageAnswer{200,
                                  {{"Content-Type", "text/html"}, {"Content-Encoding", "gzip"}},
                                  testing::gzip("<title>Packed \xc3\xa9</title>")});
  f.pages.route("/latin1", html("<title>Caf\xe9 \xff</title>"));
  const auto packed = f.fetch(f.page_url("/gz"));
  ASSERT_TRUE(packed.has_value());
  EXPECT_EQ(packed->title, "Packed \xc3\xa9");
  const auto latin1 = f.fetch(f.page_url("/latin1"));
  ASSERT_TRUE(latin1.has_value());
  EXPECT_EQ(latin1->title, "Caf\xef\xbf\xbd \xef\xbf\xbd");
}

TEST(PreviewFetch, EndsAStalledBodyAtTheDeadline) {
  Fixture f;
  PageAnswer stalled = html("<title>Never sent</title>");
  stalled.stall_body = true;
  f.pages.route("/", stalled);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(f.fetch(f.page_url("/")).has_value());
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, PREVIEW_DEADLINE - 100ms);
  EXPECT_LT(took, PREVIEW_DEADLINE + 2s);
}

TEST(PreviewFetch, CountsTheDeadlineAcrossEveryHop) {
  // Each answer alone comes well within the deadline; together they take longer.
  Fixture f;
  for (int i = 0; i < 3; ++i) {
    PageAnswer hop = redirect(302, "/hop" + std::to_string(i + 1));
    hop.delay = 500ms;
    f.pages.route("/hop" + std::to_string(i), hop);
  }
  PageAnswer last = html("<title>Slow chain</title>");
  last.delay = 500ms;
  f.pages.route("/hop3", last);
  FetchOptions o = f.options();
  o.deadline = 1500ms;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(fetch_link_preview(f.page_url("/hop0"), o).has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);
  o.deadline = 4000ms;
  EXPECT_TRUE(fetch_link_preview(f.page_url("/hop0"), o).has_value());
}

TEST(PreviewFetch, ChecksTheCertificateOfAnHttpsPage) {
  const auto trusted = testing::make_test_certificates({"pages.test"});
  const auto other_name = testing::make_test_certificates({"other.test"});
  const struct {
    const char* name;
    testing::TestCertificates served;
    bool preview;
  } cases[] = {
      {"a certificate for the name from the trusted authority", trusted, true},
      {"a certificate from another authority", testing::make_test_certificates({"pages.test"}), false},
      {"a certificate for another name", {trusted.ca_pem, other_name.cert_pem, other_name.key_pem}, false},
  };
  for (const auto& c : cases) {
    PageServer tls_pages{"127.0.0.1", c.served};
    tls_pages.route("/", html("<title>Secure</title>"));
    Fixture f;
    FetchOptions o = f.options();
    o.trusted_ca_pem = trusted.ca_pem;
    const std::string link = "https://pages.test:" + std::to_string(tls_pages.port()) + "/";
    const auto preview = fetch_link_preview(link, o);
    EXPECT_EQ(preview.has_value(), c.preview) << c.name;
    EXPECT_EQ(tls_pages.connections(), 1) << c.name;
    if (preview) {
      EXPECT_EQ(preview->url, link);
      ASSERT_EQ(tls_pages.requests().size(), 1u);
      EXPECT_EQ(tls_pages.requests()[0].server_name, "pages.test");  // pinned, yet verified by name
    }
  }
}

TEST(PreviewFetch, RefusesAnAnswerWithAnEndlessHead) {
  // libcurl bounds the size of an answer's head; the fetch must fail quietly there.
  Fixture f;
  PageAnswer huge = html("<title>Buried</title>");
  for (int i = 0; i < 400; ++i)
    huge.headers.emplace_back("X-Filler-" + std::to_string(i), std::string(1000, 'f'));
  f.pages.route("/huge", huge);
  PageAnswer large = html("<title>Roomy</title>");
  for (int i = 0; i < 100; ++i)
    large.headers.emplace_back("X-Filler-" + std::to_string(i), std::string(1000, 'f'));
  f.pages.route("/large", large);
  EXPECT_FALSE(f.fetch(f.page_url("/huge")).has_value());
  EXPECT_TRUE(f.fetch(f.page_url("/large")).has_value());
}

TEST(PreviewFetch, GivesNothingForAPageWithoutTitle) {
  Fixture f;
  f.pages.route("/", html("<head><meta name=description content=D></head><body>text</body>"));
  EXPECT_FALSE(f.fetch(f.page_url("/")).has_value());
  EXPECT_EQ(f.pages.request_count(), 1);
}

}  // namespace
}  // namespace lumra::preview
