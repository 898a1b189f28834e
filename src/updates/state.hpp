// Updates: the update feature's shared state (the pending update and the one-check-at-a-time
// flag), the check routine, the restart prompt with the installation, and the three triggers.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/app_handle.hpp"
#include "updates/manifest.hpp"
#include "updates/transport.hpp"
#include "updates/updater.hpp"

namespace lumra::updates {

using App = std::shared_ptr<base::AppHandle>;

inline constexpr std::chrono::milliseconds kFirstUpdateCheckDelay{30'000};
inline constexpr std::chrono::milliseconds kUpdateCheckInterval{14'400'000};

// A downloaded, verified update waiting to be installed.
struct PendingUpdate {
  UpdateDescriptor descriptor;
  PackageFile package;  // removed from disk when the pending update is dropped
};

// Replacements for tests: their own signing key and certificate authority, a stand-in for the
// package installer, smaller bounds and shorter delays. The program never sets any of them.
// The certificate file that stands for the system's store: SSL_CERT_FILE when it names an
// absolute path, else empty (the store the HTTP client was built with).
std::string system_store_file();

struct UpdaterTestOverrides {
  std::optional<std::string> pubkey;  // base64 of a public-key text
  std::string ca_file;
  std::optional<TransferLimits> check_limits;
  std::optional<TransferLimits> download_limits;
  InstallerRunner run_installer;
  std::filesystem::path download_folder;
  std::chrono::milliseconds first_delay = kFirstUpdateCheckDelay;
  std::chrono::milliseconds interval = kUpdateCheckInterval;
};

class Updates {
 public:
  Updates() = default;
  explicit Updates(UpdaterTestOverrides overrides) : overrides_(std::move(overrides)) {}

  // Set while a check runs, so only one check runs at a time.
  std::atomic<bool> checking{false};
  // Set while a check's failure dialog is open (until it is answered or dropped), so that
  // checks failing one after another show one dialog, not one each.
  std::atomic<bool> failure_shown{false};

  // Runs `fn(std::optional<PendingUpdate>&)` under the pending update's lock.
  template <class F>
  decltype(auto) with_pending(F&& fn) {
    std::lock_guard lock(pending_mutex_);
    return std::forward<F>(fn)(pending_);
  }

  // Makes `folder` (0700) the place of downloads and removes what earlier runs left there.
  // Called once at start-up, before any check.
  base::Result<void> use_download_folder(const std::filesystem::path& folder);

  // The settings of one check: the configured public key and rule, or a test's replacements.
  UpdaterSettings settings() const;
  InstallerRunner installer_runner() const;
  std::chrono::milliseconds first_delay() const { return overrides_.first_delay; }
  std::chrono::milliseconds interval() const { return overrides_.interval; }

 private:
  UpdaterTestOverrides overrides_;
  mutable std::mutex folder_mutex_;
  std::filesystem::path download_folder_;
  std::mutex pending_mutex_;
  std::optional<PendingUpdate> pending_;
};

// What a check found.
struct CheckFailed {
  std::string text;
};
struct NoUpdate {};
struct UpdateReady {
  std::string version;
};
using CheckOutcome = std::variant<CheckFailed, NoUpdate, UpdateReady>;

// Asks the update server and, for an update, downloads and verifies it and stores it as the
// pending update.
boost::asio::awaitable<CheckOutcome> check_and_download(App app);

// One update check, whoever asked; reports its outcome itself and never waits for the user.
boost::asio::awaitable<void> run_update_check(App app, bool interactive);

// The "Update ready" prompt; returns once the dialog is handed over.
void prompt_restart(const App& app, const std::string& version_text);
// The prompt's answer: "Restart Now" starts the installation thread.
void restart_prompt_answer(const App& app, bool confirmed);
// Takes the pending update out and installs it; restarts the program or reports the failure.
void install_pending_update(const App& app);

// The menu item's task.
boost::asio::awaitable<void> menu_update_check(App app);

// Starts `background_update_loop` on a detached thread with `app`. Ends the process when the
// thread cannot be started.
void start_update_thread(std::shared_ptr<base::AppHandle> app);

// Calls the process-wide callback that the updater's before-exit hook runs (a do-nothing
// callback once `start_update_thread` has installed it; nothing before that).
void run_before_exit_callback();

// The periodic update check; never returns.
[[noreturn]] void background_update_loop(std::shared_ptr<base::AppHandle> app);

}  // namespace lumra::updates
