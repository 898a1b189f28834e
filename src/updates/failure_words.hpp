// What a person is told when an update check fails: one plain sentence per kind of failure.
// The failure's own text, which names addresses and fields, goes to the log only.
#pragma once

#include <string>
#include <string_view>

namespace lumra::updates {

enum class CheckFailure {
  unreachable,      // no answer from the update server, or the download broke off
  invalid_release,  // an answer came, but not one describing a release this program can take
  bad_signature,    // the downloaded installer's signature did not match
  setup,            // this copy's own update settings are not usable
};

CheckFailure classify_check_failure(std::string_view detail);

// The dialog's text for a failed check, for the program called `product`.
std::string check_failure_sentence(std::string_view product, std::string_view detail);

enum class InstallFailure {
  not_a_package,   // the verified download is not a Debian package
  not_authorised,  // the administrator's password was not given (pkexec's 126 and 127)
  installer,       // the package installer ran and refused the package
  no_installer,    // the package installer could not be started or waited for
  saving,          // the package could not be written to the private folder
};

InstallFailure classify_install_failure(std::string_view detail);

// The dialog's text for a failed installation, for the program called `product`.
std::string install_failure_sentence(std::string_view product, std::string_view detail);

}  // namespace lumra::updates
