// The application context: the configuration, embedded page files and command permissions the
// shell is started from. Generated at build time from ui/ and configuration/; read-only after start.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/semver.hpp"

namespace lumra::context {

// One embedded file: its key ("/" + file name), MIME type and one Brotli stream of its bytes.
struct AssetEntry {
  std::string_view key;
  std::string_view mime;
  std::span<const std::uint8_t> brotli;
  std::size_t size = 0;  // the decoded length
};

// A decoded embedded file, as the shell serves it.
struct Asset {
  std::string bytes;
  std::string mime;
};

// The table of the eight embedded files, looked up through a perfect hash made at build time,
// with the script hashes the content security policy admits.
struct PageAssets {
  std::span<const AssetEntry> table;  // the perfect-hash table; a free slot has an empty key
  std::uint32_t seed = 0;             // the seed that makes the hash collision-free for these keys
  // Admitted on every page: "'sha256-" + 44 base64 characters + "'".
  std::array<std::string_view, 4> global_script_hashes;
  // Page key to its inline-script hashes ("/index.html" has none).
  std::vector<std::pair<std::string_view, std::vector<std::string_view>>> page_script_hashes;

  // The entry for `key`, compared byte for byte; nullptr for anything else.
  const AssetEntry* find(std::string_view key) const;
  // The keys of every file in table order.
  std::vector<std::string_view> keys() const;
};

// The generated table (one instance for the whole process).
PageAssets page_assets();

// Decodes one Brotli stream; none when the data is not exactly one complete stream.
std::optional<std::string> brotli_decode(std::span<const std::uint8_t> stream);

struct WindowConfig {
  std::string label;   // "main"
  std::string url;     // "index.html", one of the embedded files
  std::string title;   // "Lumra Chat"
  int width = 0;       // logical pixels
  int height = 0;
  int min_width = 0;
  int min_height = 0;
  std::optional<int> max_width;  // none: no upper limit
  std::optional<int> max_height;
  std::optional<int> x;  // none: the system places the window
  std::optional<int> y;
  bool center = false;
  bool visible = true;
  bool focus = true;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool decorations = true;
  bool shadow = true;
  bool fullscreen = false;
  bool maximized = false;
  bool transparent = false;
  bool always_on_top = false;
  bool always_on_bottom = false;
  bool visible_on_all_workspaces = false;
  bool content_protected = false;
  bool skip_taskbar = false;
  bool drag_drop_enabled = true;
  std::optional<std::string> theme;  // none: follow the system until the program sets one
  // Title-bar settings that only a macOS shell applies.
  std::string title_bar_style;  // "overlay"
  int traffic_light_x = 0;
  int traffic_light_y = 0;
  bool hidden_title = false;
};

// A named set of commands the page may call.
struct Permission {
  std::string identifier;             // "allow-lumra-chat-commands"
  std::vector<std::string> allow;     // command names, in manifest order
  std::vector<std::string> deny;      // none for ours
  std::vector<std::string> modules;   // for the shell's default set: the modules it covers
};

// A grant of permissions to windows, for local pages only when `local` is set.
struct Capability {
  std::string identifier;               // "default"
  std::vector<std::string> windows;     // {"main"}
  bool local = true;                    // the program's own embedded files only
  std::vector<std::string> permissions; // permission identifiers
};

// One resolved entry: `command` may be called from window `window`, from a local page.
struct CommandGrant {
  std::string command;
  std::string window;
  bool local = true;
};

struct UpdaterConfig {
  std::string pubkey;  // base64 text of a two-line minisign public-key file
  bool require_signed_version = true;
};

struct PackageInfo {
  std::string name;        // "Lumra Chat"
  std::string version_text;  // "0.17.0-build.23"
  base::Semver version;
  std::vector<std::string> authors;
  std::string description;
  std::string package_name;  // "lumra-chat"
};

struct AppContext {
  std::string product_name;
  std::string version_text;
  std::string identifier;  // "example.lumra.chat"
  WindowConfig main_window;
  std::string csp_policy;  // the policy as configured, without script hashes
  std::string csp;         // the policy served with "/index.html", script hashes applied
  std::vector<Capability> capabilities;
  std::string frontend_dist;             // "../ui"
  std::vector<std::string> icon_files;   // relative to configuration/
  std::span<const std::uint8_t> default_window_icon;  // PNG bytes of the 32-pixel icon; empty if none
  UpdaterConfig updater;
  PageAssets assets;
  PackageInfo package;
  std::vector<Permission> app_permissions;    // {allow-lumra-chat-commands}
  std::vector<Permission> shell_permissions;  // the shell's default set
  std::vector<CommandGrant> grants;           // one per allowed command
  std::string local_origin;                   // "lumra://app"

  // The package name and version, as `config` and the updater read them.
  const std::string& package_name() const { return package.name; }
  const base::Semver& package_version() const { return package.version; }

  // The decoded embedded file for `key` ("/app.js"), none when there is no such file.
  std::optional<Asset> asset(std::string_view key) const;
  // The policy for page `key`: the configured policy with the global and that page's script
  // hashes added to its script sources.
  std::string csp_for(std::string_view key) const;
  // Whether window `window_label` may call `command` (the page must also be local).
  bool command_allowed(std::string_view window_label, std::string_view command) const;
  // Whether `url` is one of the program's own pages (origin lumra://app).
  bool is_local_page(std::string_view url) const;
};

// Builds the context from the embedded files; it has no other input and no side effect.
AppContext build_app_context(const PageAssets& assets);

// The start-up thread's body: builds the context from the table it was given.
AppContext build_context_thread(PageAssets assets);

}  // namespace lumra::context
