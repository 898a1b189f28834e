// The hash of the embedded-files table, shared by the build-time generator and the lookup.
#pragma once

#include <cstdint>
#include <string_view>

namespace lumra::context {

// FNV-1a over the key, started from the seed, with a final avalanche so that nearby seeds give
// unrelated slot patterns. The generator searches for a seed that gives every key its own slot.
constexpr std::uint32_t asset_hash(std::uint32_t seed, std::string_view key) {
  std::uint32_t h = 2166136261u ^ (seed * 0x9E3779B9u);
  for (const char c : key) {
    h ^= static_cast<std::uint8_t>(c);
    h *= 16777619u;
  }
  h ^= h >> 16;
  h *= 0x85EBCA6Bu;
  h ^= h >> 13;
  h *= 0xC2B2AE35u;
  h ^= h >> 16;
  return h;
}

}  // namespace lumra::context
