// setup_app: the data folder, the stored theme, the shared ChatState, the menu bar and the update thread.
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

namespace lumra::shell {

namespace {
constexpr const char* kUpdatesFolderName = "updates";
}  // namespace

base::Result<std::filesystem::path> app_data_dir(std::string_view identifier) {
  std::filesystem::path root;
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/') {
    root = xdg;
  } else {
    const char* home = std::getenv("HOME");
    if (home == nullptr || home[0] != '/') {
      const passwd* entry = getpwuid(getuid());
      home = entry != nullptr ? entry->pw_dir : nullptr;
    }
    if (home == nullptr || home[0] != '/') {
      return base::error("Lumra Chat cannot find the user's home folder for its data.");
    }
    root = std::filesystem::path(home) / ".local" / "share";
  }
  if (identifier.empty()) return base::error("Lumra Chat has no application identifier for its data folder.");
  return root / std::string(identifier);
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

  // Writes killed half-way leave their temporary files behind, a session token among them.
  base::remove_stale_temporaries(*data_dir, {chat::kSessionsFileName, chat::kDeviceKeyFileName,
                                             chat::kDamagedDeviceKeyFileName, chat::kThemeFileName,
                                             chat::kZoomFileName});

  // Update packages are downloaded into a private folder of the data folder; a program that
  // ended before installing one leaves it there.
  if (auto updates_state = app.state<updates::Updates>()) {
    if (auto folder = updates_state->use_download_folder(*data_dir / kUpdatesFolderName); !folder)
      std::fprintf(stderr, "[updates] cannot prepare the download folder: %s\n", folder.error().c_str());
  }

  app.set_theme(chat::read_theme_file(*data_dir / chat::kThemeFileName));
  shell.set_page_zoom(chat::read_zoom_file(*data_dir / chat::kZoomFileName));

  // The stored session is read off the main thread: the keyring may take its time to answer
  // (or never answer), and the window shows meanwhile. Whoever needs the session waits for it.
  std::promise<std::optional<chat::Session>> session;
  std::shared_future<std::optional<chat::Session>> session_read = session.get_future().share();
  const std::string origin = chat::origin_text(*base_address);
  const std::filesystem::path folder = *data_dir;
  auto chat_state = std::make_shared<chat::ChatState>(std::move(*base_address), std::move(*data_dir), std::nullopt);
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
  app.manage(std::move(chat_state));

  if (auto menu = shell.install_menu_bar(); !menu) return menu;

  std::shared_ptr<base::AppHandle> handle = shell.app_handle();
  updates::start_update_thread(std::move(handle));
  return {};
}

}  // namespace lumra::shell
