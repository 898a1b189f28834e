// The application menu as data, and what the program's own items do when chosen.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "chat/commands.hpp"

namespace lumra::chat {

// The shell's standard entries; each acts through the shell's own behaviour for its kind.
enum class StandardItem {
  separator,
  about,
  quit,
  undo,
  redo,
  cut,
  copy,
  paste,
  select_all,
  zoom_in,
  zoom_out,
  actual_size,
  fullscreen,
  minimize,
};

struct MenuEntry {
  bool custom = false;
  StandardItem kind = StandardItem::separator;  // standard entries only
  std::string_view id;                          // custom entries only
  std::string_view text;                        // empty: the shell's own text for the kind
  std::string_view accelerator;                 // "CmdOrCtrl+Shift+N", or empty
};

struct Submenu {
  std::string_view title;
  std::vector<MenuEntry> entries;
};

// The menu bar, submenu by submenu, left to right.
const std::vector<Submenu>& app_menu_table();

// The accelerator for this platform's key notation: "CmdOrCtrl" is the Control key.
std::string platform_accelerator(std::string_view accelerator);

// `text` with a keyboard mnemonic: an "&" before the first letter or digit, at the start of a word
// if it can, that is not in `taken` (letters compared without case); the letter chosen is added
// to `taken`. An "&" of the text itself is doubled. Without a free letter the text has none.
std::string with_mnemonic(std::string_view text, std::string& taken);

// Acts on one chosen item: shows window "main", forwards the page's items as the `menu` event,
// closes the window for `close` as its close button does, starts an update check for
// `check-for-updates`.
void handle_menu_event(const App& app, std::string_view id);

}  // namespace lumra::chat
