// The updater of one check: the check request and its answer, the download with the signature
// check, and the installation of a downloaded Debian package.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "base/semver.hpp"
#include "base/url.hpp"
#include "updates/manifest.hpp"
#include "updates/transport.hpp"

namespace lumra::updates {

inline constexpr const char* kInsecureEndpoint =
    "The configured updater endpoint must use a secure protocol like `https`.";
inline constexpr const char* kNoValidRelease = "Could not fetch a valid release JSON from the remote";
inline constexpr const char* kInvalidBinaryFormat = "invalid updater binary format";

// What every request of a check is made with.
struct UpdaterSettings {
  std::string pubkey;  // base64 of the public-key text
  bool require_signed_version = true;
  std::string ca_file;  // empty: the system's certificate store
  TransferLimits check_limits{.total_timeout = std::chrono::minutes(5), .body_limit = 1u << 20};
  TransferLimits download_limits{.total_timeout = std::chrono::hours(2), .body_limit = 1024u << 20};
};

// The request URL: the endpoint's text with the placeholders (plain and percent-encoded) filled.
std::string request_url(const base::Url& endpoint, const base::Semver& current);

// Refuses an endpoint whose scheme is not exactly https.
base::Result<void> check_endpoint(const base::Url& endpoint);

// Asks the update server: an update descriptor, none (no update), or a failure text.
base::Result<std::optional<UpdateDescriptor>> check_for_update(const base::Url& endpoint,
                                                               const base::Semver& current,
                                                               const UpdaterSettings& settings);

// Downloads the descriptor's installer and verifies its signature; the bytes or a failure text.
base::Result<std::vector<std::uint8_t>> download_update(const UpdateDescriptor& update,
                                                        const UpdaterSettings& settings);

// "404 Not Found"; "<unknown status code>" in place of the phrase of a code without one.
std::string status_with_reason(int status);

// Runs a program from an argument vector and waits for it: success for exit status 0, else a
// failure text.
using InstallerRunner = std::function<base::Result<void>(const std::vector<std::string>& argv)>;
base::Result<void> run_program(const std::vector<std::string>& argv);

// Installs a downloaded package: refuses anything but a Debian package, writes it exclusively
// into a new private folder, runs `before_exit`, then `pkexec dpkg -i <file>` through `runner`.
// The folder is removed afterwards.
base::Result<void> install_update(const UpdateDescriptor& update, const std::vector<std::uint8_t>& package,
                                  const std::string& product_name, const InstallerRunner& runner,
                                  const std::function<void()>& before_exit);

}  // namespace lumra::updates
