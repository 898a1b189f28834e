// Release signatures: a public-key text and a signature text (each given as base64 of the
// whole text) in the two-line key and four-line signature formats, Ed25519 over the file or
// over its BLAKE2b-512 digest, a global signature binding the trusted comment, and the version
// that the trusted comment names.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace lumra::updates {

// The failure texts that are not made from inserted values.
inline constexpr std::string_view kMalformedSignatureData =
    "Invalid encoding in the signature data: it is not a key or signature in the expected format";
inline constexpr std::string_view kUnsupportedAlgorithm =
    "This signature algorithm is not supported by this implementation";
inline constexpr std::string_view kKeyMismatch =
    "The signature was created with a different key than the one provided";
inline constexpr std::string_view kVerificationFailed = "The signature verification failed";
inline constexpr std::string_view kUnsignedVersion =
    "The update signature does not specify the version it was signed for, which `requireSignedVersion` "
    "requires. Re-sign and re-publish this release, or disable `requireSignedVersion`.";

// Succeeds when `signature_base64` is a good signature of `data` by the key of
// `pubkey_base64`, its trusted comment is bound to it, and (when `require_signed_version`)
// the trusted comment's "version:" field names `announced_version`.
base::Result<void> verify_update_signature(std::span<const std::uint8_t> data,
                                           std::string_view signature_base64, std::string_view pubkey_base64,
                                           std::string_view announced_version, bool require_signed_version);

// The same for the content of `file`, read in chunks; the file's read failures are failures.
base::Result<void> verify_update_signature_file(const std::filesystem::path& file,
                                                std::string_view signature_base64, std::string_view pubkey_base64,
                                                std::string_view announced_version, bool require_signed_version);

// The rule for the trusted comment's first "version:" field against the announced version.
base::Result<void> signed_version_matches(std::string_view trusted_comment,
                                          std::string_view announced_version, bool require_signed_version);

}  // namespace lumra::updates
