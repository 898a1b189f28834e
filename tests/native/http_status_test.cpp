// Reason phrases of HTTP status codes.
#include "base/http_status.hpp"

#include <gtest/gtest.h>

#include <string_view>
#include <utility>

namespace lumra::base {
namespace {

TEST(ReasonPhrase, NamesRegisteredCodesAndNothingElse) {
  const std::pair<unsigned, std::string_view> rows[] = {
      // One of each class, and the edges of the ranges.
      {100, "Continue"},
      {102, "Processing"},
      {103, "Early Hints"},
      {200, "OK"},
      {226, "IM Used"},
      {308, "Permanent Redirect"},
      {404, "Not Found"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {511, "Network Authentication Required"},
      // Unassigned numbers, one server's own codes, and numbers outside three digits.
      {0, "<unknown status code>"},
      {99, "<unknown status code>"},
      {104, "<unknown status code>"},
      {299, "<unknown status code>"},
      {306, "<unknown status code>"},
      {419, "<unknown status code>"},
      {444, "<unknown status code>"},
      {499, "<unknown status code>"},
      {509, "<unknown status code>"},
      {599, "<unknown status code>"},
      {999, "<unknown status code>"},
      {1000, "<unknown status code>"},
      {1404, "<unknown status code>"},
      {4294967295u, "<unknown status code>"},
  };
  for (const auto& [status, phrase] : rows) EXPECT_EQ(reason_phrase(status), phrase) << status;
}

}  // namespace
}  // namespace lumra::base
