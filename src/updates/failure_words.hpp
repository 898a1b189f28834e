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

}  // namespace lumra::updates
