// Percent-encode sets, percent-decoding, UTF-8 repair and application/x-www-form-urlencoded.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/encoding.hpp"
#include "base/url.hpp"
#include "base/url_detail.hpp"

namespace lumra::base {
namespace url_detail {
namespace {

// Converts between raw bytes and their percent-encoded form, for URL components and for form data.
// Encoding asks in_encode_set about each byte and writes upper-case hex digits from this table.
// The form functions build on the same helpers: encoding repairs the UTF-8 first and then escapes,
// while decoding splits the pairs first, then unescapes and repairs. No state is kept between
// calls.
constexpr char kHex[] = "0123456789ABCDEF";

}  // namespace

// The cases run from the largest set down and fall through, each adding its own characters to
// those of the smaller sets below. "/" is thus encoded for form, component and userinfo, but not
// for path. Moving a case changes the sets above it.
bool in_encode_set(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c > 0x7E) return true;
  switch (set) {
    case EncodeSet::c0_control:
      return false;
    case EncodeSet::fragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::form:
      if (c == '!' || c == '\'' || c == '(' || c == ')' || c == '~') return true;
      [[fallthrough]];
    case EncodeSet::component:
      if (c == '$' || c == '%' || c == '&' || c == '+' || c == ',') return true;
      [[fallthrough]];
    case EncodeSet::userinfo:
      if (c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || (c >= '[' && c <= '^') || c == '|')
        return true;
      [[fallthrough]];
    case EncodeSet::path:
      if (c == '?' || c == '`' || c == '{' || c == '}') return true;
      [[fallthrough]];
    case EncodeSet::query:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    // Stands outside the chain because the apostrophe it adds is not in the path, userinfo or
    // component sets.
    case EncodeSet::special_query:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '\'';
  }
  return true;
}

void append_encoded(std::string& out, unsigned char c, EncodeSet set) {
  if (in_encode_set(c, set)) {
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 0x0F];
  } else {
    out += static_cast<char>(c);
  }
}

void append_encoded(std::string& out, std::string_view text, EncodeSet set, bool space_as_plus) {
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    // Tested before the set, which would turn the space into "%20". A literal "+" is in the form
    // set and becomes "%2B", so the two stay distinct.
    if (space_as_plus && c == ' ') {
      out += '+';
    } else {
      append_encoded(out, c, set);
    }
  }
}

// Makes a single pass and never decodes its own output again: "%2541" gives "%41". An incomplete
// or non-hex escape such as "%4" or "%zz" is copied unchanged.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '%' && i + 2 < text.size()) {
      const int high = hex_value(text[i + 1]);
      const int low = hex_value(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out += static_cast<char>(high * 16 + low);
        i += 2;
        continue;
      }
    }
    out += static_cast<char>(c);
  }
  return out;
}

std::string utf8_repair(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  static constexpr char kReplacement[] = "\xEF\xBF\xBD";
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    // Lengths and the allowed range of the second byte follow the Encoding Standard's
    // UTF-8 decoder, so overlong forms and surrogates are refused; each maximal
    // ill-formed prefix becomes one U+FFFD.
    std::size_t need = 0;
    unsigned char lower = 0x80, upper = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      need = 2;
      if (c == 0xE0) lower = 0xA0;
      if (c == 0xED) upper = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      need = 3;
      if (c == 0xF0) lower = 0x90;
      if (c == 0xF4) upper = 0x8F;
    } else {
      // Bytes that cannot start a sequence, such as a lone 0x80 or 0xC0, are replaced one at a
      // time.
      out += kReplacement;
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    bool ok = true;
    for (std::size_t k = 0; k < need; ++k, ++j) {
      if (j >= text.size()) {
        ok = false;
        break;
      }
      const auto next = static_cast<unsigned char>(text[j]);
      // Only the second byte has a narrowed range; later ones may be any continuation byte.
      const unsigned char lo = k == 0 ? lower : 0x80;
      const unsigned char hi = k == 0 ? upper : 0xBF;
      if (next < lo || next > hi) {
        ok = false;
        break;
      }
    }
    if (ok) {
      out.append(text.substr(i, need + 1));
    } else {
      out += kReplacement;
    }
    // On failure j stands at the byte that did not fit, which is examined again as a new start: E2
    // 82 41 gives U+FFFD followed by "A".
    i = j;
  }
  return out;
}

}  // namespace url_detail

std::string form_urlencode(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    // An empty `out` means the first pair, since each pair writes at least its "=".
    if (!out.empty()) out += '&';
    url_detail::append_encoded(out, url_detail::utf8_repair(name), url_detail::EncodeSet::form, true);
    out += '=';
    url_detail::append_encoded(out, url_detail::utf8_repair(value), url_detail::EncodeSet::form, true);
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> form_urldecode(std::string_view input) {
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t start = 0;
  // The last sequence sets start to size + 1, which ends the loop. Empty sequences are skipped, so
  // "a&&b" gives two pairs.
  while (start <= input.size()) {
    std::size_t end = input.find('&', start);
    if (end == std::string_view::npos) end = input.size();
    const std::string_view sequence = input.substr(start, end - start);
    start = end + 1;
    if (sequence.empty()) continue;
    // Only the first "=" separates: "a=b=c" has the value "b=c", and "a" alone an empty value.
    const std::size_t equals = sequence.find('=');
    std::string name(sequence.substr(0, equals));
    std::string value(equals == std::string_view::npos ? std::string_view{} : sequence.substr(equals + 1));
    // Plus signs are replaced before percent-decoding, so that an escaped "%2B" survives as a real
    // "+".
    for (char& c : name) c = c == '+' ? ' ' : c;
    for (char& c : value) c = c == '+' ? ' ' : c;
    // The repair has to follow the decoding, because the bytes of one character may arrive as
    // separate escapes, as in "%C3%A9".
    out.emplace_back(url_detail::utf8_repair(url_detail::percent_decode(name)),
                     url_detail::utf8_repair(url_detail::percent_decode(value)));
  }
  return out;
}

}  // namespace lumra::base
