// Sorting a failed check's text into what a person is told about it.
#include "updates/failure_words.hpp"

#include <array>

#include "updates/signature.hpp"
#include "updates/updater.hpp"

namespace lumra::updates {
namespace {

// Sorts the text of a failed update check or installation into a kind, then gives the sentence a
// dialog shows for that kind. Checks are matched by prefix against three tables, installations by
// exact text or prefix, and each has a fallback kind for text that matches nothing. The sorting
// depends on wording alone, so a changed error text elsewhere can silently move to the fallback
// unless the match here changes with it.
bool starts_with_any(std::string_view text, const auto& prefixes) {
  for (const std::string_view prefix : prefixes) {
    if (text.starts_with(prefix)) return true;
  }
  return false;
}

// Prefixes suffice because the address or status follows them. The backtick that opens the last
// entry is part of the text to match.
constexpr std::array<std::string_view, 4> kUnreachable{
    "error sending request for url", "error following redirect for url",
    "request or response body error for url", "`Download request failed with status"};

// The signature's own texts, those made with the versions it names, and the base64 layer's.
constexpr std::array<std::string_view, 11> kSignature{
    kMalformedSignatureData, kUnsupportedAlgorithm, kKeyMismatch,
    kVerificationFailed,     kUnsignedVersion,      "The update was signed for version",
    "The signature ",        "Invalid symbol",      "Invalid last symbol",
    "Invalid input length",  "Invalid padding"};

// "bad update URL" is how update_endpoint_for starts its error for a base that doesn't parse.
constexpr std::array<std::string_view, 4> kSetup{kInsecureEndpoint, "bad update URL", "the running version",
                                                 "Failed to determine updater"};

}  // namespace

// The tables are tried in order and the first match wins. A manifest error such as "missing field
// `url`" is in none of them and becomes invalid_release.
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
      return "The update server's answer was not a valid release, so nothing was downloaded. Try again "
             "later.";
    case CheckFailure::bad_signature:
      return "The downloaded update's signature did not match, so it was not installed.";
    case CheckFailure::setup:
      // Leaves the switch for the sentence after it, so the function returns a text on every path.
      break;
  }
  return name + " couldn't check for updates: its update settings are not usable.";
}

InstallFailure classify_install_failure(std::string_view detail) {
  // Compared whole, unlike the prefixes further down.
  if (detail == kInvalidBinaryFormat) return InstallFailure::not_a_package;
  // pkexec answers 126 when the password dialog was dismissed and 127 when it was refused;
  // any other status is the package installer's own.
  if (detail == "pkexec exited with status 126" || detail == "pkexec exited with status 127")
    return InstallFailure::not_authorised;
  // Must follow the test for 126 and 127, since this prefix matches those texts too. Status 1, for
  // instance, lands here.
  if (detail.starts_with("pkexec exited with status") || detail.starts_with("pkexec ended by signal"))
    return InstallFailure::installer;
  // The colon sets these apart from the "pkexec exited" and "pkexec ended" texts above.
  if (detail.starts_with("pkexec: ") || detail.starts_with("waiting for the installer failed"))
    return InstallFailure::no_installer;
  // Any text not recognised above is reported as a failure to save the package.
  return InstallFailure::saving;
}

std::string install_failure_sentence(std::string_view product, std::string_view detail) {
  const std::string name(product);
  const std::string lead = "The update couldn't be installed. ";
  switch (classify_install_failure(detail)) {
    case InstallFailure::not_a_package:
      return lead + "The download is not a package for this system, so nothing was changed.";
    case InstallFailure::not_authorised:
      return lead + "Installing needs an administrator's password, and none was given. Nothing was changed.";
    case InstallFailure::installer:
      return lead + "The system's package installer refused it. " + name +
             " keeps running the current version.";
    case InstallFailure::no_installer:
      return lead + name + " couldn't start the system's package installer (pkexec).";
    case InstallFailure::saving:
      break;
  }
  return lead + name +
         " couldn't save it on this computer. Check that there is free disk space and try again.";
}

}  // namespace lumra::updates
