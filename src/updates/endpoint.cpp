// The update endpoint and the version rule.
#include "updates/endpoint.hpp"

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <limits>

#include "base/encoding.hpp"

// Builds the URL that update checks use and decides which release ranks as newer. The base comes
// from the environment or the build, endpoint_text adds the path and build number, and
// parse_update_url turns the text into a URL or a reason for failure.
#define LUMRA_UPDATES_STRINGIFY_(x) #x
// The extra level expands the argument before # quotes it; with one level, build_number_text would
// return the macro's name instead of its value.
#define LUMRA_UPDATES_STRINGIFY(x) LUMRA_UPDATES_STRINGIFY_(x)

namespace lumra::updates {

namespace {

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string_view default_updates_base() { return LUMRA_UPDATES_BASE_URL; }

std::string_view build_number_text() { return LUMRA_UPDATES_STRINGIFY(LUMRA_BUILD_NUMBER); }

std::optional<std::uint64_t> read_build_number(std::string_view text) {
  text = base::trim_white_space(text);
  // Only one sign is removed: "+42" reads as 42, while "++42" and a lone "+" give none.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text)
    if (!is_ascii_digit(c)) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // All digits can still fail here: 18446744073709551616 is one past the 64-bit range.
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string endpoint_text(std::string_view base, std::string_view build_number) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  std::string text(base);
  text += "/api/updates/";
  text += kProductKey;
  text += "/{{target}}/{{arch}}/{{current_version}}";
  // The number is printed from its parsed value, so "+007" becomes "?build=7"; text that doesn't
  // read as a number leaves the query out.
  if (const auto number = read_build_number(build_number)) text += "?build=" + std::to_string(*number);
  return text;
}

base::Result<base::Url> update_endpoint_for(std::optional<std::string_view> base,
                                            std::string_view build_number) {
  const std::string text = endpoint_text(base ? *base : default_updates_base(), build_number);
  base::Result<base::Url> url = parse_update_url(text);
  if (!url) return base::error("bad update URL " + text + ": " + url.error());
  return url;
}

base::Result<base::Url> update_endpoint() {
  std::optional<std::string_view> base;
  // A value that isn't valid UTF-8 is treated as if the variable were unset.
  if (const char* value = std::getenv("LUMRA_UPDATES_URL"); value != nullptr && base::is_valid_utf8(value))
    base = std::string_view(value);
  return update_endpoint_for(base, build_number_text());
}

base::Result<base::Url> parse_update_url(std::string_view input) {
  base::UrlParse parsed = base::parse_url_detailed(input);
  if (parsed.url) return std::move(*parsed.url);
  // Tested only once parsing has failed, so that an oversized input reports its size instead of
  // the parser's reason.
  if (input.size() > std::numeric_limits<std::uint32_t>::max())
    return base::error("URLs more than 4 GB are not supported");
  return base::error(std::string(base::url_failure_text(parsed.failure)));
}

bool update_version_is_newer(const base::Semver& current, const base::Semver& release) {
  return base::compare_precedence(release, current) == std::strong_ordering::greater;
}

}  // namespace lumra::updates
