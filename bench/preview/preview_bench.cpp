// preview_bench: prints the head reader's MB/s on 256 KiB pages and the guard's cost per hop
// (resolving and judging the host) beside the cost of a whole hop against loopback.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "base/url.hpp"
#include "preview/fetch.hpp"
#include "preview/guard.hpp"
#include "preview/head.hpp"
#include "support/page_server.hpp"

namespace {

using namespace lumra;
using Clock = std::chrono::steady_clock;

// Both test pages are built up to about this size, and the labels printed in main name it as 256
// KiB, so the two change together.
constexpr std::size_t kPageBytes = 256 * 1024;

// A page whose head holds the usual tags and ends early; the rest is body.
std::string typical_page() {
  std::string page =
      "<!doctype html><html lang=en><head><meta charset=utf-8>"
      "<meta name=viewport content=\"width=device-width, initial-scale=1\">"
      "<title>Release notes &amp; changes</title>"
      "<meta property=\"og:title\" content=\"Release notes &amp; changes\">"
      "<meta property=\"og:description\" content=\"What changed in this release, and why.\">"
      "<meta property=\"og:site_name\" content=\"Example Project\">"
      "<link rel=stylesheet href=/a.css><script src=/a.js></script></head><body>";
  while (page.size() < kPageBytes) page += "<p>Some text of the body, <a href=/x>a link</a> and more.</p>\n";
  // The loop overshoots by less than one paragraph; the cut, which may fall inside a tag, makes
  // the page exactly 262,144 bytes.
  page.resize(kPageBytes);
  return page;
}

// No "</head>": the whole page is head, full of meta tags that fill no slot, and a title
// only at the end. Every tag costs attribute look-ups.
std::string meta_heavy_page() {
  std::string page = "<html><head>";
  // Leaves room for the last tag and the title. The page isn't cut afterwards, so it can end
  // slightly under or over kPageBytes; the rate stays right because reader_mb_per_s counts
  // page.size().
  while (page.size() < kPageBytes - 64) {
    // The page grows with each tag, so its size gives every tag a different name.
    page +=
        "<meta name=\"generator-" + std::to_string(page.size()) + "\" content=\"Some &amp; value &#x41;\">";
  }
  page += "<title>Last</title>";
  return page;
}

// Sorts its own copy. The list must not be empty; with an even count the upper middle value is
// taken, so 400 samples give index 200.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double reader_mb_per_s(const std::string& page, const base::Url& url) {
  std::vector<double> rates;
  for (int round = 0; round < 7; ++round) {
    int runs = 0;
    const auto start = Clock::now();
    Clock::duration spent{};
    // `spent` starts at zero, so each round parses at least once and the division below never
    // meets a zero count of runs.
    while (spent < std::chrono::milliseconds(200)) {
      auto found = preview::parse_preview_head(page, url);
      if (!found) std::fprintf(stderr, "no preview?\n");
      ++runs;
      spent = Clock::now() - start;
    }
    const double seconds = std::chrono::duration<double>(spent).count();
    // Decimal megabytes: 100 runs over 262,144 bytes in 0.2 s give about 131.1 MB/s.
    rates.push_back(static_cast<double>(page.size()) * runs / seconds / 1e6);
  }
  return median(rates);
}

// Median microseconds of `fn` over `runs` calls.
double median_us(int runs, const std::function<void()>& fn) {
  // Each call is timed by itself, so one slow call moves a single sample and barely the median.
  // `runs` must be at least 1.
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    fn();
    times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  return median(times);
}

}  // namespace

int main() {
  const base::Url url = *base::parse_url("https://www.example.com/notes");
  std::printf("head reader, typical 256 KiB page:       %8.1f MB/s\n", reader_mb_per_s(typical_page(), url));
  std::printf("head reader, 256 KiB of meta tags:       %8.1f MB/s\n",
              reader_mb_per_s(meta_heavy_page(), url));

  const auto loopback = preview::IpAddress::v4(127, 0, 0, 1);
  preview::FetchOptions options;
  options.judge = [loopback](const preview::IpAddress& a) {
    return a == loopback || preview::is_public_ip(a);
  };
  const preview::Resolver hosts_file = preview::system_resolve;  // "localhost" comes from /etc/hosts

  testing::PageServer pages;
  const std::string port = std::to_string(pages.port());
  pages.route("/page", {200, {{"Content-Type", "text/html"}}, "<title>Loopback</title>"});
  // Builds the chain /hop0 to /hop1 to /hop2 to /hop3. Three redirects and the final page make
  // four requests for one fetch.
  for (int i = 0; i < 3; ++i) {
    pages.route("/hop" + std::to_string(i), {302, {{"Location", "/hop" + std::to_string(i + 1)}}, ""});
  }
  pages.route("/hop3", {200, {{"Content-Type", "text/html"}}, "<title>Loopback</title>"});

  const base::Url literal = *base::parse_url("http://127.0.0.1:" + port + "/page");
  const base::Url name = *base::parse_url("http://localhost:" + port + "/page");
  constexpr int kRuns = 400;
  const double guard_literal =
      median_us(kRuns, [&] { (void)preview::judge_host(literal, hosts_file, options.judge); });
  const double guard_name =
      median_us(kRuns, [&] { (void)preview::judge_host(name, hosts_file, options.judge); });
  const double one_hop =
      median_us(kRuns, [&] { (void)preview::fetch_link_preview(literal.href(), options); });
  // A quarter of the runs, 100, because each fetch follows the whole chain: about 400 requests, as
  // in the single-page run.
  const double four_hops = median_us(
      kRuns / 4, [&] { (void)preview::fetch_link_preview("http://127.0.0.1:" + port + "/hop0", options); });
  std::printf("guard per hop, IP literal:               %8.1f us\n", guard_literal);
  std::printf("guard per hop, name from the hosts file: %8.1f us\n", guard_name);
  // The request and check counts in these two labels are fixed text, so a change to the hop routes
  // needs a change here too.
  std::printf("whole fetch, 1 request (2 guard checks): %8.1f us\n", one_hop);
  std::printf("whole fetch, 4 requests (5 guard checks):%8.1f us\n", four_hops);
  return 0;
}
