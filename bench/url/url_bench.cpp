// url_bench: prints how many URLs per second the parser handles, per kind of input and overall.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "base/url.hpp"

namespace {

struct Mix {
  const char* name;
  std::vector<std::string> inputs;
  // When true, the inputs are parsed against the base URL; the default lets the other mixes leave
  // it out.
  bool relative = false;
};

// The rate counts every attempt, including inputs the parser refuses.
double parses_per_second(const Mix& mix, const lumra::base::Url& base) {
  using clock = std::chrono::steady_clock;
  std::size_t parsed = 0, ok = 0;
  const auto start = clock::now();
  auto now = start;
  while (now - start < std::chrono::milliseconds(700)) {
    // The clock is read only after 200 passes over the inputs, 800 parses for a mix of four, so
    // that reading it hardly weighs on the figure. The run therefore lasts somewhat over 700 ms,
    // and the division uses the time really spent.
    for (int round = 0; round < 200; ++round) {
      for (const std::string& input : mix.inputs) {
        const auto url = mix.relative ? lumra::base::parse_url(input, base) : lumra::base::parse_url(input);
        ok += url ? 1 : 0;
        ++parsed;
      }
    }
    now = clock::now();
  }
  const double seconds = std::chrono::duration<double>(now - start).count();
  // Speaks up only when nothing parsed at all; a mix with some refused inputs prints no note.
  if (ok == 0) std::printf("(no input of %s parsed)\n", mix.name);
  return static_cast<double>(parsed) / seconds;
}

}  // namespace

int main() {
  const auto base = lumra::base::parse_url("https://app.lumra.example/api/v1/channels?x=1");
  const std::vector<Mix> mixes = {
      {"typical https",
       {"https://app.lumra.example/", "https://example.com/path/to/page?query=1&b=2#frag",
        "http://www.example.org/index.html", "wss://app.lumra.example/api/v1/socket?token=abc"}},
      {"relative", {"../a/b", "?q=2", "#top", "//other.example/x", "/root/./x/../y"}, true},
      {"ip hosts",
       {"http://127.0.0.1/", "http://0x7f.1/", "http://[2001:db8::1]:8080/", "http://[::ffff:1.2.3.4]/"}},
      {"idna", {"https://bücher.example/", "https://faß.example/x", "http://ÉXAMPLE.com/"}},
      {"percent-encoding", {"https://a.example/ä ö ü?q=\"<>\"#`x`", "https://u:p@a.example/%zz/%41"}},
  };
  std::vector<std::string> all;
  for (const Mix& mix : mixes) {
    // Relative inputs need the base, and the combined mix is parsed without one, so they stay out.
    // The other four mixes give it 13 inputs.
    if (!mix.relative) all.insert(all.end(), mix.inputs.begin(), mix.inputs.end());
    std::printf("%-18s %12.0f parses/s\n", mix.name, parses_per_second(mix, *base));
  }
  std::printf("%-18s %12.0f parses/s\n", "all absolute", parses_per_second({"all", all}, *base));
  return 0;
}
