// Reading the release manifest and choosing this platform's entry.
#include "updates/manifest.hpp"

#include <array>

#include "base/url.hpp"
#include "updates/endpoint.hpp"

namespace lumra::updates {

namespace {

// Turns a release document in JSON into a checked ReleaseManifest and picks the entry for this
// platform from it. read_release_manifest finds the members, passes each to a small reader that
// returns a value or an error text, and stops at the first error. select_platform then looks up
// the keys from platform_keys in order. It relies on a rule the reader enforces: a manifest
// without a platforms map has both its own url and signature.
const char* type_name(const base::Json& value) {
  switch (value.type()) {
    case base::Json::value_t::null:
      return "null";
    case base::Json::value_t::boolean:
      return "boolean";
    case base::Json::value_t::string:
      return "string";
    case base::Json::value_t::array:
      return "array";
    case base::Json::value_t::object:
      return "object";
    case base::Json::value_t::binary:
      return "binary";
    case base::Json::value_t::discarded:
      return "nothing";
    default:
      return value.is_number_float() ? "floating point number" : "integer";
  }
}

// For a number in `notes` this gives: invalid type for `notes`: integer, expected a string.
std::string wrong_type(std::string_view field, const base::Json& value, std::string_view expected) {
  return "invalid type for `" + std::string(field) + "`: " + type_name(value) + ", expected " +
         std::string(expected);
}

std::string missing(std::string_view field) { return "missing field `" + std::string(field) + "`"; }

// An optional string member: absent and null are the same.
base::Result<std::optional<std::string>> optional_string(const base::Json* value, std::string_view field) {
  // An empty optional inside a successful result: absence is not an error here, and callers that
  // need the value check for it themselves.
  if (value == nullptr || value->is_null()) return std::optional<std::string>();
  if (!value->is_string()) return base::error(wrong_type(field, *value, "a string"));
  return std::optional<std::string>(value->get<std::string>());
}

base::Result<base::Semver> read_version(const base::Json& value, std::string_view field) {
  if (!value.is_string()) return base::error(wrong_type(field, value, "a semantic version"));
  // Every leading "v" is dropped, so "v1.2.3" reads as 1.2.3. The error text below quotes what is
  // left after that.
  std::string_view text = value.get_ref<const std::string&>();
  while (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  if (auto version = base::parse_semver(text)) return std::move(*version);
  return base::error(
      "invalid value for `" + std::string(field) + "`: \"" + std::string(text) +
      "\" is not a semantic version (major.minor.patch, an optional pre-release after \"-\" and "
      "build metadata after \"+\")");
}

// Parsing serves only as a check; the text is returned as it was written, not in the parser's
// form.
base::Result<std::string> read_absolute_url(const base::Json& value, std::string_view field) {
  if (!value.is_string()) return base::error(wrong_type(field, value, "a URL string"));
  const std::string& text = value.get_ref<const std::string&>();
  if (const base::Result<base::Url> url = parse_update_url(text); !url)
    return base::error("invalid value for `" + std::string(field) + "`: " + url.error());
  return text;
}

base::Result<PlatformEntry> read_platform_entry(const std::string& key, const base::Json& value) {
  if (!value.is_object())
    return base::error(wrong_type("platforms." + key, value, "a platform entry object"));
  PlatformEntry entry;
  const auto url = value.find("url");
  if (url == value.end()) return base::error(missing("url"));
  auto url_text = read_absolute_url(*url, "url");
  if (!url_text) return base::error(url_text.error());
  entry.url = std::move(*url_text);
  const auto signature = value.find("signature");
  if (signature == value.end()) return base::error(missing("signature"));
  if (!signature->is_string()) return base::error(wrong_type("signature", *signature, "a string"));
  entry.signature = signature->get<std::string>();
  return entry;
}

// Tests the length before touching the characters, so callers may pass a position at or past the
// end. `out` is left alone on failure.
bool two_digits(std::string_view s, std::size_t at, int& out) {
  if (at + 2 > s.size() || s[at] < '0' || s[at] > '9' || s[at + 1] < '0' || s[at + 1] > '9') return false;
  out = (s[at] - '0') * 10 + (s[at + 1] - '0');
  return true;
}

bool is_leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

}  // namespace

// Reads by fixed position: the date at 0 to 9, a separator at 10, the time at 11 to 18, then an
// optional fraction and a required offset. "2024-02-29T12:30:00.5+02:00" gives 500000000
// nanoseconds and an offset of 120 minutes. The other fields keep the local time as written; the
// offset is not applied to them.
base::Result<DateTime> parse_rfc3339(std::string_view s) {
  DateTime t;
  int century = 0;
  int year_low = 0;
  // The size test has to stand before s[4] and s[7], which are read without a check of their own.
  if (!two_digits(s, 0, century) || !two_digits(s, 2, year_low) || s.size() < 10 || s[4] != '-' ||
      s[7] != '-' || !two_digits(s, 5, t.month) || !two_digits(s, 8, t.day))
    return base::error("\"" + std::string(s) + "\" is not a date in the form YYYY-MM-DD");
  t.year = century * 100 + year_low;
  static constexpr std::array<int, 12> kDays{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (t.month < 1 || t.month > 12) return base::error("month out of range");
  // February has 29 days in 2024 and 2000, but 28 in 1900.
  const int days = kDays[static_cast<std::size_t>(t.month - 1)] + (t.month == 2 && is_leap(t.year) ? 1 : 0);
  if (t.day < 1 || t.day > days) return base::error("day out of range");
  if (s.size() < 11 || (s[10] != 'T' && s[10] != 't' && s[10] != ' '))
    return base::error("expected \"T\" between the date and the time");
  if (s.size() < 19 || !two_digits(s, 11, t.hour) || s[13] != ':' || !two_digits(s, 14, t.minute) ||
      s[16] != ':' || !two_digits(s, 17, t.second))
    return base::error("the time is not in the form HH:MM:SS");
  // Second 60 is let through for leap seconds, whatever the hour and minute.
  if (t.hour > 23 || t.minute > 59 || t.second > 60) return base::error("time out of range");
  std::size_t i = 19;
  if (i < s.size() && s[i] == '.') {
    ++i;
    const std::size_t first = i;
    // The first digit counts 100000000 nanoseconds and each later one a tenth of the one before:
    // ".25" gives 200000000 + 50000000. After nine digits the scale is 0, so further digits are
    // accepted but add nothing.
    std::uint32_t scale = 100000000;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      t.nanosecond += static_cast<std::uint32_t>(s[i] - '0') * scale;
      scale /= 10;
      ++i;
    }
    if (i == first) return base::error("expected digits after the decimal point");
  }
  if (i >= s.size()) return base::error("the time offset is missing");
  if (s[i] == 'Z' || s[i] == 'z') {
    ++i;
  } else if (s[i] == '+' || s[i] == '-') {
    int oh = 0;
    int om = 0;
    // The size test on i + 3 guards the read of the colon, and two_digits guards its own reads.
    if (!two_digits(s, i + 1, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !two_digits(s, i + 4, om) ||
        oh > 23 || om > 59)
      return base::error("the time offset is not in the form +HH:MM");
    // "-05:30" gives -(5 * 60 + 30) = -330.
    t.offset_minutes = (s[i] == '-' ? -1 : 1) * (oh * 60 + om);
    i += 6;
  } else {
    return base::error("the time offset is missing");
  }
  if (i != s.size()) return base::error("unexpected text after the date-time");
  return t;
}

// The order of the checks decides which error is reported when several members are wrong. The
// date's type is checked early but its content only after the platforms, url and signature.
base::Result<ReleaseManifest> read_release_manifest(const base::Json& document) {
  // The six members, by name or by position.
  const base::Json* version = nullptr;
  // Null pointers mark absent members; the readers below treat a JSON null in the optional ones
  // the same way.
  const base::Json* notes = nullptr;
  const base::Json* pub_date = nullptr;
  const base::Json* platforms = nullptr;
  const base::Json* url = nullptr;
  const base::Json* signature = nullptr;
  std::string_view version_field = "version";
  if (document.is_object()) {
    auto member = [&](const char* key) -> const base::Json* {
      const auto found = document.find(key);
      return found == document.end() ? nullptr : &*found;
    };
    version = member("version");
    // "name" is used only when "version" is absent. A null "version" counts as present and fails
    // as a wrong type. version_field lets the error name the member that was actually read.
    if (version == nullptr) {
      version = member("name");
      version_field = "name";
    }
    notes = member("notes");
    pub_date = member("pub_date");
    platforms = member("platforms");
    url = member("url");
    signature = member("signature");
  } else if (document.is_array()) {
    // All six places must be there, so an optional value that is left out has to be written as
    // null.
    if (document.size() != 6)
      return base::error("invalid length " + std::to_string(document.size()) +
                         ", expected a release record of 6 values");
    version = &document[0];
    notes = &document[1];
    pub_date = &document[2];
    platforms = &document[3];
    url = &document[4];
    signature = &document[5];
  } else {
    return base::error(wrong_type("the release", document, "a release record (an object)"));
  }

  ReleaseManifest manifest;
  if (version == nullptr) return base::error(missing("version"));
  auto parsed_version = read_version(*version, version_field);
  if (!parsed_version) return base::error(parsed_version.error());
  manifest.version = std::move(*parsed_version);

  auto notes_text = optional_string(notes, "notes");
  if (!notes_text) return base::error(notes_text.error());
  manifest.notes = std::move(*notes_text);

  auto date_text = optional_string(pub_date, "pub_date");
  if (!date_text) return base::error(date_text.error());

  if (platforms != nullptr && !platforms->is_null()) {
    if (!platforms->is_object())
      return base::error(wrong_type("platforms", *platforms, "an object of platform entries"));
    std::map<std::string, PlatformEntry> entries;
    // One malformed entry rejects the whole manifest, even if it belongs to another platform.
    for (const auto& [key, value] : platforms->items()) {
      auto entry = read_platform_entry(key, value);
      if (!entry) return base::error(entry.error());
      entries.emplace(key, std::move(*entry));
    }
    manifest.platforms = std::move(entries);
  }
  std::optional<std::string> url_text;
  if (url != nullptr && !url->is_null()) {
    auto checked = read_absolute_url(*url, "url");
    if (!checked) return base::error(checked.error());
    url_text = std::move(*checked);
  }
  auto signature_text = optional_string(signature, "signature");
  if (!signature_text) return base::error(signature_text.error());

  // The outer star opens the result and the inner optional says whether a date was given; without
  // one, pub_date stays unset.
  if (*date_text) {
    auto date = parse_rfc3339(**date_text);
    if (!date) return base::error("invalid value for `pub_date`: " + date.error());
    manifest.pub_date = *date;
  }
  // An empty platforms object still counts as present, so it passes here without url and signature
  // and fails later in select_platform.
  if (!manifest.platforms) {
    if (!url_text) return base::error("the `url` field was not set on the updater response");
    if (!*signature_text) return base::error("the `signature` field was not set on the updater response");
  }
  manifest.url = std::move(url_text);
  manifest.signature = std::move(*signature_text);
  return manifest;
}

// The most specific key comes first: "linux-x86_64-deb", then "linux-x86_64".
std::vector<std::string> platform_keys() {
  const std::string os_arch = std::string(kUpdateTarget) + "-" + std::string(kUpdateArch);
  return {os_arch + "-" + std::string(kInstallerKind), os_arch};
}

base::Result<PlatformEntry> select_platform(const ReleaseManifest& manifest,
                                            const std::vector<std::string>& keys) {
  for (const std::string& key : keys) {
    // Without a platforms map the first key already yields the top-level pair, whatever the key
    // says. Both dereferences need the values that read_release_manifest insists on in that case.
    // An empty key list skips this and ends in the error below.
    if (!manifest.platforms) return PlatformEntry{*manifest.url, *manifest.signature};
    if (const auto found = manifest.platforms->find(key); found != manifest.platforms->end())
      return found->second;
  }
  std::string list = "[";
  // Builds the list as quoted names, such as ["linux-x86_64-deb", "linux-x86_64"].
  for (std::size_t i = 0; i < keys.size(); ++i) list += (i ? ", \"" : "\"") + keys[i] + "\"";
  list += "]";
  return base::error("None of the fallback platforms `" + list +
                     "` were found in the response `platforms` object");
}

}  // namespace lumra::updates
