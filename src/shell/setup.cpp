// setup_app: the data, settings and cache folders, the stored theme, the shared ChatState, the
// menu bar and the update thread.
#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "base/files.hpp"
#include "chat/bootstrap_ahead.hpp"
#include "chat/device_secret.hpp"
#include "chat/server_address.hpp"
#include "chat/session_store.hpp"
#include "chat/setup.hpp"
#include "chat/state.hpp"
#include "chat/zoom.hpp"
#include "shell/app_handle.hpp"
#include "shell/app_main.hpp"
#include "shell/shell.hpp"
#include "updates/dialogs.hpp"
#include "updates/state.hpp"
#include "updates/updater.hpp"

namespace lumra::shell {

namespace {
constexpr const char* kUpdatesFolderName = "updates";
}  // namespace

namespace {

// The per-user base folder named by `variable` when that is absolute, else `under_home` in
// the home folder, joined with the application's identifier.
base::Result<std::filesystem::path> app_folder(const char* variable, const char* under_home,
                                               std::string_view identifier, std::string_view what) {
  std::filesystem::path root;
  if (const char* xdg = std::getenv(variable); xdg != nullptr && xdg[0] == '/') {
    root = xdg;
  } else {
    const char* home = std::getenv("HOME");
    if (home == nullptr || home[0] != '/') {
      const passwd* entry = getpwuid(getuid());
      home = entry != nullptr ? entry->pw_dir : nullptr;
    }
    if (home == nullptr || home[0] != '/') {
      return base::error("Lumra Chat cannot find the user's home folder for its " + std::string(what) + ".");
    }
    root = std::filesystem::path(home) / under_home;
  }
  if (identifier.empty())
    return base::error("Lumra Chat has no application identifier for its " + std::string(what) + " folder.");
  return root / std::string(identifier);
}

}  // namespace

base::Result<std::filesystem::path> app_data_dir(std::string_view identifier) {
  return app_folder("XDG_DATA_HOME", ".local/share", identifier, "data");
}

base::Result<std::filesystem::path> app_config_dir(std::string_view identifier) {
  return app_folder("XDG_CONFIG_HOME", ".config", identifier, "settings");
}

base::Result<std::filesystem::path> app_state_dir(std::string_view identifier) {
  return app_folder("XDG_STATE_HOME", ".local/state", identifier, "state");
}

base::Result<std::filesystem::path> app_cache_dir(std::string_view identifier) {
  return app_folder("XDG_CACHE_HOME", ".cache", identifier, "cache");
}

void move_settings_to_config_dir(const std::filesystem::path& data_dir, const std::filesystem::path& config_dir) {
  for (const std::string_view name : {chat::kThemeFileName, chat::kZoomFileName}) {
    const base::FileMove moved =
        base::move_file_to_new_place(data_dir / std::string(name), config_dir / std::string(name));
    if (moved == base::FileMove::failed)
      std::fprintf(stderr, "[shell] the %s file stays in %s: it could not be moved to %s\n",
                   std::string(name).c_str(), data_dir.c_str(), config_dir.c_str());
  }
}

void drop_old_updates_folder(const std::filesystem::path& data_dir) {
  const std::filesystem::path old = data_dir / kUpdatesFolderName;
  std::error_code ec;
  // Only a folder of our own: a link planted there is neither followed nor removed.
  if (!std::filesystem::is_directory(std::filesystem::symlink_status(old, ec))) return;
  updates::remove_stale_downloads(old);
  // Anything else in it is not ours to remove, and keeps the folder.
  std::filesystem::remove(old, ec);
}

base::Result<base::Url> configured_base_url() { return chat::base_url(); }

base::Result<void> setup_app(QtAppHandle& app, Shell& shell) {
  auto base_address = configured_base_url();
  if (!base_address) return base::error(base_address.error());

  auto data_dir = app_data_dir(app.application_identifier());
  if (!data_dir) return base::error(data_dir.error());
  if (auto made = chat::ensure_data_dir(*data_dir); !made) {
    return base::error("Lumra Chat cannot create its data folder " + data_dir->string() + ": " +
                       made.error());
  }

  // The settings folder: start-up made it and moved the settings of older versions into it.
  auto config_dir = app_config_dir(app.application_identifier());
  if (!config_dir) return base::error(config_dir.error());
  if (auto made = chat::ensure_data_dir(*config_dir); !made) {
    return base::error("Lumra Chat cannot create its settings folder " + config_dir->string() + ": " +
                       made.error());
  }

  // Writes killed half-way leave their temporary files behind, a session token among them.
  base::remove_stale_temporaries(*data_dir, {chat::kSessionsFileName, chat::kDeviceKeyFileName,
                                             chat::kDamagedDeviceKeyFileName, chat::kThemeFileName,
                                             chat::kZoomFileName});
  base::remove_stale_temporaries(*config_dir, {chat::kThemeFileName, chat::kZoomFileName});

  // Update packages are downloaded into a private folder of the cache folder; a program that
  // ended before installing one leaves it there. Older versions kept it in the data folder.
  drop_old_updates_folder(*data_dir);
  if (auto updates_state = app.state<updates::Updates>()) {
    auto cache_dir = app_cache_dir(app.application_identifier());
    auto folder = cache_dir ? updates_state->use_download_folder(*cache_dir / kUpdatesFolderName)
                            : base::Result<void>(base::error(cache_dir.error()));
    if (!folder)
      std::fprintf(stderr, "[updates] cannot prepare the download folder: %s\n", folder.error().c_str());
  }

  app.set_theme(chat::read_theme_file(*config_dir / chat::kThemeFileName));
  shell.set_page_zoom(chat::read_zoom_file(*config_dir / chat::kZoomFileName));

  // The stored session is read off the main thread: the keyring may take its time to answer
  // (or never answer), and the window shows meanwhile. Whoever needs the session waits for it.
  std::promise<std::optional<chat::Session>> session;
  std::shared_future<std::optional<chat::Session>> session_read = session.get_future().share();
  const std::string origin = chat::origin_text(*base_address);
  const std::filesystem::path folder = *data_dir;
  auto chat_state = std::make_shared<chat::ChatState>(std::move(*base_address), std::move(*data_dir), std::nullopt,
                                                      std::move(*config_dir));
  chat_state->session_arrives(std::move(session_read));
  // The page's welcome card says why too: the reason is in place before the session arrives,
  // so whoever waits for the session finds it.
  std::thread([session = std::move(session), folder, origin, chat = std::weak_ptr<chat::ChatState>(chat_state),
               dialogs = app.state<updates::MessageDialogs>()]() mutable {
    std::string notice;
    std::optional<chat::Session> loaded;
    try {
      loaded = chat::load_session(folder, origin, &notice);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "lumra-chat: the saved sign-in could not be read: %s\n", e.what());
    }
    if (auto held = chat.lock(); held && !notice.empty()) held->set_signed_out_reason(notice);
    session.set_value(std::move(loaded));
    if (notice.empty()) return;
    std::fprintf(stderr, "lumra-chat: %s\n", notice.c_str());
    if (dialogs)
      dialogs->show(updates::MessageDialog{"Lumra Chat", notice, updates::MessageKind::warning, {}},
                    [](bool) {});
  }).detach();
  // A signed-in launch asks for the page's first screen while the window and its engine start.
  chat::ask_bootstrap_ahead(app, chat_state);
  app.manage(std::move(chat_state));

  if (auto menu = shell.install_menu_bar(); !menu) return menu;

  std::shared_ptr<base::AppHandle> handle = shell.app_handle();
  updates::start_update_thread(std::move(handle));
  return {};
}

}  // namespace lumra::shell
