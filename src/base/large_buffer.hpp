// Room for a large block of bytes, such as a whole file on its way to or from the page.
#pragma once

#include <cstddef>

#include "base/invocation.hpp"

namespace lumra::base {

// Reserves room for `size` bytes in `bytes` at once (a block is then filled in place, never
// copied to grow). A large block is also asked to sit on large pages where the system offers
// them on request: filling it then takes far fewer page faults. Nothing is touched here.
void reserve_large(Bytes& bytes, std::size_t size);

}  // namespace lumra::base
