// HTTP status codes as people read them.
#pragma once

#include <string_view>

namespace lumra::base {

// The standard reason phrase of `status` ("Not Found" for 404), or "<unknown status code>" for
// a number that has none.
std::string_view reason_phrase(unsigned status);

}  // namespace lumra::base
