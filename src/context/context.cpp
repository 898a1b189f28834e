// build_app_context: the application context from the generated configuration and the embedded files.
#include "context/context.hpp"

#include <algorithm>
#include <stdexcept>

#include "context/config_data.hpp"

namespace lumra::context {
namespace {

// Turns the generated constant data into one AppContext and answers the shell's questions from it.
// build_app_context copies the configuration into owning strings, parses the version, then
// resolves capabilities and permissions into a flat list of grants, and last computes the main
// page's content security policy. The later steps read fields that the earlier ones filled, so
// their order matters. Afterwards the const methods decode embedded files, add script hashes to
// the policy, and check commands and page addresses without changing the context.
std::vector<std::string> texts(std::span<const std::string_view> items) {
  return std::vector<std::string>(items.begin(), items.end());
}

Permission permission(const generated::PermissionData& data) {
  return Permission{std::string(data.identifier), texts(data.allow), texts(data.deny), texts(data.modules)};
}

WindowConfig window_config(const generated::WindowData& w) {
  WindowConfig c;
  c.label = w.label;
  c.url = w.url;
  c.title = w.title;
  c.width = w.width;
  c.height = w.height;
  c.min_width = w.min_width;
  c.min_height = w.min_height;
  c.max_width = w.max_width;
  c.max_height = w.max_height;
  c.x = w.x;
  c.y = w.y;
  c.center = w.center;
  c.visible = w.visible;
  c.focus = w.focus;
  c.resizable = w.resizable;
  c.maximizable = w.maximizable;
  c.minimizable = w.minimizable;
  c.closable = w.closable;
  c.decorations = w.decorations;
  c.shadow = w.shadow;
  c.fullscreen = w.fullscreen;
  c.maximized = w.maximized;
  c.transparent = w.transparent;
  c.always_on_top = w.always_on_top;
  c.always_on_bottom = w.always_on_bottom;
  c.visible_on_all_workspaces = w.visible_on_all_workspaces;
  c.content_protected = w.content_protected;
  c.skip_taskbar = w.skip_taskbar;
  c.drag_drop_enabled = w.drag_drop_enabled;
  // The conversion from a view to an owning string is explicit, so an unset theme has to be
  // skipped by hand and stays none.
  if (w.theme) c.theme = std::string(*w.theme);
  c.title_bar_style = w.title_bar_style;
  c.traffic_light_x = w.traffic_light_x;
  c.traffic_light_y = w.traffic_light_y;
  c.hidden_title = w.hidden_title;
  return c;
}

}  // namespace

AppContext build_app_context(const PageAssets& assets) {
  const generated::ConfigData& cfg = generated::kConfig;
  AppContext ctx;
  ctx.product_name = cfg.product;
  ctx.version_text = cfg.version;
  ctx.identifier = cfg.identifier;
  ctx.main_window = window_config(cfg.window);
  ctx.csp_policy = cfg.csp;
  ctx.local_origin = cfg.local_origin;
  for (const auto& cap : cfg.capabilities)
    ctx.capabilities.push_back(
        Capability{std::string(cap.identifier), texts(cap.windows), cap.local, texts(cap.permissions)});
  ctx.frontend_dist = cfg.files;
  ctx.icon_files = texts(cfg.icons);
  ctx.updater = UpdaterConfig{std::string(cfg.pubkey), cfg.require_signed_version};
  ctx.assets = assets;
  // Only the span is copied; the PNG bytes stay in the generated data.
  ctx.default_window_icon = cfg.default_icon;

  ctx.package.name = cfg.product;
  ctx.package.version_text = cfg.version;
  // The generator refuses a version that does not parse, so this cannot fail; should the data
  // ever be broken regardless, start-up reports the failure instead of going on with a made-up version.
  auto version = base::parse_semver(cfg.version);
  if (!version) throw std::logic_error("the generated version does not parse: " + ctx.version_text);
  ctx.package.version = std::move(*version);
  ctx.package.authors = texts(cfg.authors);
  ctx.package.description = cfg.description;
  ctx.package.package_name = cfg.package_name;

  for (const auto& p : cfg.app_permissions) ctx.app_permissions.push_back(permission(p));
  ctx.shell_permissions.push_back(permission(cfg.shell_default));

  // One entry per allowed command, bound to each window of the capability and to local pages.
  for (const auto& cap : ctx.capabilities) {
    for (const auto& perm_id : cap.permissions) {
      // An identifier is looked up in both sets, and every permission bearing it contributes its
      // commands.
      for (const auto* set : {&ctx.app_permissions, &ctx.shell_permissions}) {
        for (const auto& perm : *set) {
          if (perm.identifier != perm_id) continue;
          for (const auto& command : perm.allow) {
            // Deny overrides allow only within the same permission; another permission of the
            // capability that allows the command still grants it.
            if (std::find(perm.deny.begin(), perm.deny.end(), command) != perm.deny.end()) continue;
            // Makes one grant for each pair of command and window, so three commands and two
            // windows give six entries. Repeats are kept, which does not alter the answer of
            // command_allowed.
            for (const auto& window : cap.windows) ctx.grants.push_back(CommandGrant{command, window, cap.local});
          }
        }
      }
    }
  }

  // Asset keys start with a slash while the window's url does not: "index.html" becomes
  // "/index.html". The policy, the assets and the window must be filled in by now, since csp_for
  // reads the first two.
  ctx.csp = ctx.csp_for("/" + ctx.main_window.url);
  return ctx;
}

AppContext build_context_thread(PageAssets assets) { return build_app_context(assets); }

// Decodes afresh on each call. A stream that fails to decode gives none, just like an unknown key.
std::optional<Asset> AppContext::asset(std::string_view key) const {
  const AssetEntry* entry = assets.find(key);
  if (entry == nullptr) return std::nullopt;
  auto bytes = brotli_decode(entry->brotli);
  if (!bytes) return std::nullopt;
  return Asset{std::move(*bytes), std::string(entry->mime)};
}

// Collects the hashes, each with a leading space, then copies the policy directive by directive.
// With one hash H, "default-src 'self'; script-src 'self'" becomes "default-src 'self'; script-src
// 'self' H". A policy without a script-src directive comes back unchanged.
std::string AppContext::csp_for(std::string_view key) const {
  std::string sources;
  for (const auto hash : assets.global_script_hashes) {
    sources += ' ';
    sources += hash;
  }
  for (const auto& [page, hashes] : assets.page_script_hashes) {
    if (page != key) continue;
    for (const auto hash : hashes) {
      sources += ' ';
      sources += hash;
    }
  }
  // Add the sources at the end of the script-src directive.
  std::string out;
  std::size_t start = 0;
  bool added = false;
  // After a closing semicolon start equals the size; that last round handles an empty directive
  // and ends at the break.
  while (start <= csp_policy.size()) {
    std::size_t end = csp_policy.find(';', start);
    if (end == std::string::npos) end = csp_policy.size();
    std::string directive = csp_policy.substr(start, end - start);
    const std::size_t name_at = directive.find_first_not_of(" \t");
    // The character after the ten-letter name must be a space or the end, so "script-src-elem"
    // does not match. Only the first match is extended, as browsers ignore a repeated directive.
    if (!added && name_at != std::string::npos && directive.compare(name_at, 10, "script-src") == 0 &&
        (directive.size() == name_at + 10 || directive[name_at + 10] == ' ')) {
      // Trailing blanks are cut because the sources bring their own space; a name was found, so
      // last is a valid position.
      const std::size_t last = directive.find_last_not_of(" \t");
      directive = directive.substr(0, last + 1) + sources;
      added = true;
    }
    out += directive;
    if (end == csp_policy.size()) break;
    out += ';';
    start = end + 1;
  }
  return out;
}

// Both names must match within one grant; a command granted to another window does not count.
bool AppContext::command_allowed(std::string_view window_label, std::string_view command) const {
  return std::any_of(grants.begin(), grants.end(),
                     [&](const CommandGrant& g) { return g.window == window_label && g.command == command; });
}

bool AppContext::is_local_page(std::string_view url) const {
  return url.size() > local_origin.size() && url.substr(0, local_origin.size()) == local_origin &&
         url[local_origin.size()] == '/';
}

}  // namespace lumra::context
