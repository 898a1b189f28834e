// Large blocks of bytes: room taken at once, on large pages where they can be had.
#include "base/large_buffer.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace lumra::base {

void reserve_large(Bytes& bytes, std::size_t size) {
  constexpr std::size_t kLarge = std::size_t{4} << 20;
  bytes.reserve(size);
  if (bytes.capacity() < kLarge) return;
  // The advice covers the whole pages inside the block; it is only advice (a system without
  // large pages refuses it), so its answer is not looked at.
  const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  const auto start = reinterpret_cast<std::uintptr_t>(bytes.data());
  const std::uintptr_t first = (start + page - 1) / page * page;
  const std::uintptr_t end = (start + bytes.capacity()) / page * page;
  if (end > first) madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
}

}  // namespace lumra::base
