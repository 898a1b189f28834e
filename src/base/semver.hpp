// Semantic versions (SemVer 2.0.0): strict parsing, the canonical text and precedence.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumra::base {

struct Semver {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre_release;  // dot-separated identifiers, e.g. {"build", "23"}
  std::vector<std::string> build;        // build metadata identifiers, ignored by precedence

  // "1.2.3-rc.1+sha.5"
  std::string text() const;
};

// Parses a version exactly as SemVer 2.0.0 writes it (no "v", no leading zeros, no spaces);
// none for anything else.
std::optional<Semver> parse_semver(std::string_view text);

// Precedence: numbers first, then a version with a pre-release below the same version without;
// pre-release identifiers compared one by one (numeric below alphanumeric, numbers as numbers).
// Build metadata does not count.
std::strong_ordering compare_precedence(const Semver& a, const Semver& b);

}  // namespace lumra::base
