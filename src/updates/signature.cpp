// Release signature verification on libsodium.
#include "updates/signature.hpp"

#include <sodium.h>

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <functional>
#include <optional>
#include <vector>

#include "base/encoding.hpp"
#include "base/files.hpp"
#include "base/semver.hpp"

namespace lumra::updates {

namespace {

// Decides whether a package was signed by a given key and whether its signature agrees with the
// announced version. Both public entry points hand a reader callback to verify_signature_of, which
// decodes the key and signature texts and compares their key ids before the reader feeds the
// package into a MessageHash. The package signature is checked first, then the global signature
// over that signature and the trusted comment. The version inside the comment is read last,
// because until then nothing has shown that the comment belongs to this key. The first fault ends
// the run and comes back as an error text.
constexpr std::size_t kKeyBytes = 42;        // tag, key id, public key
// Both layouts start with two tag bytes and the eight-byte key id, so a key is 2 + 8 + 32 = 42
// bytes and a signature 2 + 8 + 64 = 74.
constexpr std::size_t kSignatureBytes = 74;  // tag, key id, signature
constexpr std::size_t kKeyIdBytes = 8;
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

// Outer layer: strict standard base64 of a UTF-8 text.
base::Result<std::string> decode_text(std::string_view base64) {
  base::Base64Decoded decoded = base::base64_decode_detailed(base64);
  if (!decoded.bytes) return base::error(decoded.error.message());
  std::string text(decoded.bytes->begin(), decoded.bytes->end());
  // Input that is sound base64 but not UTF-8 fails here; base64 faults have already returned the
  // decoder's own message.
  if (!base::is_valid_utf8(text))
    return base::error(
        "The signature " + std::string(base64) +
        " could not be decoded, please check if it is a valid base64 string. The signature must be "
        "the contents of the .sig file made when the release was signed, as a string.");
  return text;
}

// Lines split at line feeds; a carriage return right before a line feed goes with it.
std::vector<std::string_view> split_lines(std::string_view text) {
  // The views point into `text`, so the caller's string has to outlive them.
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (true) {
    const std::size_t lf = text.find('\n', start);
    // The piece after the last line feed is kept even when empty: "a\nb\n" gives three lines and
    // an empty text gives one. A carriage return at the end of this last piece stays.
    if (lf == std::string_view::npos) {
      lines.push_back(text.substr(start));
      return lines;
    }
    std::string_view line = text.substr(start, lf - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = lf + 1;
  }
}

// Inner layer: a line that must decode to exactly `size` bytes.
std::optional<std::vector<std::uint8_t>> decode_line(std::string_view line, std::size_t size) {
  base::Base64Decoded decoded = base::base64_decode_detailed(line);
  // The exact size is what lets the callers copy from fixed offsets without further bounds checks.
  if (!decoded.bytes || decoded.bytes->size() != size) return std::nullopt;
  return std::move(*decoded.bytes);
}

struct PublicKey {
  std::array<std::uint8_t, kKeyIdBytes> id{};
  std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> key{};
};

// `signature` covers the package or its digest, while `global_signature` covers the bytes of
// `signature` followed by `trusted_comment`.
struct Signature {
  bool prehashed = false;
  std::array<std::uint8_t, kKeyIdBytes> id{};
  std::array<std::uint8_t, crypto_sign_BYTES> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, crypto_sign_BYTES> global_signature{};
};

// Uses the second line alone. The first line's content is ignored, and so are lines after the
// second, so a trailing line feed does no harm.
base::Result<PublicKey> read_public_key(std::string_view text) {
  const std::vector<std::string_view> lines = split_lines(text);
  if (lines.size() < 2) return base::error(std::string(kMalformedSignatureData));
  const auto bytes = decode_line(lines[1], kKeyBytes);
  if (!bytes) return base::error(std::string(kMalformedSignatureData));
  // Either tag is accepted for a key and has no further effect; the tag in the signature chooses
  // how the package is hashed.
  if ((*bytes)[0] != 0x45 || ((*bytes)[1] != 0x64 && (*bytes)[1] != 0x44))
    return base::error(std::string(kUnsupportedAlgorithm));
  PublicKey key;
  // Bytes 2 to 9 are the key id and bytes 10 to 41 the key itself.
  std::copy(bytes->begin() + 2, bytes->begin() + 10, key.id.begin());
  std::copy(bytes->begin() + 10, bytes->end(), key.key.begin());
  return key;
}

base::Result<Signature> read_signature(std::string_view text) {
  const std::vector<std::string_view> lines = split_lines(text);
  if (lines.size() < 4) return base::error(std::string(kMalformedSignatureData));
  const auto bytes = decode_line(lines[1], kSignatureBytes);
  const auto global = decode_line(lines[3], crypto_sign_BYTES);
  if (!bytes || !global || lines[2].size() < kTrustedPrefix.size() ||
      lines[2].substr(0, kTrustedPrefix.size()) != kTrustedPrefix)
    return base::error(std::string(kMalformedSignatureData));
  if ((*bytes)[0] != 0x45 || ((*bytes)[1] != 0x64 && (*bytes)[1] != 0x44))
    return base::error(std::string(kUnsupportedAlgorithm));
  Signature sig;
  sig.prehashed = (*bytes)[1] == 0x44;
  std::copy(bytes->begin() + 2, bytes->begin() + 10, sig.id.begin());
  std::copy(bytes->begin() + 10, bytes->end(), sig.signature.begin());
  // The rest of the line is kept byte for byte, since the global signature is computed over
  // exactly this text without the prefix.
  sig.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
  std::copy(global->begin(), global->end(), sig.global_signature.begin());
  return sig;
}

// Removes each leading lowercase "v", so "vv1.2.0" becomes "1.2.0"; a capital "V" stays.
std::string_view strip_leading_v(std::string_view text) {
  while (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  return text;
}

}  // namespace

base::Result<void> signed_version_matches(std::string_view trusted_comment,
                                          std::string_view announced_version, bool require_signed_version) {
  std::optional<std::string_view> field;
  std::size_t start = 0;
  while (true) {
    const std::size_t tab = trusted_comment.find('\t', start);
    const std::string_view part =
        trusted_comment.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start);
    // Fields are separated by tabs and the first match wins: "file:a\tversion:v1.4.0" is passed
    // over at "file:a" and then yields "v1.4.0".
    if (part.substr(0, 8) == "version:") {
      field = part.substr(8);
      break;
    }
    if (tab == std::string_view::npos) break;
    start = tab + 1;
  }
  // A comment without the field passes unless the caller demands one, so the version check is
  // optional for such signatures.
  if (!field) {
    if (require_signed_version) return base::error(std::string(kUnsignedVersion));
    return {};
  }
  const std::optional<base::Semver> signed_version = base::parse_semver(strip_leading_v(*field));
  const std::optional<base::Semver> announced = base::parse_semver(strip_leading_v(announced_version));
  bool same = false;
  // Build metadata is compared as well, although semantic version precedence ignores it: "1.2.0+a"
  // and "1.2.0+b" do not match, while "v1.2.0" and "1.2.0" do.
  if (signed_version && announced) {
    same = signed_version->major == announced->major && signed_version->minor == announced->minor &&
           signed_version->patch == announced->patch &&
           signed_version->pre_release == announced->pre_release && signed_version->build == announced->build;
  } else {
    // If either side is not a semantic version, the unstripped texts must be identical, so
    // "nightly" matches only "nightly".
    same = *field == announced_version;
  }
  if (same) return {};
  return base::error(
      "The update was signed for version " + std::string(*field) +
      " but the update endpoint announced version " + std::string(announced_version) +
      ". The endpoint response may have been tampered with to force installing a different release.");
}

namespace {

// s < L, the order of the base point, as the Ed25519 rules require of a signature's scalar.
bool scalar_is_canonical(const std::uint8_t* s) {
  static constexpr std::array<std::uint8_t, 32> kOrder = {
      0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};
  // The bytes are stored least significant first, so the comparison runs from index 31 down and
  // the first difference decides. With a top byte of 0x0f the scalar is below 0x10 and accepted at
  // once; with 0x11 it is refused.
  for (std::size_t i = kOrder.size(); i-- > 0;) {
    if (s[i] < kOrder[i]) return true;
    if (s[i] > kOrder[i]) return false;
  }
  // All bytes were equal, and s must be strictly less than L.
  return false;
}

// The hash of one message, fed in chunks: BLAKE2b-512 for the prehashed form, or the
// SHA-512 of R || A || M that an Ed25519 verification needs, so that neither form has to hold
// the whole package in memory.
class MessageHash {
 public:
  MessageHash(const Signature& sig, const PublicKey& key) : prehashed_(sig.prehashed) {
    if (prehashed_) {
      crypto_generichash_init(&blake_, nullptr, 0, crypto_generichash_BYTES_MAX);
    } else {
      crypto_hash_sha512_init(&sha_);
      // R is the first 32 bytes of the signature. R and then A must be absorbed before any package
      // byte, which is why the constructor needs both signature and key.
      crypto_hash_sha512_update(&sha_, sig.signature.data(), 32);
      crypto_hash_sha512_update(&sha_, key.key.data(), key.key.size());
    }
  }
  void update(std::span<const std::uint8_t> chunk) {
    if (chunk.empty()) return;
    if (prehashed_)
      crypto_generichash_update(&blake_, chunk.data(), chunk.size());
    else
      crypto_hash_sha512_update(&sha_, chunk.data(), chunk.size());
  }
  // Finalizes the hash state, so it may be called once, after the last update.
  bool verify(const Signature& sig, const PublicKey& key) {
    if (prehashed_) {
      std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
      crypto_generichash_final(&blake_, digest.data(), digest.size());
      // In the prehashed form the signed message is the 64-byte digest, not the package.
      return crypto_sign_verify_detached(sig.signature.data(), digest.data(), digest.size(), key.key.data()) == 0;
    }
    // [s]B == R + [h]A, with R and A valid points of the main subgroup and s canonical.
    std::array<std::uint8_t, crypto_hash_sha512_BYTES> wide{};
    crypto_hash_sha512_final(&sha_, wide.data());
    std::array<std::uint8_t, 32> h{}, sb{}, ha{}, sum{};
    // The 64-byte hash is reduced modulo L to the 32-byte scalar h that the multiplication takes.
    crypto_core_ed25519_scalar_reduce(h.data(), wide.data());
    const std::uint8_t* r = sig.signature.data();
    const std::uint8_t* s = sig.signature.data() + 32;
    if (!scalar_is_canonical(s)) return false;
    if (crypto_core_ed25519_is_valid_point(r) != 1 || crypto_core_ed25519_is_valid_point(key.key.data()) != 1)
      return false;
    // The noclamp variants use the scalars as they are; clamping would change bits of s and h, and
    // the equation would no longer hold for a good signature.
    if (crypto_scalarmult_ed25519_base_noclamp(sb.data(), s) != 0) return false;
    if (crypto_scalarmult_ed25519_noclamp(ha.data(), h.data(), key.key.data()) != 0) return false;
    if (crypto_core_ed25519_add(sum.data(), r, ha.data()) != 0) return false;
    return sodium_memcmp(sum.data(), sb.data(), sum.size()) == 0;
  }

 private:
  bool prehashed_;
  crypto_generichash_state blake_{};
  crypto_hash_sha512_state sha_{};
};

// Reads the signed bytes in chunks into `hash`; a failure text when they cannot be read.
using MessageReader = std::function<base::Result<void>(MessageHash& hash)>;

base::Result<void> verify_signature_of(const MessageReader& read_message, std::string_view signature_base64,
                                       std::string_view pubkey_base64, std::string_view announced_version,
                                       bool require_signed_version) {
  // sodium_init returns 1 when the library is already initialized, so only a negative result is a
  // failure and repeated calls are fine.
  if (sodium_init() < 0) return base::error(std::string(kVerificationFailed));
  auto key_text = decode_text(pubkey_base64);
  if (!key_text) return base::error(key_text.error());
  auto key = read_public_key(*key_text);
  if (!key) return base::error(key.error());
  auto sig_text = decode_text(signature_base64);
  if (!sig_text) return base::error(sig_text.error());
  auto sig = read_signature(*sig_text);
  if (!sig) return base::error(sig.error());
  // The ids are plain labels that prove nothing; comparing them gives a wrong key its own message
  // before the package is read.
  if (sig->id != key->id) return base::error(std::string(kKeyMismatch));

  MessageHash hash(*sig, *key);
  if (auto read = read_message(hash); !read) return read;
  if (!hash.verify(*sig, *key)) return base::error(std::string(kVerificationFailed));

  // The message is rebuilt in signing order: the 64 signature bytes, then the comment text.
  std::vector<std::uint8_t> global_message(sig->signature.begin(), sig->signature.end());
  global_message.insert(global_message.end(), sig->trusted_comment.begin(), sig->trusted_comment.end());
  if (crypto_sign_verify_detached(sig->global_signature.data(), global_message.data(), global_message.size(),
                                  key->key.data()) != 0)
    return base::error(std::string(kVerificationFailed));

  return signed_version_matches(sig->trusted_comment, announced_version, require_signed_version);
}

}  // namespace

base::Result<void> verify_update_signature(std::span<const std::uint8_t> data,
                                           std::string_view signature_base64, std::string_view pubkey_base64,
                                           std::string_view announced_version, bool require_signed_version) {
  return verify_signature_of(
      [data](MessageHash& hash) -> base::Result<void> {
        hash.update(data);
        return {};
      },
      signature_base64, pubkey_base64, announced_version, require_signed_version);
}

base::Result<void> verify_update_signature_file(const std::filesystem::path& file,
                                                std::string_view signature_base64, std::string_view pubkey_base64,
                                                std::string_view announced_version, bool require_signed_version) {
  return verify_signature_of(
      [&file](MessageHash& hash) -> base::Result<void> {
        // O_NOFOLLOW makes the open fail if the last path component is a symbolic link, and
        // O_CLOEXEC keeps the descriptor out of programs started by exec.
        const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return base::error(base::system_error_text(errno));
        std::vector<std::uint8_t> chunk(1 << 16);
        for (;;) {
          const ssize_t n = ::read(fd, chunk.data(), chunk.size());
          if (n < 0 && errno == EINTR) continue;
          if (n < 0) {
            // close may overwrite errno, so the read's error is saved first.
            const int failed = errno;
            ::close(fd);
            return base::error(base::system_error_text(failed));
          }
          if (n == 0) break;
          // A read may return less than the 64 KiB buffer holds, so only the first n bytes are
          // hashed; the rest is left over from earlier reads.
          hash.update(std::span(chunk.data(), static_cast<std::size_t>(n)));
        }
        ::close(fd);
        return {};
      },
      signature_base64, pubkey_base64, announced_version, require_signed_version);
}

}  // namespace lumra::updates
