// The update server's release description (ReleaseManifest), the choice of this platform's
// entry, and the update descriptor made from an accepted release.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "base/semver.hpp"

namespace lumra::updates {

// An RFC 3339 date-time, kept as its fields.
struct DateTime {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  std::uint32_t nanosecond = 0;
  int offset_minutes = 0;  // east of UTC
};

// "1985-04-12T23:20:50.52Z", "1996-12-19T16:39:57-08:00"; "t", "z" and a space in place of
// "T" are accepted. A description of the fault otherwise.
base::Result<DateTime> parse_rfc3339(std::string_view text);

struct PlatformEntry {
  std::string url;
  std::string signature;
};

struct ReleaseManifest {
  base::Semver version;
  std::optional<std::string> notes;
  std::optional<DateTime> pub_date;
  // Present for the multi-platform form (possibly empty); none for the single-platform form.
  std::optional<std::map<std::string, PlatformEntry>> platforms;
  std::optional<std::string> url;  // single-platform form
  std::optional<std::string> signature;
};

// Reads a parsed JSON document as a release manifest: an object (or an array of the six values
// in order: version, notes, pub_date, platforms, url, signature).
base::Result<ReleaseManifest> read_release_manifest(const base::Json& document);

// The platform keys of this build, in the order they are tried.
std::vector<std::string> platform_keys();

// The entry for the first key that the manifest has, or the fallback-platforms failure.
base::Result<PlatformEntry> select_platform(const ReleaseManifest& manifest,
                                            const std::vector<std::string>& keys);

// The updater's record of an offered update.
struct UpdateDescriptor {
  std::string version;          // canonical text of the release's version
  std::string current_version;  // canonical text of the running version
  std::optional<DateTime> pub_date;
  std::optional<std::string> notes;
  std::string download_url;
  std::string signature;
  base::Json raw;  // the whole answer
  std::string target;
};

}  // namespace lumra::updates
