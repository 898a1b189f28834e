// Fuzzes the release signature reader: any signature text, and any public-key text, against a
// fixed package. The first byte chooses whether the version must be signed; the rest is the
// signature text, then (after a NUL byte, when there is one) the public-key text. Without a
// NUL byte the key is a fixed one, whose good signatures are among the seeds. Both texts reach
// the reader as the updater hands them over (base64 of the whole text) and, once more, raw.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/encoding.hpp"
#include "updates/signature.hpp"

namespace {

constexpr std::string_view kPackage = "a package body";
constexpr std::string_view kPublicKey =
    "untrusted comment: minisign public key EDCD4555C8E79ADC\n"
    "RWTcmufIVUXN7d2488bUQ2g7voY6MMxHyCnHZtDB4ZeRQGtdD9a11ErR\n";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace lumra;
  if (size == 0) return 0;
  const bool require_signed_version = (data[0] & 1) != 0;
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::size_t split = rest.find('\0');
  const std::string_view signature = rest.substr(0, split);
  const std::string_view key = split == std::string_view::npos ? kPublicKey : rest.substr(split + 1);

  const std::span<const std::uint8_t> package(reinterpret_cast<const std::uint8_t*>(kPackage.data()),
                                              kPackage.size());
  const std::string signature_base64 = base::base64_encode(signature);
  const std::string key_base64 = base::base64_encode(key);
  (void)updates::verify_update_signature(package, signature_base64, key_base64, "0.18.0",
                                         require_signed_version);
  (void)updates::verify_update_signature(package, signature, key, "0.18.0", require_signed_version);
  (void)updates::signed_version_matches(signature, "0.18.0", require_signed_version);
  return 0;
}
