// base64, hexadecimal, UTF-8 and White_Space.
#include "base/encoding.hpp"

#include <gtest/gtest.h>

#include <random>

namespace lumra::base {
namespace {

// Built from the range, not from a C string, so zero bytes are kept and the sizes stay equal.
// Comparing strings also gives readable failures.
std::string bytes_text(const std::vector<std::uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

TEST(Base64, EncodesAndDecodesTheRfcVectors) {
  struct Case {
    std::string plain, standard, unpadded;
  };
  // Lengths 0 to 6 go twice through the three possible endings: a full group, one byte left over
  // (two symbols and "==") and two bytes left over (three symbols and "=").
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plain);
    EXPECT_EQ(base64_encode(c.plain), c.standard);
    // None of these vectors contains "+" or "/", so both alphabets give the same symbols and the
    // two columns differ only in their padding.
    EXPECT_EQ(base64_encode(c.plain, Base64Alphabet::url_safe, false), c.unpadded);
    auto decoded = base64_decode(c.standard);
    ASSERT_TRUE(decoded.ok()) << decoded.error();
    EXPECT_EQ(bytes_text(*decoded), c.plain);
    auto unpadded = base64_decode(c.unpadded, Base64Alphabet::url_safe, Base64Padding::none);
    ASSERT_TRUE(unpadded.ok()) << unpadded.error();
    EXPECT_EQ(bytes_text(*unpadded), c.plain);
  }
}

TEST(Base64, AlphabetsDifferOnlyInTheLastTwoSymbols) {
  // Chosen so that its 24 bits split into 62, 63, 62, 63, the only two values that the alphabets
  // write differently.
  const std::string bytes = "\xfb\xff\xbf";
  EXPECT_EQ(base64_encode(bytes), "+/+/");
  EXPECT_EQ(base64_encode(bytes, Base64Alphabet::url_safe), "-_-_");
  // Each decoder refuses the other alphabet's symbols instead of accepting both.
  EXPECT_FALSE(base64_decode("-_-_").ok());
  EXPECT_FALSE(base64_decode("+/+/", Base64Alphabet::url_safe).ok());
}

TEST(Base64, StrictDecodingNamesTheFault) {
  struct Case {
    const char* name;
    std::string text;
    Base64Padding padding;
    std::string message;
  };
  // Symbols are named by their byte value in decimal and offsets count from 0. A padding sign in
  // the wrong place is itself the invalid symbol, 61. "QR==" is refused because R stands for 17,
  // binary 010001: one byte uses only its upper two bits, and the four spare ones must be zero. In
  // "QUJ=" the J, 9 or 001001, has two spare bits, 01.
  const Case cases[] = {
      {"space inside", "QUJD RA==", Base64Padding::required, "Invalid symbol 32, offset 4."},
      {"line break", "QUJD\nRA==", Base64Padding::required, "Invalid symbol 10, offset 4."},
      {"url-safe symbol", "ab-c", Base64Padding::required, "Invalid symbol 45, offset 2."},
      {"padding in the middle", "QQ==QUJD", Base64Padding::required, "Invalid symbol 61, offset 2."},
      {"padding then a symbol", "QQ=A", Base64Padding::required, "Invalid symbol 61, offset 2."},
      {"non-ASCII byte", "QU\xc3\xa9", Base64Padding::required, "Invalid symbol 195, offset 2."},
      {"one symbol left over", "QUJDR", Base64Padding::required, "Invalid input length: 5"},
      {"one symbol padded", "QUJDR===", Base64Padding::required, "Invalid input length: 8"},
      {"padding missing", "QQ", Base64Padding::required, "Invalid padding"},
      {"padding short", "QQ=", Base64Padding::required, "Invalid padding"},
      {"padding surplus", "QUI==", Base64Padding::required, "Invalid padding"},
      {"padding on a full group", "QUJD=", Base64Padding::required, "Invalid padding"},
      {"padding refused", "QQ==", Base64Padding::none, "Invalid padding"},
      {"wrong amount even if optional", "QQ=", Base64Padding::optional, "Invalid padding"},
      {"last symbol with spare bits (2)", "QR==", Base64Padding::required,
       "Invalid last symbol 82, offset 1."},
      {"last symbol with spare bits (3)", "QUJ=", Base64Padding::required,
       "Invalid last symbol 74, offset 2."},
      {"spare bits unpadded", "QUJ", Base64Padding::none, "Invalid last symbol 74, offset 2."},
  };
  for (const auto& c : cases) {
    auto decoded = base64_decode(c.text, Base64Alphabet::standard, c.padding);
    ASSERT_FALSE(decoded.ok()) << c.name;
    EXPECT_EQ(decoded.error(), c.message) << c.name;
  }
  // Optional padding means all of it or none: both forms pass here, while "QQ=" is refused in the
  // table above.
  EXPECT_TRUE(base64_decode("QQ", Base64Alphabet::standard, Base64Padding::optional).ok());
  EXPECT_TRUE(base64_decode("QQ==", Base64Alphabet::standard, Base64Padding::optional).ok());
  // The same input as the first case, now read as fields, so that the structured error and the
  // message cannot drift apart.
  const auto detailed = base64_decode_detailed("QUJD RA==");
  EXPECT_EQ(detailed.error.kind, Base64Error::Kind::invalid_symbol);
  EXPECT_EQ(detailed.error.symbol, ' ');
  EXPECT_EQ(detailed.error.offset, 4u);
}

TEST(Base64, RoundTripsEveryLengthInBothAlphabets) {
  // A fixed seed, so that a failure comes back with the same bytes on the next run.
  std::mt19937 random(7);
  for (std::size_t length = 0; length < 70; ++length) {
    std::vector<std::uint8_t> bytes(length);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
    for (const auto alphabet : {Base64Alphabet::standard, Base64Alphabet::url_safe}) {
      const std::string padded = base64_encode(bytes, alphabet, true);
      // Integer division rounds up to whole groups of three: 4 bytes give 6 / 3 * 4 = 8 symbols,
      // and 0 bytes give 0.
      EXPECT_EQ(padded.size(), (length + 2) / 3 * 4);
      auto back = base64_decode(padded, alphabet);
      ASSERT_TRUE(back.ok()) << back.error();
      EXPECT_EQ(*back, bytes);
      const std::string bare = base64_encode(bytes, alphabet, false);
      auto back_bare = base64_decode(bare, alphabet, Base64Padding::none);
      ASSERT_TRUE(back_bare.ok()) << back_bare.error();
      EXPECT_EQ(*back_bare, bytes);
    }
  }
  // 32 bytes: the device secret's 44 characters ending in one "=".
  const std::string secret = base64_encode(std::vector<std::uint8_t>(32, 0xAB));
  EXPECT_EQ(secret.size(), 44u);
  // find returns the first "=", so finding it at 43, the last position of 44, also proves that
  // there is only one.
  EXPECT_EQ(secret.find('='), 43u);
}

TEST(Base64, AppendingFromUtf16AgreesWithTheStrictDecoderAndLeavesRefusedInputOut) {
  // Widens char by char, which is right only for ASCII: where char is signed, a byte above 127
  // would turn into a different code unit. The two refused texts with other characters are
  // therefore written as u"" literals.
  const auto u16 = [](std::string_view text) { return std::u16string(text.begin(), text.end()); };
  // Accepted: every length, padded or not, appended after what the buffer held.
  for (std::size_t n = 0; n < 40; ++n) {
    std::string plain;
    // Starts at 250 and wraps around at 256, giving 250, 31, 68 and so on, so that high bytes are
    // covered too.
    for (std::size_t i = 0; i < n; ++i) plain.push_back(static_cast<char>(i * 37 + 250));
    const std::string padded = base64_encode(plain);
    // Without padding, find returns npos and substr keeps the whole text, so for lengths divisible
    // by three both forms are the same.
    for (const std::string& text : {padded, padded.substr(0, padded.find('='))}) {
      // The 7 and 8 must still be in front afterwards, which shows that the result is appended and
      // does not replace the content.
      std::vector<std::uint8_t> out{7, 8};
      ASSERT_TRUE(base64_decode_append(u16(text), out)) << text;
      EXPECT_EQ(bytes_text(out), std::string("\x07\x08") + plain) << text;
    }
  }
  // Refused, with the buffer left as it was.
  const std::u16string refused[] = {
      u16("Zg="), u16("Zm9v="), u16("Z==="), u16("Zh=="), u16("Zm9="), u16("Zm9v!A=="), u16("Zm 9v"), u16("Zm=v"),
      u16("A"), u16("Zm9vY"), u16("Zm-_"), std::u16string(u"Zm9\u00e9"), std::u16string(u"Zm9\u0176"),
  };
  for (const auto& text : refused) {
    std::vector<std::uint8_t> out{1, 2, 3};
    EXPECT_FALSE(base64_decode_append(text, out)) << std::string(text.begin(), text.end());
    EXPECT_EQ(out, (std::vector<std::uint8_t>{1, 2, 3}));
  }
}

TEST(Hex, EncodesLowerCaseAndDecodesEitherCase) {
  // The length is given because the data starts with a zero byte, where a plain C string would
  // end.
  EXPECT_EQ(hex_encode(std::string_view("\x00\x01\xab\xff", 4)), "0001abff");
  EXPECT_EQ(hex_encode(std::string_view()), "");
  const auto decoded = hex_decode("0001ABff");
  ASSERT_TRUE(decoded);
  EXPECT_EQ(bytes_text(*decoded), std::string("\x00\x01\xab\xff", 4));
  // An odd number of digits, other letters, a leading space and the prefix "0x" are each refused;
  // nothing is skipped or filled up.
  for (const char* bad : {"0", "abc", "0g", "zz", " 00", "0x00"}) EXPECT_FALSE(hex_decode(bad)) << bad;
}

TEST(Hex, DigitValuesStopAtTheEdgesOfEachRange) {
  struct Case {
    char c;
    int value;
  } cases[] = {
      {'0', 0},   {'9', 9},   {'a', 10},  {'f', 15},  {'A', 10},  {'F', 15},   {'/', -1},
      {':', -1},  {'@', -1},  {'G', -1},  {'`', -1},  {'g', -1},  {'\0', -1},  {' ', -1},
      {'x', -1},  {static_cast<char>(0x80), -1},      {static_cast<char>(0xB0), -1},
      {static_cast<char>(0xE1), -1},                  {static_cast<char>(0xFF), -1},
  };
  for (const Case& c : cases) EXPECT_EQ(hex_value(c.c), c.value) << static_cast<int>(static_cast<unsigned char>(c.c));
}

TEST(Utf8, ValidationFollowsTheWellFormedTable) {
  struct Case {
    const char* name;
    std::string text;
    // Where the ill-formed sequence starts, not the byte that breaks it: "\xe2\x82x" gives 0
    // although the x at 2 is what cuts it short. No value means the text is valid.
    std::optional<std::size_t> first_bad;
  };
  const Case cases[] = {
      {"empty", "", std::nullopt},
      {"ASCII with NUL", std::string("a\0b", 3), std::nullopt},
      {"two bytes", "\xc3\xa9", std::nullopt},
      {"three bytes", "\xe2\x82\xac", std::nullopt},
      {"four bytes", "\xf0\x9f\x98\x80", std::nullopt},
      {"highest code point", "\xf4\x8f\xbf\xbf", std::nullopt},
      {"last before surrogates", "\xed\x9f\xbf", std::nullopt},
      {"overlong two-byte slash", "a\xc0\xaf", 1},
      {"C1 lead", "\xc1\xbf", 0},
      {"overlong three-byte", "\xe0\x80\xaf", 0},
      {"overlong four-byte", "\xf0\x80\x80\xaf", 0},
      {"surrogate", "ab\xed\xa0\x80", 2},
      {"above U+10FFFF", "\xf4\x90\x80\x80", 0},
      {"F5 lead", "\xf5\x80\x80\x80", 0},
      {"lone continuation", "abc\x80", 3},
      {"truncated at end", "\xe2\x82", 0},
      {"truncated before ASCII", "\xe2\x82x", 0},
      {"FF byte", "x\xff", 1},
      {"byte-order mark is valid UTF-8", "\xef\xbb\xbf", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(first_invalid_utf8(c.text), c.first_bad) << c.name;
    // Derived from the same column, so the two functions cannot disagree on any case.
    EXPECT_EQ(is_valid_utf8(c.text), !c.first_bad.has_value()) << c.name;
  }
}

TEST(Utf8, LossyDecodingReplacesMaximalSubparts) {
  // The Unicode Standard's example: each maximal ill-formed subpart gives one U+FFFD.
  const std::string input = "\x61\xf1\x80\x80\xe1\x80\xc2\x62\x80\x63\x80\xbf\x64";
  const std::string r = "\xef\xbf\xbd";
  EXPECT_EQ(utf8_lossy(input), "a" + r + r + r + "b" + r + "c" + r + r + "d");
  EXPECT_EQ(utf8_lossy("caf\xc3\xa9"), "caf\xc3\xa9");
  // ED may be followed only by 80 to 9F, so A0 ends the sequence after one byte, and A0 and 80 are
  // then bad on their own.
  EXPECT_EQ(utf8_lossy("\xed\xa0\x80"), r + r + r);  // a surrogate: three subparts
  EXPECT_EQ(utf8_lossy("\xf0\x9f\x98"), r);          // a cut four-byte sequence: one
}

TEST(WhiteSpace, TrimsExactlyTheWhiteSpaceProperty) {
  const char32_t white[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,   0x1680,
                            0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
                            0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  int count = 0;
  // Counts the matches among the code points up to 0x10FFF. A count of 25, together with the check
  // that each of the 25 listed ones matches, proves that there are no others in that range.
  for (char32_t c = 0; c < 0x11000; ++c) count += is_white_space(c) ? 1 : 0;
  EXPECT_EQ(count, 25);
  for (const char32_t c : white) EXPECT_TRUE(is_white_space(c)) << std::hex << static_cast<unsigned>(c);
  // Look-alikes that are not White_Space.
  for (const char32_t c : {0x200B, 0x180E, 0xFEFF, 0x00, 0x1C, 0x2060}) {
    EXPECT_FALSE(is_white_space(c)) << std::hex << static_cast<unsigned>(c);
  }

  struct Case {
    const char* name;
    std::string text, trimmed;
  };
  // Trimming works on whole characters: U+200B (E2 80 8B) shares its first two bytes with the
  // white space U+2003 (E2 80 83) and still stays. An ill-formed byte is not white space, so it
  // ends the trimming: after " x\xff " loses its last space, the FF is kept.
  const Case cases[] = {
      {"nothing to trim", "abc", "abc"},
      {"ASCII both ends", " \t\r\nabc\n ", "abc"},
      {"inner space kept", "  a b  ", "a b"},
      {"no-break and ideographic", "\xc2\xa0\xe3\x80\x80x\xe2\x80\xaf", "x"},
      {"next line and separators", "\xc2\x85\xe2\x80\xa8x\xe2\x80\xa9", "x"},
      {"only white space", " \xe2\x80\x83\t", ""},
      {"zero-width space stays", "\xe2\x80\x8bx\xe2\x80\x8b", "\xe2\x80\x8bx\xe2\x80\x8b"},
      {"byte-order mark stays", "\xef\xbb\xbfx", "\xef\xbb\xbfx"},
      {"ill-formed end stops", " x\xff ", "x\xff"},
      {"cut sequence at end", " x\xe2\x80", "x\xe2\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_white_space(c.text), c.trimmed) << c.name;
}

}  // namespace
}  // namespace lumra::base
