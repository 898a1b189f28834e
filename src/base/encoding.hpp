// Text and byte encodings: base64 (standard and URL-safe, strict decoding with error
// positions), hexadecimal, UTF-8 validation and lossy decoding, and Unicode White_Space.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace lumra::base {

// ---- base64 (RFC 4648) ----

enum class Base64Alphabet { standard, url_safe };  // "+/" or "-_"
enum class Base64Padding {
  required,  // "=" exactly where the last group is partial, and nowhere else
  none,      // no "=" at all
  optional,  // either of the above, but never a wrong amount
};

std::string base64_encode(std::span<const std::uint8_t> bytes,
                          Base64Alphabet alphabet = Base64Alphabet::standard, bool pad = true);
std::string base64_encode(std::string_view bytes, Base64Alphabet alphabet = Base64Alphabet::standard,
                          bool pad = true);

// Why a base64 text was refused. `message()` gives the texts:
//   "Invalid symbol 32, offset 4."       a byte outside the alphabet (a misplaced "=" too)
//   "Invalid last symbol 66, offset 3."  the last symbol carries bits that must be zero
//   "Invalid input length: 5"            a last group of one symbol can encode no byte
//   "Invalid padding"                    "=" missing, surplus or forbidden
struct Base64Error {
  enum class Kind { invalid_symbol, invalid_last_symbol, invalid_length, invalid_padding };
  Kind kind = Kind::invalid_symbol;
  std::uint8_t symbol = 0;  // the offending byte (symbol kinds)
  std::size_t offset = 0;   // its zero-based position (symbol kinds), or the input's length
  std::string message() const;
};

// Strict decoding: no white space, the unused low bits of the last symbol must be zero.
struct Base64Decoded {
  std::optional<std::vector<std::uint8_t>> bytes;  // none on failure
  Base64Error error;                               // meaningful only on failure
};
Base64Decoded base64_decode_detailed(std::string_view text,
                                     Base64Alphabet alphabet = Base64Alphabet::standard,
                                     Base64Padding padding = Base64Padding::required);
// The same, with the error's message as the failure text.
Result<std::vector<std::uint8_t>> base64_decode(std::string_view text,
                                                Base64Alphabet alphabet = Base64Alphabet::standard,
                                                Base64Padding padding = Base64Padding::required);

// Strict decoding of standard base64 written as UTF-16 code units (padding optional), appended
// to `out` with no copy in between; false, with `out` as it was, when the text is refused.
bool base64_decode_append(std::u16string_view text, std::vector<std::uint8_t>& out);

// ---- hexadecimal ----

// The value of one hexadecimal digit of either case, or -1 for any other character.
constexpr int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string hex_encode(std::span<const std::uint8_t> bytes);  // lower case
std::string hex_encode(std::string_view bytes);
// Either case; none for an odd length or a non-hex character.
std::optional<std::vector<std::uint8_t>> hex_decode(std::string_view text);

// ---- UTF-8 ----

// Well-formed UTF-8 (RFC 3629): no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text);
// The offset of the first byte that starts an ill-formed sequence, or none.
std::optional<std::size_t> first_invalid_utf8(std::string_view text);
// Each maximal ill-formed subpart becomes U+FFFD, as the WHATWG decoder does.
std::string utf8_lossy(std::string_view bytes);

// The code point at byte `i` of `text` (i < text.size()): its value and byte length when
// well-formed; otherwise U+FFFD, not valid, and the length of the maximal ill-formed subpart
// that starts there (at least 1), so scanning always advances.
struct Utf8Char {
  char32_t code_point = 0xFFFD;
  std::size_t length = 1;
  bool valid = false;
};
Utf8Char utf8_char_at(std::string_view text, std::size_t i);

// ---- Unicode White_Space ----

// The 25 code points with the White_Space property.
bool is_white_space(char32_t c);
// Removes White_Space code points at both ends of UTF-8 text. Ill-formed bytes at an end stop
// the trimming there (they are not white space).
std::string_view trim_white_space(std::string_view text);

}  // namespace lumra::base
