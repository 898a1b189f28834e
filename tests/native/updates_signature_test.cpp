// Release signatures made with the real signing tool under a key made for the test: both
// algorithms, both line ends, tampering, other keys, bad base64, bad formats, and the version
// bound into the trusted comment.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "base/encoding.hpp"
#include "support/updates.hpp"
#include "updates/signature.hpp"

namespace lumra::updates {
namespace {

using testing::TestSigner;

// Copies by length, so a zero byte does not end the data and an empty view gives an empty vector.
std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// Signature and key texts are handed to the verifier as base64 of the whole text. The second line
// inside each text is base64 again, so a test that edits that line encodes twice.
std::string b64(std::string_view s) { return base::base64_encode(s); }

// Puts a carriage return before every line feed, so "a\nb\n" becomes "a\r\nb\r\n". A text that
// already has CRLF ends would get a second carriage return.
std::string crlf(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// Replaces line `index` (0-based) of a text.
std::string with_line(const std::string& text, std::size_t index, const std::string& line) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  // The comparison includes text.size() so that a text ending in a line feed yields a last, empty
  // line. "a\nb\n" splits into "a", "b" and "", and joining them again restores the final line
  // feed.
  while (start <= text.size()) {
    const std::size_t lf = text.find('\n', start);
    if (lf == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, lf - start));
    start = lf + 1;
  }
  // An index past the last line throws from at(), so a mistaken row ends its test instead of
  // leaving the text unchanged.
  lines.at(index) = line;
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
  return out;
}

// The text must have at least `index` line feeds: a missing one makes find return npos, and npos +
// 1 wraps to 0, back to the first line. A last line without a line feed works, because substr cuts
// the oversized count at the end of the text.
std::string line_of(const std::string& text, std::size_t index) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < index; ++i) start = text.find('\n', start) + 1;
  return text.substr(start, text.find('\n', start) - start);
}

// The signature line with its second byte (the algorithm letter) replaced.
std::string with_algorithm(const std::string& sig_text, char letter) {
  auto raw = base::base64_decode(line_of(sig_text, 1));
  EXPECT_TRUE(raw.ok());
  (*raw)[1] = static_cast<std::uint8_t>(letter);
  return with_line(sig_text, 1, base::base64_encode(*raw));
}

// Two signers are made once for the suite and shared by its tests: signer_ makes the signatures
// that belong to the key under test, and other_ stands for a foreign key. The tests must not alter
// them, since a change would carry over into the tests that run later. Each test gets its own
// package_.
class SignatureTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    signer_ = std::make_unique<TestSigner>();
    other_ = std::make_unique<TestSigner>();
  }
  static void TearDownTestSuite() {
    signer_.reset();
    other_.reset();
  }
  static inline std::unique_ptr<TestSigner> signer_;
  static inline std::unique_ptr<TestSigner> other_;
  const std::string package_ = "!<arch>\ndebian-binary   a package body";
};

TEST_F(SignatureTest, GoodSignaturesVerify) {
  struct Case {
    const char* name;
    std::string data;
    bool legacy;
    bool crlf_sig;
    bool crlf_key;
    std::string comment;
    std::string announced;
  };
  // Each row is a signature that must pass. "vv0.18.0" matches 0.18.0, so more than one leading
  // "v" is skipped, and a second version field is ignored even when it says something else. The
  // empty file shows that having no data is not an error.
  const Case cases[] = {
      {"prehashed", package_, false, false, false, "timestamp:1\tversion:0.18.0", "0.18.0"},
      {"legacy", package_, true, false, false, "version:0.18.0\tfile:x.deb", "0.18.0"},
      {"crlf signature", package_, false, true, false, "version:0.18.0", "0.18.0"},
      {"crlf key", package_, true, false, true, "version:0.18.0", "0.18.0"},
      {"empty file", "", false, false, false, "version:0.18.0", "0.18.0"},
      {"leading v", package_, false, false, false, "version:vv0.18.0", "0.18.0"},
      {"pre-release and build", package_, false, false, false, "version:1.0.0-rc.1+b7", "1.0.0-rc.1+b7"},
      {"first version field counts", package_, false, false, false, "version:0.18.0\tversion:9.9.9",
       "0.18.0"},
  };
  for (const Case& c : cases) {
    // The signature is made first and its line ends are changed afterwards. It still verifies, so
    // the added carriage returns must be dropped before the trusted comment is checked.
    std::string sig = signer_->signature_text(c.data, c.comment, c.legacy);
    if (c.crlf_sig) sig = crlf(sig);
    const std::string key = c.crlf_key ? b64(crlf(signer_->pubkey_text())) : signer_->pubkey_base64();
    auto verified = verify_update_signature(bytes_of(c.data), b64(sig), key, c.announced, true);
    EXPECT_TRUE(verified.ok()) << c.name << ": " << verified.error();
  }
}

TEST_F(SignatureTest, RefusedSignatures) {
  // The text has four lines, which the rows below address by index: 0 the untrusted comment, 1 the
  // signature, 2 the trusted comment and 3 the global signature over it.
  const std::string good = signer_->signature_text(package_, "timestamp:1\tversion:0.18.0");
  const std::string legacy = signer_->signature_text(package_, "version:0.18.0", true);
  const std::string key = signer_->pubkey_base64();
  std::string tampered_comment = good;
  // The replacement has the same length and leaves the version field alone, so the version rule
  // would still pass. The refusal has to come from the signature that covers the comment.
  tampered_comment.replace(tampered_comment.find("timestamp:1"), 11, "timestamp:2");
  std::string tampered_data = package_;
  // Flips the lowest bit of the last byte; the length stays the same.
  tampered_data.back() ^= 1;
  const std::string mismatch =
      "The update was signed for version 0.18.1 but the update endpoint announced version 0.18.0. The "
      "endpoint "
      "response may have been tampered with to force installing a different release.";

  struct Case {
    const char* name;
    std::string data;
    std::string sig_base64;
    std::string key_base64;
    std::string announced;
    std::string error;
  };
  // Each row spoils one thing, and the exact error shows which check caught it. Base64 errors give
  // the character code and its position: a line feed inserted at 20 is "symbol 10, offset 20", and
  // the "*" in "not*base64" is "symbol 42, offset 3". The blank in "version: 0.18.0" counts as
  // part of the version, hence two spaces in that message. In the "three lines" row, rfind starts
  // before the final line feed, so the cut falls after the trusted comment.
  const Case cases[] = {
      {"tampered package", tampered_data, b64(good), key, "0.18.0", std::string(kVerificationFailed)},
      {"tampered package, legacy", tampered_data, b64(legacy), key, "0.18.0",
       std::string(kVerificationFailed)},
      {"tampered trusted comment", package_, b64(tampered_comment), key, "0.18.0",
       std::string(kVerificationFailed)},
      {"prehashed tag on a legacy signature", package_, b64(with_algorithm(legacy, 'D')), key, "0.18.0",
       std::string(kVerificationFailed)},
      {"other key", package_, b64(other_->signature_text(package_, "version:0.18.0")), key, "0.18.0",
       std::string(kKeyMismatch)},
      {"unknown algorithm", package_, b64(with_algorithm(good, 'x')), key, "0.18.0",
       std::string(kUnsupportedAlgorithm)},
      {"no version field", package_, b64(signer_->signature_text(package_, "timestamp:1\tfile:x")), key,
       "0.18.0", std::string(kUnsignedVersion)},
      {"upper-case field name", package_, b64(signer_->signature_text(package_, "Version:0.18.0")), key,
       "0.18.0", std::string(kUnsignedVersion)},
      {"other version", package_, b64(signer_->signature_text(package_, "version:0.18.1")), key, "0.18.0",
       mismatch},
      {"build metadata counts", package_, b64(signer_->signature_text(package_, "version:0.18.0+x")), key,
       "0.18.0",
       "The update was signed for version 0.18.0+x but the update endpoint announced version 0.18.0. The "
       "endpoint "
       "response may have been tampered with to force installing a different release."},
      {"space after the colon", package_, b64(signer_->signature_text(package_, "version: 0.18.0")), key,
       "0.18.0",
       "The update was signed for version  0.18.0 but the update endpoint announced version 0.18.0. The "
       "endpoint "
       "response may have been tampered with to force installing a different release."},
      // Outer base64.
      {"signature with a line break", package_, b64(good).insert(20, "\n"), key, "0.18.0",
       "Invalid symbol 10, offset 20."},
      {"signature with a space", package_, b64(good).insert(8, " "), key, "0.18.0",
       "Invalid symbol 32, offset 8."},
      {"signature without padding", package_,
       [&] {
         // The row needs padding to strip, so the length of `good` plus one byte must not be a
         // multiple of three; base64 would then end without "=" and the loop would remove nothing.
         std::string s = b64(good + "x");
         while (s.back() == '=') s.pop_back();
         return s;
       }(),
       key, "0.18.0", "Invalid padding"},
      {"key not base64", package_, b64(good), "not*base64", "0.18.0", "Invalid symbol 42, offset 3."},
      {"signature not UTF-8", package_, b64("\xff\xfe"), key, "0.18.0",
       "The signature " + b64("\xff\xfe") +
           " could not be decoded, please check if it is a valid base64 string. The signature must be the "
           "contents "
           "of the .sig file made when the release was signed, as a string."},
      // Inner formats.
      {"key of one line", package_, b64(good), b64("untrusted comment: k"), "0.18.0",
       std::string(kMalformedSignatureData)},
      {"empty key", package_, b64(good), "", "0.18.0", std::string(kMalformedSignatureData)},
      {"short key line", package_, b64(good), b64("c\n" + b64("Ed12345678") + "\n"), "0.18.0",
       std::string(kMalformedSignatureData)},
      {"key algorithm", package_, b64(good),
       [&] {
         // The key text has the same shape as a signature: a comment line, then base64 that starts
         // with the algorithm tag. Here the tag's first byte changes, where with_algorithm()
         // changes the second.
         const std::string text = signer_->pubkey_text();
         auto raw = base::base64_decode(line_of(text, 1));
         (*raw)[0] = 'X';
         return b64(with_line(text, 1, base::base64_encode(*raw)));
       }(),
       "0.18.0", std::string(kUnsupportedAlgorithm)},
      {"three lines", package_, b64(good.substr(0, good.rfind('\n', good.size() - 2))), key, "0.18.0",
       std::string(kMalformedSignatureData)},
      {"short signature line", package_, b64(with_line(good, 1, b64("EDshort"))), key, "0.18.0",
       std::string(kMalformedSignatureData)},
      {"trusted comment prefix", package_, b64(with_line(good, 2, "trusted comment:version:0.18.0")), key,
       "0.18.0", std::string(kMalformedSignatureData)},
      {"global signature size", package_, b64(with_line(good, 3, b64("short"))), key, "0.18.0",
       std::string(kMalformedSignatureData)},
      {"base64 inside the signature line", package_, b64(with_line(good, 1, line_of(good, 1) + " ")), key,
       "0.18.0", std::string(kMalformedSignatureData)},
  };
  for (const Case& c : cases) {
    auto verified = verify_update_signature(bytes_of(c.data), c.sig_base64, c.key_base64, c.announced, true);
    // The assertion ends the test here, because a result that passed has no error to compare on
    // the next line.
    ASSERT_FALSE(verified.ok()) << c.name;
    EXPECT_EQ(verified.error(), c.error) << c.name;
  }
}

// The check over a file reads it in chunks: sizes around the chunk size, both algorithms, every
// byte position covered (a flip at the start, a chunk boundary and the end is refused).
TEST_F(SignatureTest, PackagesAreVerifiedFromTheirFile) {
  testing::ScratchDir dir;
  // 3 * 65536 + 17 is 196625 bytes: three full chunks and a last, short read of 17.
  std::string big(3 * 65536 + 17, '\0');
  // The term i * 131 alone would repeat every 256 bytes and make all chunks equal. Adding i / 7
  // shifts the pattern from chunk to chunk, so a chunk that is skipped, repeated or read out of
  // order changes the result.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
  struct Case {
    const char* name;
    std::string data;
    bool legacy;
  };
  const Case cases[] = {
      {"small, prehashed", package_, false},
      {"small, legacy", package_, true},
      {"empty, legacy", "", true},
      {"one chunk exactly", big.substr(0, 65536), false},
      {"several chunks, prehashed", big, false},
      {"several chunks, legacy", big, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The counter gives each case a file of its own, so no case reads what an earlier one left
    // behind.
    const auto file = dir.path() / ("package-" + std::to_string(n++));
    testing::write_whole(file, c.data);
    const std::string sig = signer_->signature(c.data, "version:0.18.0", c.legacy);
    auto verified = verify_update_signature_file(file, sig, signer_->pubkey_base64(), "0.18.0", true);
    EXPECT_TRUE(verified.ok()) << verified.error();
    // The same signature under another announced version still fails on the version.
    EXPECT_FALSE(verify_update_signature_file(file, sig, signer_->pubkey_base64(), "0.18.1", true).ok());
    // An empty package has no byte to flip, and size() - 1 would wrap around to a huge index.
    if (c.data.empty()) continue;
    // The middle position is the first byte of the second chunk, cut back to the last byte for
    // shorter data. With exactly 65536 bytes it becomes 65535, the same as the third position;
    // only the larger packages really test the boundary.
    for (const std::size_t at : {std::size_t{0}, std::min<std::size_t>(65536, c.data.size() - 1), c.data.size() - 1}) {
      // Starts from the untouched data each time, so exactly one byte differs from what was
      // signed.
      std::string tampered = c.data;
      tampered[at] ^= 0x01;
      testing::write_whole(file, tampered);
      auto refused = verify_update_signature_file(file, sig, signer_->pubkey_base64(), "0.18.0", true);
      ASSERT_FALSE(refused.ok()) << "flip at " << at;
      EXPECT_EQ(refused.error(), std::string(kVerificationFailed)) << "flip at " << at;
    }
    // One byte more or less is another file.
    testing::write_whole(file, c.data + "x");
    // For the package of exactly one chunk, the extra byte lies alone in a second chunk. A reader
    // that stopped after the first full chunk would accept it.
    EXPECT_FALSE(verify_update_signature_file(file, sig, signer_->pubkey_base64(), "0.18.0", true).ok());
    testing::write_whole(file, c.data.substr(0, c.data.size() - 1));
    EXPECT_FALSE(verify_update_signature_file(file, sig, signer_->pubkey_base64(), "0.18.0", true).ok());
  }
  // A file that is not there fails with the system's words, after the signature was read.
  const std::string sig = signer_->signature(package_, "version:0.18.0");
  // Signature, key and version are all good, so opening the file is the one step left that can
  // fail. The expected words are the system's English text for ENOENT.
  auto missing = verify_update_signature_file(dir.path() / "absent", sig, signer_->pubkey_base64(), "0.18.0", true);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "No such file or directory");
}

TEST(SignedVersion, Rule) {
  struct Case {
    const char* comment;
    const char* announced;
    bool require;
    bool passes;
  };
  // These rows test the version rule alone, with no key or signature. Fields are separated by tabs
  // and the name must match as a whole, so "versions:" and "xversion:" count as no version field.
  // Whether a missing field passes depends on `require`. Pre-release names are compared with their
  // case, so rc.1 and RC.1 differ.
  const Case cases[] = {
      {"version:0.18.0", "0.18.0", true, true},
      {"a\tversion:v0.18.0\tb", "0.18.0", true, true},
      {"version:0.18.0", "0.18.1", true, false},
      {"version:0.18", "0.18", true, true},  // neither reads as a version: the texts are equal
      {"version:0.18", "0.18.0", true, false},
      {"versions:0.18.0", "0.18.0", true, false},
      {"xversion:0.18.0", "0.18.0", true, false},
      {"timestamp:1", "0.18.0", false, true},  // no field, no demand
      {"", "0.18.0", true, false},
      {"version:0.18.0-rc.1", "0.18.0-RC.1", true, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(signed_version_matches(c.comment, c.announced, c.require).ok(), c.passes)
        << c.comment << " / " << c.announced;
}

}  // namespace
}  // namespace lumra::updates
