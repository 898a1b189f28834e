// Reason phrases: the HTTP library's table, with the few corrections listed below.
#include "base/http_status.hpp"

// The library's status header uses std::ostream without including it.
#include <ostream>

#include <boost/beast/http/status.hpp>

namespace lumra::base {

std::string_view reason_phrase(unsigned status) {
  namespace http = boost::beast::http;
  constexpr std::string_view kUnknown = "<unknown status code>";
  switch (status) {
    // Registered codes the library's table leaves out.
    case 103:
      return "Early Hints";
    case 418:
      return "I'm a teapot";
    // Codes of one server's own that the library's table names; they have no standard phrase.
    case 444:
    case 499:
    case 599:
      return kUnknown;
    default:
      break;
  }
  const http::status known = http::int_to_status(status);
  if (known == http::status::unknown) return kUnknown;
  const auto phrase = http::obsolete_reason(known);
  return std::string_view(phrase.data(), phrase.size());
}

}  // namespace lumra::base
