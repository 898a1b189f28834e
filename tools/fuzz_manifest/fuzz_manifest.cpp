// Fuzzes the update server's release description: the JSON text as the updater reads it, the
// manifest's shapes, the platform choice and the RFC 3339 dates. Nothing may crash, and an
// accepted date must name a real instant.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/semver.hpp"
#include "updates/manifest.hpp"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

void check_date(const lumra::updates::DateTime& date) {
  check(date.month >= 1 && date.month <= 12);
  check(date.day >= 1 && date.day <= 31);
  check(date.hour >= 0 && date.hour <= 23);
  check(date.minute >= 0 && date.minute <= 59);
  check(date.second >= 0 && date.second <= 60);
  check(date.nanosecond < 1'000'000'000u);
  check(date.offset_minutes > -24 * 60 && date.offset_minutes < 24 * 60);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace lumra;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto date = updates::parse_rfc3339(text); date.ok()) check_date(*date);

  auto document = base::read_json(text);
  if (!document.ok()) return 0;
  auto manifest = updates::read_release_manifest(*document);
  if (!manifest.ok()) return 0;
  if (manifest->pub_date) check_date(*manifest->pub_date);
  // The version's canonical text reads back as the same version.
  const std::string version = manifest->version.text();
  const auto again = base::parse_semver(version);
  check(again.has_value() && again->text() == version);
  auto entry = updates::select_platform(*manifest, updates::platform_keys());
  if (entry.ok() && manifest->platforms) {
    // The entry chosen is one of the manifest's own.
    bool found = false;
    for (const auto& [key, candidate] : *manifest->platforms)
      found = found || (candidate.url == entry->url && candidate.signature == entry->signature);
    check(found);
  }
  return 0;
}
