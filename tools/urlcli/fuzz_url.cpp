// libFuzzer target: any bytes as URL input, alone and against a base, plus the form decoder.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/url.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  static const auto base = lumra::base::parse_url("https://user:pw@example.com:8080/a/b/c?q#f");
  static const auto file_base = lumra::base::parse_url("file:///C:/dir/file");
  static const auto opaque_base = lumra::base::parse_url("mailto:someone");
  for (const auto* b : {&*base, &*file_base, &*opaque_base, static_cast<const lumra::base::Url*>(nullptr)}) {
    const auto url = lumra::base::parse_url(input, b);
    if (!url) continue;
    // A serialized URL must parse again to the same serialization.
    const std::string href = url->href();
    const auto again = lumra::base::parse_url(href);
    if (!again || again->href() != href) __builtin_trap();
    (void)url->origin();
    (void)url->host_port();
    (void)url->search();
  }
  const auto pairs = lumra::base::form_urldecode(input);
  const auto round = lumra::base::form_urldecode(lumra::base::form_urlencode(pairs));
  if (round != pairs) __builtin_trap();
  return 0;
}
