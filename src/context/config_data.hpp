// The configuration as the generator writes it: constant data that build_app_context copies.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "context/context.hpp"

namespace lumra::context::generated {

// Constant records describing the window, the permissions, the capabilities and the page policy,
// with kConfig as the single root that build_app_context reads. The records hold views and spans
// instead of owning strings, so the arrays and texts they point at must live as long as anything
// still reading them. The table of embedded files and its script hashes stand beside kConfig, not
// inside it.
struct WindowData {
  std::string_view label, url, title;
  int width, height, min_width, min_height;
  std::optional<int> max_width, max_height, x, y;
  bool center, visible, focus, resizable, maximizable, minimizable, closable, decorations, shadow;
  bool fullscreen, maximized, transparent, always_on_top, always_on_bottom;
  bool visible_on_all_workspaces, content_protected, skip_taskbar, drag_drop_enabled;
  std::optional<std::string_view> theme;
  std::string_view title_bar_style;
  int traffic_light_x, traffic_light_y;
  bool hidden_title;
};

// A command listed in both allow and deny is not granted by this permission.
struct PermissionData {
  std::string_view identifier;
  std::span<const std::string_view> allow, deny, modules;
};

// The permissions are identifiers, matched exactly against PermissionData::identifier; one that
// matches nothing grants nothing.
struct CapabilityData {
  std::string_view identifier;
  std::span<const std::string_view> windows;
  bool local;
  std::span<const std::string_view> permissions;
};

struct PageHashesData {
  std::string_view page;
  std::span<const std::string_view> hashes;
};

struct ConfigData {
  std::string_view product, version, identifier;
  WindowData window;
  std::string_view csp, local_origin;
  std::span<const CapabilityData> capabilities;
  std::string_view files;
  std::span<const std::string_view> icons;
  std::string_view pubkey;
  bool require_signed_version;
  std::string_view package_name, description;
  std::span<const std::string_view> authors;
  std::span<const PermissionData> app_permissions;
  PermissionData shell_default;
  std::span<const std::uint8_t> default_icon;  // PNG bytes; empty when no icon file was found
};

extern const ConfigData kConfig;

// The embedded files.
extern const std::span<const AssetEntry> kSlots;
// Belongs to kSlots: a key's slot depends on the seed, so both must be generated together.
extern const std::uint32_t kSeed;
extern const std::array<std::string_view, 4> kGlobalScriptHashes;
extern const std::span<const PageHashesData> kPageHashes;

}  // namespace lumra::context::generated
