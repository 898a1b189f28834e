// The updater of one check: the check request and its answer, the download with the signature
// check, and the installation of a downloaded Debian package.
#pragma once

#include <cstdint>
#include <filesystem>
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
  // Where downloads get their private folders; empty: the system's temporary folder.
  std::filesystem::path download_folder;
};

// A downloaded package: one file (0600) alone in a private folder (0700) made for it; the
// folder goes with the object, so every road that drops a download removes its bytes.
class PackageFile {
 public:
  // Makes "<parent>/<name part>-update-XXXXXX/<file name>", open for writing.
  static base::Result<PackageFile> create(const std::filesystem::path& parent, const std::string& folder_name,
                                          const std::string& file_name);
  PackageFile() = default;
  PackageFile(PackageFile&& other) noexcept;
  PackageFile& operator=(PackageFile&& other) noexcept;
  PackageFile(const PackageFile&) = delete;
  PackageFile& operator=(const PackageFile&) = delete;
  ~PackageFile();

  const std::filesystem::path& path() const { return file_; }
  // The descriptor the download writes to; -1 once `finish` has closed it.
  int descriptor() const { return fd_; }
  // Flushes the file to disk and closes it.
  base::Result<void> finish();

 private:
  void release();
  std::filesystem::path folder_, file_;
  int fd_ = -1;
};

// Removes what earlier runs left in `folder` (downloads of a program that ended before it
// installed them); only folders and files in the shape `PackageFile` makes. Answers how many.
std::size_t remove_stale_downloads(const std::filesystem::path& folder);

// The request URL: the endpoint's text with the placeholders (plain and percent-encoded) filled.
std::string request_url(const base::Url& endpoint, const base::Semver& current);

// Refuses an endpoint whose scheme is not exactly https.
base::Result<void> check_endpoint(const base::Url& endpoint);

// Asks the update server: an update descriptor, none (no update), or a failure text.
base::Result<std::optional<UpdateDescriptor>> check_for_update(const base::Url& endpoint,
                                                               const base::Semver& current,
                                                               const UpdaterSettings& settings);

// Downloads the descriptor's installer into a new private folder under the settings' download
// folder as it arrives and verifies the file's signature; the file or a failure text.
base::Result<PackageFile> download_update(const UpdateDescriptor& update, const UpdaterSettings& settings,
                                          const std::string& product_name);

// "404 Not Found"; "<unknown status code>" in place of the phrase of a code without one.
std::string status_with_reason(int status);

// Runs a program from an argument vector and waits for it: success for exit status 0, else a
// failure text.
using InstallerRunner = std::function<base::Result<void>(const std::vector<std::string>& argv)>;
base::Result<void> run_program(const std::vector<std::string>& argv);

// Installs a downloaded package: refuses anything but a Debian package, runs `before_exit`,
// then `pkexec dpkg -i <file>` through `runner`. The caller's `PackageFile` removes the file.
base::Result<void> install_update(const std::filesystem::path& package, const InstallerRunner& runner,
                                  const std::function<void()>& before_exit);

}  // namespace lumra::updates
