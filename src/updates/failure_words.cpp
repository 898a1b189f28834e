// Sorting a failed check's text into what a person is told about it.
#include "updates/failure_words.hpp"

#include <array>

#include "updates/signature.hpp"
#include "updates/updater.hpp"

namespace lumra::updates {
namespace {

bool starts_with_any(std::string_view text, const auto& prefixes) {
  for (const std::string_view prefix : prefixes) {
    if (text.starts_with(prefix)) return true;
  }
  return false;
}

constexpr std::array<std::string_view, 4> kUnreachable{
    "error sending request for url", "error following redirect for url", "request or response body error for url",
    "`Download request failed with status"};

// The signature's own texts, those made with the versions it names, and the base64 layer's.
constexpr std::array<std::string_view, 11> kSignature{
    kMalformedSignatureData, kUnsupportedAlgorithm, kKeyMismatch, kVerificationFailed, kUnsignedVersion,
    "The update was signed for version", "The signature ", "Invalid symbol", "Invalid last symbol",
    "Invalid input length", "Invalid padding"};

constexpr std::array<std::string_view, 4> kSetup{kInsecureEndpoint, "bad update URL", "the running version",
                                                 "Failed to determine updater"};

}  // namespace

CheckFailure classify_check_failure(std::string_view detail) {
  if (starts_with_any(detail, kUnreachable)) return CheckFailure::unreachable;
  if (starts_with_any(detail, kSignature)) return CheckFailure::bad_signature;
  if (starts_with_any(detail, kSetup)) return CheckFailure::setup;
  // Everything else is about what the server answered.
  return CheckFailure::invalid_release;
}

std::string check_failure_sentence(std::string_view product, std::string_view detail) {
  const std::string name(product);
  switch (classify_check_failure(detail)) {
    case CheckFailure::unreachable:
      return name + " couldn't reach the update server. Check your connection and try again.";
    case CheckFailure::invalid_release:
      return "The update server's answer was not a valid release, so nothing was downloaded. Try again later.";
    case CheckFailure::bad_signature:
      return "The downloaded update's signature did not match, so it was not installed.";
    case CheckFailure::setup:
      break;
  }
  return name + " couldn't check for updates: its update settings are not usable.";
}

}  // namespace lumra::updates
