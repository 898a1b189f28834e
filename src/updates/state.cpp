// The update check routine, the restart prompt and installation, and the background thread.
#include "updates/state.hpp"

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <iostream>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/files.hpp"
#include "base/runtime.hpp"
#include "base/semver.hpp"
#include "context/config_data.hpp"
#include "updates/dialogs.hpp"
#include "updates/endpoint.hpp"
#include "updates/failure_words.hpp"

namespace lumra::updates {

namespace {

// The process-wide slot the updater's before-exit hook calls.
std::function<void()>& before_exit_slot() {
  static std::function<void()> slot;
  return slot;
}

// Lets start_update_thread install the default hook once however often it is called; the mutex
// below guards the slot itself.
std::once_flag before_exit_once;
std::mutex before_exit_mutex;

// A registration the program's main makes; its absence is a fault of the program itself.
template <class T>
std::shared_ptr<T> require(const App& app, const char* what) {
  std::shared_ptr<T> found = app->state<T>();
  if (!found) {
    std::fprintf(stderr, "lumra-chat: internal error: %s is not registered\n", what);
    std::abort();
  }
  return found;
}

void log_line(const std::string& text) {
  // The line feed is added first so that the whole line goes out in one fwrite, which keeps lines
  // from different threads from mixing.
  const std::string line = "[updates] " + text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// Clears `checking` when the run leaves, on every path.
struct CheckClaim {
  Updates& updates;
  bool held = true;
  // `held` makes a second call do nothing. Without it, the destructor running after an early
  // release could clear a flag that another run had set in the meantime.
  void release() {
    if (held) updates.checking.exchange(false);
    held = false;
  }
  ~CheckClaim() { release(); }
};

// The blocking part of a check: the request, and for an update the download and verification.
struct CheckJob {
  // The job owns its inputs, so it can run on another thread without reaching back into the shared
  // update state.
  base::Url endpoint;
  base::Semver current;
  UpdaterSettings settings;
  std::string product_name;

  base::Result<std::optional<PendingUpdate>> operator()() const {
    base::Result<std::optional<UpdateDescriptor>> found = check_for_update(endpoint, current, settings);
    if (!found) return base::error(found.error());
    // An empty optional inside a successful result means that no update is offered, which is
    // different from a failure.
    if (!*found) return std::optional<PendingUpdate>();
    base::Result<PackageFile> package = download_update(**found, settings, product_name);
    if (!package) return base::error(package.error());
    // The descriptor and the verified package travel as one value, so a pending update always has
    // both.
    return std::optional<PendingUpdate>(PendingUpdate{std::move(**found), std::move(*package)});
  }
};

// The executable that an installation replaces; the updater needs its folder.
base::Result<void> check_executable_path() {
  std::error_code ec;
  // On Linux this link names the running executable. It is read before any request is made, so a
  // failure here costs no download.
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return base::error(ec.message());
  if (!exe.has_parent_path()) return base::error("Failed to determine updater package extract path.");
  return {};
}

}  // namespace

std::string system_store_file() {
  // OpenSSL's own variable for where the system's certificate store is kept, when that is not
  // the usual place: a development run points it at the authority of its loopback server.
  const char* value = std::getenv("SSL_CERT_FILE");
  // Only an absolute path counts; an unset, empty or relative value gives an empty result.
  if (value == nullptr || value[0] != '/') return {};
  return value;
}

// Builds a fresh copy on each call, with overrides taking precedence over the generated
// configuration. Limits without an override keep the defaults of UpdaterSettings.
UpdaterSettings Updates::settings() const {
  UpdaterSettings s;
  s.pubkey = overrides_.pubkey ? *overrides_.pubkey : std::string(context::generated::kConfig.pubkey);
  s.require_signed_version = context::generated::kConfig.require_signed_version;
  s.ca_file = overrides_.ca_file.empty() ? system_store_file() : overrides_.ca_file;
  if (overrides_.check_limits) s.check_limits = *overrides_.check_limits;
  if (overrides_.download_limits) s.download_limits = *overrides_.download_limits;
  // Only download_folder_ is guarded by this mutex, since use_download_folder may replace it, so
  // the lock is taken just for the last step.
  std::lock_guard lock(folder_mutex_);
  s.download_folder = overrides_.download_folder.empty() ? download_folder_ : overrides_.download_folder;
  return s;
}

base::Result<void> Updates::use_download_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return base::error(ec.message());
  if (auto restricted = base::restrict_folder(folder); !restricted) return restricted;
  // The folder is created, restricted and cleared of stale downloads before it is stored, so
  // settings() cannot hand it out half prepared. If creating or restricting it fails, the earlier
  // folder stays in use.
  remove_stale_downloads(folder);
  std::lock_guard lock(folder_mutex_);
  download_folder_ = folder;
  return {};
}

InstallerRunner Updates::installer_runner() const {
  if (overrides_.run_installer) return overrides_.run_installer;
  return run_program;
}

// Runs the cheap local checks first and returns at the first failure; only then does the blocking
// job start. A downloaded update is stored as pending before UpdateReady is returned, so an
// installation that follows the prompt can find it.
boost::asio::awaitable<CheckOutcome> check_and_download(App app) {
  const std::shared_ptr<Updates> updates = require<Updates>(app, "the update state");
  base::Result<base::Url> endpoint = update_endpoint();
  if (!endpoint) co_return CheckFailed{endpoint.error()};
  if (auto secure = check_endpoint(*endpoint); !secure) co_return CheckFailed{secure.error()};
  if (auto exe = check_executable_path(); !exe) co_return CheckFailed{exe.error()};
  std::optional<base::Semver> current = base::parse_semver(app->package_version());
  if (!current)
    co_return CheckFailed{"the running version " + app->package_version() + " is not a semantic version"};

  CheckJob job{std::move(*endpoint), std::move(*current), updates->settings(), app->package_name()};
  // The coroutine is suspended while the job does its blocking work, so the request and download
  // do not hold up the thread that runs it.
  base::Result<std::optional<PendingUpdate>> found = co_await app->runtime().run_blocking(std::move(job));
  if (!found) co_return CheckFailed{found.error()};
  if (!*found) co_return NoUpdate{};

  // The version is copied out before the next line moves the descriptor away.
  std::string version = (*found)->descriptor.version;
  PendingUpdate pair = std::move(**found);
  updates->with_pending([&pair](std::optional<PendingUpdate>& pending) { pending = std::move(pair); });
  co_return UpdateReady{std::move(version)};
}

namespace {

// Held by the failure dialog's callback (and its copies): clears the flag when the last of
// them goes, whether the dialog was answered or dropped without being shown.
std::shared_ptr<void> failure_dialog_open(std::shared_ptr<Updates> updates) {
  Updates* raw = updates.get();
  // The deleter frees nothing; it only clears the flag. Its captured `keep` owns the update state,
  // so the flag still exists when the last copy of the callback goes.
  return std::shared_ptr<void>(raw, [keep = std::move(updates)](void*) { keep->failure_shown = false; });
}

}  // namespace

// An interactive run reports each outcome in a dialog, except that a failure dialog already open
// is not repeated. A background run only logs failures and prompts only for an update it has just
// downloaded.
boost::asio::awaitable<void> run_update_check(App app, bool interactive) {
  const std::shared_ptr<Updates> updates = require<Updates>(app, "the update state");
  const std::shared_ptr<MessageDialogs> dialogs = require<MessageDialogs>(app, "the message-dialog module");
  // exchange returns the former value, so a run that finds another in progress leaves silently.
  // The claim must be made after this test, or the losing run would clear the winner's flag on
  // leaving.
  if (updates->checking.exchange(true)) co_return;
  CheckClaim claim{*updates};

  const std::optional<std::string> pending_version =
      updates->with_pending([](std::optional<PendingUpdate>& pending) -> std::optional<std::string> {
        if (!pending) return std::nullopt;
        return pending->descriptor.version;
      });
  CheckOutcome outcome = NoUpdate{};
  // A stored update is not downloaded again. An interactive run offers it once more, while a
  // background run keeps NoUpdate, so a user who chose "Later" is not asked again at every
  // interval.
  if (pending_version) {
    if (interactive) outcome = UpdateReady{*pending_version};
  } else {
    outcome = co_await check_and_download(app);
  }
  // Released before the dialogs, so that reporting the outcome does not keep another check from
  // starting.
  claim.release();

  if (const auto* failed = std::get_if<CheckFailed>(&outcome)) {
    log_line(failed->text);
    // The order of the two conditions matters: a background run must not set failure_shown,
    // because it creates no dialog whose callback would clear it.
    if (interactive && !updates->failure_shown.exchange(true))
      dialogs->show(
          MessageDialog{"Update check failed", check_failure_sentence(app->package_name(), failed->text),
                        MessageKind::warning, std::nullopt},
          // Answered or dropped unanswered, the dialog is gone once its callback is.
          [open = failure_dialog_open(updates)](bool) { (void)open; });
  } else if (std::holds_alternative<NoUpdate>(outcome)) {
    if (interactive)
      dialogs->show(
          MessageDialog{"You're up to date",
                        app->package_name() + " " + app->package_version() + " is the newest version.",
                        MessageKind::information, std::nullopt},
          [](bool) {});
  } else {
    prompt_restart(app, std::get<UpdateReady>(outcome).version);
  }
}

void prompt_restart(const App& app, const std::string& version_text) {
  const std::shared_ptr<MessageDialogs> dialogs = require<MessageDialogs>(app, "the message-dialog module");
  MessageDialog prompt{"Update ready",
                       app->package_name() + " " + version_text +
                           " is ready. Restart now to finish updating. Or keep working and restart later.",
                       MessageKind::information,
                       std::make_pair(std::string("Restart Now"), std::string("Later"))};
  dialogs->show(std::move(prompt),
                [clone = app](bool confirmed) { restart_prompt_answer(clone, confirmed); });
}

// Declining leaves the pending update stored, so the next interactive check can offer it again.
void restart_prompt_answer(const App& app, bool confirmed) {
  if (!confirmed) return;
  try {
    // The installation gets its own thread so that the dialog's callback returns at once. The
    // thread is detached, and its copy of the handle keeps the application state alive.
    std::thread([clone = app] { install_pending_update(clone); }).detach();
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "lumra-chat: failed to start the installation thread: %s\n", e.what());
  }
}

void install_pending_update(const App& app) {
  const std::shared_ptr<Updates> updates = require<Updates>(app, "the update state");
  const std::shared_ptr<MessageDialogs> dialogs = require<MessageDialogs>(app, "the message-dialog module");
  // Taking the update out of the slot in one step means that a second confirmation finds nothing
  // and returns. It is not put back if the installation fails, so a later check has to download it
  // again.
  std::optional<PendingUpdate> pair = updates->with_pending(
      [](std::optional<PendingUpdate>& pending) { return std::exchange(pending, std::nullopt); });
  if (!pair) return;
  base::Result<void> installed =
      install_update(pair->package.path(), updates->installer_runner(), run_before_exit_callback);
  // The package is needed until install_update has returned, as its path was passed in; it is
  // dropped here before the failure dialog or the restart.
  pair.reset();
  if (!installed) {
    log_line("install failed: " + installed.error());
    dialogs->show(
        MessageDialog{"Update failed", install_failure_sentence(app->package_name(), installed.error()),
                      MessageKind::warning, std::nullopt},
        [](bool) {});
    return;
  }
  require<AppRestart>(app, "the application restart")->request_restart();
}

// The handle is taken by value because the suspended coroutine may outlive the caller's variable.
boost::asio::awaitable<void> menu_update_check(App app) { co_await run_update_check(std::move(app), true); }

void start_update_thread(std::shared_ptr<base::AppHandle> app) {
  std::call_once(before_exit_once, [] {
    std::lock_guard lock(before_exit_mutex);
    // Fills the slot with an empty hook only if nothing has been registered yet.
    if (!before_exit_slot()) before_exit_slot() = [] {};
  });
  try {
    std::thread(background_update_loop, std::move(app)).detach();
  } catch (const std::system_error& e) {
    std::cerr << "lumra-chat: failed to start the update thread: " << e.what() << '\n';
    // A thread that cannot be started ends the whole process with status 101, unlike the
    // installation thread, whose failure is only printed.
    std::exit(101);
  }
}

void run_before_exit_callback() {
  std::function<void()> callback;
  {
    std::lock_guard lock(before_exit_mutex);
    // The hook is copied under the lock and called after it is released, so a slow hook does not
    // block others, and one that uses the slot does not deadlock.
    callback = before_exit_slot();
  }
  if (callback) callback();
}

// Never returns; its handle keeps the application state alive for as long as the thread runs.
void background_update_loop(std::shared_ptr<base::AppHandle> app) {
  const std::shared_ptr<Updates> updates = require<Updates>(app, "the update state");
  std::this_thread::sleep_for(updates->first_delay());
  for (;;) {
    // Runs the check on the shared runtime and waits here, off the runtime, until it has ended.
    std::promise<void> done;
    std::future<void> ended = done.get_future();
    // The completion handler refers to `done` on this stack frame, which is sound because the loop
    // waits for it before the iteration ends.
    boost::asio::co_spawn(app->runtime().io(), run_update_check(app, false),
                          [&done](std::exception_ptr failure) {
                            // An exception from the check is caught here and at most printed, so
                            // one bad run does not end the loop.
                            if (failure) {
                              try {
                                std::rethrow_exception(failure);
                              } catch (const std::exception& e) {
                                std::fprintf(stderr, "[updates] the check ended abnormally: %s\n", e.what());
                              } catch (...) {
                              }
                            }
                            // Must be reached with or without a failure; otherwise the wait below
                            // would block forever.
                            done.set_value();
                          });
    ended.wait();
    // The pause counts from the end of the check, so a long download pushes the next check back
    // and background runs never overlap.
    std::this_thread::sleep_for(updates->interval());
  }
}

}  // namespace lumra::updates
