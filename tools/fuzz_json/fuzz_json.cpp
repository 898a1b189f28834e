// Fuzzes the strict JSON reader: it must never crash or hang, must refuse what the rules
// refuse, and what it accepts must write out and read back to the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/encoding.hpp"
#include "base/json.hpp"

namespace {

std::size_t depth_of(const lumra::base::Json& value) {
  if (!value.is_structured()) return 0;
  std::size_t deepest = 0;
  for (const auto& child : value) deepest = std::max(deepest, depth_of(child));
  return deepest + 1;
}

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace lumra::base;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = read_json(text);
  if (!value.ok()) return 0;
  check(is_valid_utf8(text));
  check(!text.starts_with("\xEF\xBB\xBF"));
  check(depth_of(*value) <= kJsonMaxDepth);
  const std::string written = write_json(*value);
  auto again = read_json(written);
  check(again.ok());
  check(*again == *value);
  check(write_json(*again) == written);
  return 0;
}
