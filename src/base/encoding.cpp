// Text and byte encodings: base64, hexadecimal, UTF-8 and Unicode White_Space.
#include "base/encoding.hpp"

#include <array>

namespace lumra::base {

namespace {

// Converts bytes to and from base64 and hexadecimal and walks UTF-8 text, keeping no state beyond
// constant tables. The base64 functions share two alphabets and the reverse tables built from
// them; the detailed decoder finds the exact reason for a refusal and the Result form turns it
// into text, while the UTF-16 decoder does its own checks and answers only true or false.
// Validation, lossy decoding and trimming all rest on one code point decoder, which reports a
// length of at least 1 even for ill-formed bytes, so the scans cannot stall.
constexpr std::string_view kStandard = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlSafe = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Inverts an alphabet: the entry at a character's byte value is its 6-bit value. Values reach 63
// at most, so a signed byte holds them and leaves -1 free to mark bytes outside the alphabet.
constexpr std::array<std::int8_t, 256> reverse_table(std::string_view alphabet) {
  std::array<std::int8_t, 256> table{};
  // Zero cannot mark a foreign byte, because it is the value of 'A'.
  for (auto& entry : table) entry = -1;
  for (std::size_t i = 0; i < alphabet.size(); ++i) {
    // The cast to unsigned char keeps the index in 0 to 255 where plain char is signed.
    table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  }
  return table;
}

constexpr auto kStandardReverse = reverse_table(kStandard);
constexpr auto kUrlSafeReverse = reverse_table(kUrlSafe);

// Leaves `bytes` empty, which is how callers recognise a refusal.
Base64Decoded failure(Base64Error::Kind kind, std::uint8_t symbol, std::size_t offset) {
  Base64Decoded out;
  out.error = Base64Error{kind, symbol, offset};
  return out;
}

}  // namespace

// ---- base64 ----

std::string base64_encode(std::span<const std::uint8_t> bytes, Base64Alphabet alphabet, bool pad) {
  const std::string_view table = alphabet == Base64Alphabet::standard ? kStandard : kUrlSafe;
  std::string out;
  // Rounds up to whole groups of four: 4 bytes give (4 + 2) / 3 * 4 = 8 characters, exact with
  // padding and slightly generous without.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Three bytes make one 24-bit number that is cut into four 6-bit indices: "Man" is 0x4D616E,
    // giving 19, 22, 5, 46 and so "TWFu".
    const std::uint32_t v =
        (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out.push_back(table[(v >> 18) & 63]);
    out.push_back(table[(v >> 12) & 63]);
    out.push_back(table[(v >> 6) & 63]);
    out.push_back(table[v & 63]);
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    // One byte left fills 8 of the 12 bits in two symbols, and the low four stay zero as the
    // strict decoders demand: "M" becomes "TQ==".
    const std::uint32_t v = std::uint32_t{bytes[i]} << 16;
    out.push_back(table[(v >> 18) & 63]);
    out.push_back(table[(v >> 12) & 63]);
    if (pad) out.append("==");
  } else if (rest == 2) {
    // Two bytes left fill 16 of the 18 bits in three symbols, the low two being zero: "Ma" becomes
    // "TWE=".
    const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8);
    out.push_back(table[(v >> 18) & 63]);
    out.push_back(table[(v >> 12) & 63]);
    out.push_back(table[(v >> 6) & 63]);
    if (pad) out.push_back('=');
  }
  return out;
}

std::string base64_encode(std::string_view bytes, Base64Alphabet alphabet, bool pad) {
  return base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), alphabet,
                       pad);
}

std::string Base64Error::message() const {
  switch (kind) {
    case Kind::invalid_symbol:
      return "Invalid symbol " + std::to_string(symbol) + ", offset " + std::to_string(offset) + ".";
    case Kind::invalid_last_symbol:
      return "Invalid last symbol " + std::to_string(symbol) + ", offset " + std::to_string(offset) + ".";
    case Kind::invalid_length:
      return "Invalid input length: " + std::to_string(offset);
    case Kind::invalid_padding:
      return "Invalid padding";
  }
  // Reached only when `kind` holds a value outside the enumerators.
  return "Invalid padding";
}

Base64Decoded base64_decode_detailed(std::string_view text, Base64Alphabet alphabet, Base64Padding padding) {
  using Kind = Base64Error::Kind;
  const auto& reverse = alphabet == Base64Alphabet::standard ? kStandardReverse : kUrlSafeReverse;
  // Symbols first; "=" may only form an unbroken run at the very end.
  std::size_t symbols = text.size();
  // This pass checks the symbols and finds where they end, so the decoding loop below can use the
  // reverse table without meeting -1.
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '=') {
      // `symbols` equal to the text's size means no "=" has been met yet; only the first one sets
      // it.
      if (symbols == text.size()) symbols = i;
      continue;
    }
    // A symbol after "=" puts the blame on the first "=", not on the symbol: "QQ=A" reports 61 at
    // offset 2.
    if (symbols != text.size()) return failure(Kind::invalid_symbol, '=', symbols);
    if (reverse[c] < 0) return failure(Kind::invalid_symbol, c, i);
  }
  const std::size_t pads = text.size() - symbols;
  const std::size_t partial = symbols % 4;
  // Tested before the padding, so "A===" is refused for its length (4) and not for its padding.
  if (partial == 1) return failure(Kind::invalid_length, 0, text.size());
  // The "=" count that completes the last group: 2 for two symbols, 1 for three, and 0 for a whole
  // group, where the outer remainder turns 4 into 0.
  const std::size_t expected = (4 - partial) % 4;
  bool padding_ok = false;
  switch (padding) {
    case Base64Padding::required:
      padding_ok = pads == expected;
      break;
    case Base64Padding::none:
      padding_ok = pads == 0;
      break;
    case Base64Padding::optional:
      padding_ok = pads == 0 || pads == expected;
      break;
  }
  if (!padding_ok) return failure(Kind::invalid_padding, 0, text.size());
  if (partial != 0) {
    const auto last = static_cast<unsigned char>(text[symbols - 1]);
    // Two symbols carry 12 bits for one byte, leaving 4 unused; three carry 18 for two bytes,
    // leaving 2. Without this check "TQ==" and "TR==" would both decode to "M"; 'R' is 17, and 17
    // & 0x0F is 1, so it is refused.
    const int unused_mask = partial == 2 ? 0x0F : 0x03;
    if ((reverse[last] & unused_mask) != 0) return failure(Kind::invalid_last_symbol, last, symbols - 1);
  }

  std::vector<std::uint8_t> out;
  out.reserve(symbols / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < symbols; ++i) {
    // Only the low `bits` bits of `acc` are still pending. Older ones are never cleared but move
    // out at the top, which is well defined for an unsigned type.
    acc = (acc << 6) | static_cast<std::uint32_t>(reverse[static_cast<unsigned char>(text[i])]);
    bits += 6;
    // Traced on "TWFu": `bits` goes 6, 12, 10, 8, and a byte leaves at each of the last three,
    // with 4, 2 and 0 bits remaining. What remains after a partial group is dropped, having been
    // checked as zero above.
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xFF));
    }
  }
  Base64Decoded decoded;
  decoded.bytes = std::move(out);
  return decoded;
}

Result<std::vector<std::uint8_t>> base64_decode(std::string_view text, Base64Alphabet alphabet,
                                                Base64Padding padding) {
  auto decoded = base64_decode_detailed(text, alphabet, padding);
  // Tests for the presence of a value, not for content: empty text decodes successfully to an
  // empty vector.
  if (!decoded.bytes) return error(decoded.error.message());
  return std::move(*decoded.bytes);
}

bool base64_decode_append(std::u16string_view text, std::vector<std::uint8_t>& out) {
  const auto& reverse = kStandardReverse;
  std::size_t symbols = text.size();
  while (symbols > 0 && text.size() - symbols < 2 && text[symbols - 1] == u'=') --symbols;
  // At most two "=" were stripped. A third stays among the symbols and is refused there, since "="
  // has no value in the table.
  const std::size_t pads = text.size() - symbols;
  const std::size_t partial = symbols % 4;
  if (partial == 1) return false;
  if (pads != 0 && pads != (4 - partial) % 4) return false;
  const auto value = [&](std::size_t i) -> int {
    const char16_t c = text[i];
    // The bound comes before the cast, which would otherwise cut a code unit such as U+0141 down
    // to 0x41 and accept it as 'A'.
    return c < 128 ? reverse[static_cast<unsigned char>(c)] : -1;
  };
  const std::size_t start = out.size();
  // Sized exactly up front so bytes can be written through a pointer: a partial group of two
  // symbols adds one byte, one of three adds two. Each refusal after this point must shrink `out`
  // back to `start`.
  out.resize(start + symbols / 4 * 3 + (partial == 0 ? 0 : partial - 1));
  std::uint8_t* to = out.data() + start;
  std::size_t i = 0;
  for (; i + 4 <= symbols; i += 4) {
    const int a = value(i), b = value(i + 1), c = value(i + 2), d = value(i + 3);
    // A single -1 sets the sign bit of the combined value, so one test covers four symbols. It
    // must precede the shifts, which need non-negative values.
    if ((a | b | c | d) < 0) {
      out.resize(start);
      return false;
    }
    const auto group = static_cast<std::uint32_t>(a << 18 | b << 12 | c << 6 | d);
    *to++ = static_cast<std::uint8_t>(group >> 16);
    *to++ = static_cast<std::uint8_t>(group >> 8);
    *to++ = static_cast<std::uint8_t>(group);
  }
  if (partial != 0) {
    // The missing third symbol counts as 0, so the tests and the group arithmetic below serve both
    // partial lengths.
    const int a = value(i), b = value(i + 1), c = partial == 3 ? value(i + 2) : 0;
    const int unused = partial == 2 ? (b & 0x0F) : (c & 0x03);
    if ((a | b | c) < 0 || unused != 0) {
      out.resize(start);
      return false;
    }
    const auto group = static_cast<std::uint32_t>(a << 18 | b << 12 | c << 6);
    *to++ = static_cast<std::uint8_t>(group >> 16);
    if (partial == 3) *to++ = static_cast<std::uint8_t>(group >> 8);
  }
  return true;
}

// ---- hexadecimal ----

std::string hex_encode(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const std::uint8_t b : bytes) {
    // High half first: 0xAF becomes "af".
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0F]);
  }
  return out;
}

std::string hex_encode(std::string_view bytes) {
  return hex_encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::optional<std::vector<std::uint8_t>> hex_decode(std::string_view text) {
  // Ensures that `i + 1` in the loop stays inside the text. Empty text passes and gives an empty
  // vector, not none.
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int high = hex_value(text[i]);
    const int low = hex_value(text[i + 1]);
    // Must come before the digits are combined, as -1 would otherwise spread into both halves of
    // the byte.
    if (high < 0 || low < 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(high << 4 | low));
  }
  return out;
}

// ---- UTF-8 ----

std::optional<std::size_t> first_invalid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    // ASCII runs are the common case.
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const Utf8Char d = utf8_char_at(text, i);
    // Earlier sequences were stepped over whole, so `i` is the start of the bad sequence, not the
    // byte that broke it.
    if (!d.valid) return i;
    i += d.length;
  }
  return std::nullopt;
}

bool is_valid_utf8(std::string_view text) { return !first_invalid_utf8(text).has_value(); }

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const Utf8Char d = utf8_char_at(bytes, i);
    if (d.valid) {
      out.append(bytes.substr(i, d.length));
    } else {
      // U+FFFD in UTF-8. It takes three bytes, so replacing a single bad byte can make the result
      // longer than the input.
      out.append("\xEF\xBF\xBD");
    }
    i += d.length;
  }
  return out;
}

// ---- UTF-8 code points ----

Utf8Char utf8_char_at(std::string_view text, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  if (lead < 0x80) return {lead, 1, true};
  std::size_t need = 0;
  // Bounds for the next continuation byte. Some lead bytes narrow them for the second byte only.
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  char32_t cp = 0;
  // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII.
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
    cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    cp = lead & 0x0F;
    // A lower second byte would be an overlong form of something below U+0800.
    if (lead == 0xE0) low = 0xA0;
    // A higher second byte would encode a surrogate, U+D800 to U+DFFF.
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    cp = lead & 0x07;
    // A lower second byte would be an overlong form of something below U+10000.
    if (lead == 0xF0) low = 0x90;
    // A higher second byte would go past U+10FFFF.
    if (lead == 0xF4) high = 0x8F;
  } else {
    return {0xFFFD, 1, false};
  }
  std::size_t k = 1;
  for (; k <= need; ++k) {
    // Text that ends inside a sequence: the `k` bytes seen so far form one ill-formed subpart.
    if (i + k >= text.size()) return {0xFFFD, k, false};
    const unsigned char c = byte(i + k);
    // The offending byte is not counted, so the next call starts on it: F0 9F 41 gives length 2,
    // and the 'A' survives.
    if (c < low || c > high) return {0xFFFD, k, false};
    low = 0x80;
    high = 0xBF;
    // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
    cp = (cp << 6) | (c & 0x3F);
  }
  return {cp, need + 1, true};
}

// ---- White_Space ----

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const Utf8Char d = utf8_char_at(text, begin);
    if (!d.valid || !is_white_space(d.code_point)) break;
    begin += d.length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Step back over continuation bytes to the start of the last code point (at most 4 bytes).
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
      --start;
    const Utf8Char d = utf8_char_at(text, start);
    // The length test catches stray continuation bytes: in "a", space, 0x80 the step back lands on
    // the space, whose length of 1 does not reach `end`, so trimming stops.
    if (!d.valid || start + d.length != end || !is_white_space(d.code_point)) break;
    end = start;
  }
  // A view into the caller's text, valid only as long as that text is.
  return text.substr(begin, end - begin);
}

}  // namespace lumra::base
