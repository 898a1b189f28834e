// Host parsing: domains (with IDNA through ICU's UTS #46), IPv4 in all its legacy forms, IPv6, opaque hosts.
#include <unicode/uidna.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <climits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/encoding.hpp"
#include "base/url_detail.hpp"

namespace lumra::base::url_detail {
namespace {

// Turns the host part of a URL into its kind and serialized text. parse_host takes one of three
// routes: bracketed input goes through parse_ipv6, an opaque host is checked and percent-encoded
// as it stands, and other input is percent-decoded, repaired as UTF-8, mapped to ASCII and only
// then tested for being an IPv4 address. Addresses are parsed to numbers and printed again, so
// different spellings of one address end in the same text. The only state kept between calls is
// the ICU handle, opened on first need.
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool starts_with_xn(std::string_view label) {
  return label.size() >= 4 && ascii_lower(label[0]) == 'x' && ascii_lower(label[1]) == 'n' &&
         label[2] == '-' && label[3] == '-';
}

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Empty labels are kept, so "a..b" gives three parts and "a." two. Even an empty text gives one
// empty part, which is why callers may use back() without a check.
std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = text.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, dot - start));
    start = dot + 1;
  }
}

bool forbidden_host_code_point(unsigned char c) {
  // The explicit length 17 is needed because the first forbidden character is NUL, which would
  // otherwise end the literal at once.
  static constexpr std::string_view kForbidden("\0\t\n\r #/:<>?@[\\]^|", 17);
  return kForbidden.find(static_cast<char>(c)) != std::string_view::npos;
}

// Adds to the host set the remaining C0 controls, "%" and DEL. A "%" still present after
// percent-decoding, as in "a%zz", is refused through this set.
bool forbidden_domain_code_point(unsigned char c) {
  return forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// The IPv4 number parser; values beyond 32 bits saturate, which is enough to refuse them.
enum class NumberOutcome { ok, failure };
// The prefix picks the radix: "0x1F" is 31, "017" is 15, and "08" fails because 8 is no octal
// digit. A bare "0x" leaves no digits and counts as 0, while an empty part fails. `value` has a
// meaning only when the outcome is ok.
NumberOutcome parse_ipv4_number(std::string_view input, std::uint64_t& value) {
  if (input.empty()) return NumberOutcome::failure;
  int radix = 10;
  if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
    input.remove_prefix(2);
    radix = 16;
  } else if (input.size() >= 2 && input[0] == '0') {
    input.remove_prefix(1);
    radix = 8;
  }
  value = 0;
  // The cap lies above the largest limit parse_ipv4 applies, 2^32, so a capped value is still
  // refused. It also keeps the next multiplication by at most 16 far from overflowing 64 bits.
  constexpr std::uint64_t kCap = std::uint64_t{1} << 40;
  for (const char ch : input) {
    const auto c = static_cast<unsigned char>(ch);
    int digit = -1;
    if (radix == 16) {
      digit = hex_value(ch);
    } else if (is_digit(c) && c - '0' < radix) {
      digit = c - '0';
    }
    if (digit < 0) return NumberOutcome::failure;
    value = std::min(kCap, value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit));
  }
  return NumberOutcome::ok;
}

// Decides whether parse_host must treat a domain as IPv4. Only the last label counts, after
// dropping one trailing dot, so "1.2.3.4." and "foo.0x1" both qualify.
bool ends_in_a_number(std::string_view input) {
  std::vector<std::string_view> parts = split_dots(input);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  // All-digit labels qualify even when they are no valid number: "a.09" is sent to parse_ipv4 and
  // fails there instead of passing as a domain.
  if (!last.empty() &&
      std::all_of(last.begin(), last.end(), [](char c) { return is_digit(static_cast<unsigned char>(c)); }))
    return true;
  std::uint64_t ignored = 0;
  return parse_ipv4_number(last, ignored) == NumberOutcome::ok;
}

// UTS #46 processing with the URL Standard's settings: non-transitional, CheckBidi and
// CheckJoiners on, UseSTD3ASCIIRules off. ICU has no switch for CheckHyphens or
// VerifyDnsLength, which the Standard leaves off, so the errors only they raise are ignored.
const UIDNA* uts46() {
  // Initialized once, thread-safely, and kept for the life of the process. If ICU cannot open it,
  // the null stays and each domain that needs UTS #46 fails.
  static const UIDNA* const instance = [] {
    UErrorCode status = U_ZERO_ERROR;
    const UIDNA* idna = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                                            UIDNA_NONTRANSITIONAL_TO_UNICODE,
                                        &status);
    return U_SUCCESS(status) ? idna : nullptr;
  }();
  return instance;
}

constexpr std::uint32_t kIgnoredIdnaErrors = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                             UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                             UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

// The whole domain through UTS #46 ToASCII; none when it fails.
std::optional<std::string> uts46_to_ascii(std::string_view domain) {
  const UIDNA* idna = uts46();
  // The size limit keeps both the input length and the doubled buffer below within ICU's 32-bit
  // lengths.
  if (idna == nullptr || domain.size() > static_cast<std::size_t>(INT32_MAX / 4)) return std::nullopt;
  const auto length = static_cast<std::int32_t>(domain.size());
  std::string out(domain.size() * 2 + 64, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    const std::int32_t written = uidna_nameToASCII_UTF8(idna, domain.data(), length, out.data(),
                                                        static_cast<std::int32_t>(out.size()), &info, &status);
    // On overflow ICU reports the full length it needs, so one retry with that size is enough; a
    // second overflow falls through to the failure test.
    if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
      out.assign(static_cast<std::size_t>(written) + 1, '\0');
      continue;
    }
    // ICU reports faults of the name itself in info.errors while status still says success, so
    // both have to be tested.
    if (U_FAILURE(status) || (info.errors & ~kIgnoredIdnaErrors) != 0) return std::nullopt;
    out.resize(static_cast<std::size_t>(written));
    return out;
  }
  return std::nullopt;
}

HostParse parse_opaque_host(std::string_view input) {
  for (const char c : input) {
    if (forbidden_host_code_point(static_cast<unsigned char>(c)))
      return {.failure = UrlFailure::invalid_domain_character};
  }
  Host host{Url::HostKind::opaque, {}};
  append_encoded(host.text, input, EncodeSet::c0_control);
  return {.host = std::move(host)};
}

}  // namespace

// Accepts one to four parts, the last of which fills all the bytes the others leave. "127.1" has
// two parts: 127 goes to the top byte and 1 fills the lower 24 bits, giving 127.0.0.1.
std::optional<std::uint32_t> parse_ipv4(std::string_view input) {
  std::vector<std::string_view> parts = split_dots(input);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::array<std::uint64_t, 4> numbers{};
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (parse_ipv4_number(parts[i], numbers[i]) != NumberOutcome::ok) return std::nullopt;
  }
  const std::size_t count = parts.size();
  for (std::size_t i = 0; i + 1 < count; ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  const std::uint64_t last = numbers[count - 1];
  // With count parts the last one has 5 - count bytes: below 256 for four parts, below 2^32 for a
  // single one.
  if (last >= (std::uint64_t{1} << (8 * (5 - count)))) return std::nullopt;
  std::uint64_t address = last;
  for (std::size_t i = 0; i + 1 < count; ++i) address += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(address);
}

std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view input) {
  std::array<std::uint16_t, 8> address{};
  // `piece` is the index of the next 16-bit piece to write, and `compress` the index just after
  // the "::", where the pieces to be moved to the end begin.
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  // Returns an int so that -1, the end of input, differs from every byte value, NUL included.
  const auto at = [&](std::size_t i) -> int {
    return i < input.size() ? static_cast<unsigned char>(input[i]) : -1;
  };

  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    ++piece;
    compress = piece;
  }
  while (at(p) != -1) {
    // Guards the writes to address below: past this test piece is at most 7.
    if (piece == 8) return std::nullopt;
    if (at(p) == ':') {
      // A second "::" would leave the number of zero pieces ambiguous.
      if (compress) return std::nullopt;
      ++p;
      ++piece;
      compress = piece;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    while (length < 4 && at(p) != -1 && hex_value(static_cast<char>(at(p))) >= 0) {
      value = value * 16 + static_cast<unsigned>(hex_value(static_cast<char>(at(p))));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return std::nullopt;
      // The digits just read as hex belong to a dotted IPv4 tail, so step back and read them again
      // as decimal. The tail fills two pieces, hence the limit of 6 on the next line.
      p -= length;
      if (piece > 6) return std::nullopt;
      int numbers_seen = 0;
      while (at(p) != -1) {
        std::optional<unsigned> ipv4_piece;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return std::nullopt;
          }
        }
        if (at(p) == -1 || !is_digit(static_cast<unsigned char>(at(p)))) return std::nullopt;
        while (at(p) != -1 && is_digit(static_cast<unsigned char>(at(p)))) {
          const unsigned number = static_cast<unsigned>(at(p) - '0');
          if (!ipv4_piece) {
            // A first digit of 0 must stand alone: "0" is accepted, "01" is not.
            ipv4_piece = number;
          } else if (*ipv4_piece == 0) {
            return std::nullopt;
          } else {
            ipv4_piece = *ipv4_piece * 10 + number;
          }
          if (*ipv4_piece > 255) return std::nullopt;
          ++p;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    if (at(p) == ':') {
      ++p;
      // A single colon at the end is refused, as in "1:". In "1::" another colon follows, which
      // the next round takes as the compression.
      if (at(p) == -1) return std::nullopt;
    } else if (at(p) != -1) {
      return std::nullopt;
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress) {
    // Moves the pieces read after "::" to the end, last one first, leaving zeros between. For
    // "::1" compress is 1 and piece 2, so one swap exchanges address[1] with address[7].
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    // Without "::" exactly eight pieces are required.
    return std::nullopt;
  }
  return address;
}

std::string serialize_ipv4(std::uint32_t address) {
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    out += std::to_string((address >> shift) & 0xFF);
    if (shift > 0) out += '.';
  }
  return out;
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& address) {
  // The first longest run of two or more zero pieces is compressed to "::".
  std::size_t best_start = 8, best_length = 0;
  for (std::size_t i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && address[j] == 0) ++j;
    // The strict comparison keeps the earlier of two equally long runs. In 1:0:0:2:0:0:0:3 the
    // second run is longer, so the result is "1:0:0:2::3".
    if (j - i > best_length && j - i >= 2) {
      best_start = i;
      best_length = j - i;
    }
    i = j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "[";
  bool ignore0 = false;
  for (std::size_t i = 0; i < 8; ++i) {
    if (ignore0 && address[i] == 0) continue;
    ignore0 = false;
    if (i == best_start) {
      // After a preceding piece one colon is already written, so only a run at the very start
      // needs both.
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    const unsigned v = address[i];
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned digit = (v >> shift) & 0xF;
      // Leading zeros are dropped, but the last digit is always written, so a zero piece outside
      // the compressed run prints as "0".
      if (digit != 0 || started || shift == 0) {
        out += kHex[digit];
        started = true;
      }
    }
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

// Plain ASCII names only need lower-casing and skip ICU. A label starting with "xn--" goes through
// ICU even in ASCII, because its Punycode must be validated.
std::optional<std::string> domain_to_ascii(std::string_view domain) {
  const std::vector<std::string_view> labels = split_dots(domain);
  if (is_ascii(domain) && std::none_of(labels.begin(), labels.end(), starts_with_xn)) {
    std::string out(domain);
    for (char& c : out) c = ascii_lower(c);
    return out;
  }
  std::optional<std::string> out = uts46_to_ascii(domain);
  if (!out || out->empty()) return std::nullopt;
  return out;
}

HostParse parse_host(std::string_view input, bool opaque) {
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return {.failure = UrlFailure::invalid_ipv6};
    const auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return {.failure = UrlFailure::invalid_ipv6};
    return {.host = Host{Url::HostKind::ipv6, serialize_ipv6(*address)}};
  }
  if (opaque) return parse_opaque_host(input);
  // Decoding comes before the ASCII mapping, since escapes can spell non-ASCII letters; the repair
  // gives ICU well-formed UTF-8.
  const std::string domain = utf8_repair(percent_decode(input));
  std::optional<std::string> ascii = domain_to_ascii(domain);
  if (!ascii) return {.failure = UrlFailure::invalid_domain_name};
  // Checked after decoding and mapping because either can bring in a forbidden character: "a%2Fb"
  // has become "a/b" by now.
  for (const char c : *ascii) {
    if (forbidden_domain_code_point(static_cast<unsigned char>(c)))
      return {.failure = UrlFailure::invalid_domain_character};
  }
  if (ends_in_a_number(*ascii)) {
    const auto address = parse_ipv4(*ascii);
    if (!address) return {.failure = UrlFailure::invalid_ipv4};
    return {.host = Host{Url::HostKind::ipv4, serialize_ipv4(*address)}};
  }
  return {.host = Host{Url::HostKind::domain, std::move(*ascii)}};
}

}  // namespace lumra::base::url_detail
