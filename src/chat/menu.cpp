// The menu table and the menu listener.
#include "chat/menu.hpp"

#include <array>
#include <nlohmann/json.hpp>

#include "base/runtime.hpp"
#include "updates/state.hpp"

namespace lumra::chat {
namespace {

MenuEntry item(std::string_view id, std::string_view text, std::string_view accelerator = {}) {
  return MenuEntry{true, StandardItem::separator, id, text, accelerator};
}

MenuEntry standard(StandardItem kind, std::string_view text = {}) {
  return MenuEntry{false, kind, {}, text, {}};
}

MenuEntry separator() { return standard(StandardItem::separator); }

// The items whose choice the page acts on.
constexpr std::array<std::string_view, 4> kForwarded{"settings", "new-message", "new-channel", "find"};

}  // namespace

const std::vector<Submenu>& app_menu_table() {
  // The desktop's own layout: no application menu; Quit ends File, Preferences ends Edit, and
  // Help holds the update check and the about box. The program's ids are the same everywhere.
  static const std::vector<Submenu> table{
      {"File",
       {item("new-message", "New Message", "CmdOrCtrl+N"),
        item("new-channel", "New Channel", "CmdOrCtrl+Shift+N"), separator(),
        item("find", "Find a Conversation", "CmdOrCtrl+K"), separator(),
        item("close", "Close Window", "CmdOrCtrl+W"), separator(), standard(StandardItem::quit, "Quit")}},
      {"Edit",
       {standard(StandardItem::undo), standard(StandardItem::redo), separator(), standard(StandardItem::cut),
        standard(StandardItem::copy), standard(StandardItem::paste), standard(StandardItem::select_all), separator(),
        item("settings", "Preferences\u2026", "CmdOrCtrl+,")}},
      {"View",
       {standard(StandardItem::zoom_in), standard(StandardItem::zoom_out),
        standard(StandardItem::actual_size), separator(), standard(StandardItem::fullscreen)}},
      // Ctrl+0 is Actual Size, as in every desktop program that zooms.
      {"Window", {standard(StandardItem::minimize), separator(), item("show", "Lumra Chat")}},
      {"Help",
       {item("check-for-updates", "Check for Updates\u2026"), separator(),
        standard(StandardItem::about, "About Lumra Chat")}},
  };
  return table;
}

std::string platform_accelerator(std::string_view accelerator) {
  // The accelerators of this menu name no "+" key, so "+" only ever separates.
  constexpr std::string_view kEither = "CmdOrCtrl";
  std::string out;
  std::size_t start = 0;
  while (true) {
    const std::size_t plus = accelerator.find('+', start);
    const std::string_view part =
        accelerator.substr(start, plus == std::string_view::npos ? plus : plus - start);
    out += part == kEither ? std::string_view("Ctrl") : part;
    if (plus == std::string_view::npos) return out;
    out += '+';
    start = plus + 1;
  }
}

std::string with_mnemonic(std::string_view text, std::string& taken) {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
  const auto usable = [&](std::size_t at) {
    const char c = lower(text[at]);
    return ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) && taken.find(c) == std::string::npos;
  };
  std::size_t chosen = std::string_view::npos;
  for (std::size_t at = 0; at < text.size() && chosen == std::string_view::npos; ++at) {
    if ((at == 0 || text[at - 1] == ' ') && usable(at)) chosen = at;
  }
  for (std::size_t at = 0; at < text.size() && chosen == std::string_view::npos; ++at) {
    if (usable(at)) chosen = at;
  }
  std::string out;
  for (std::size_t at = 0; at < text.size(); ++at) {
    if (at == chosen) out += '&';
    out += text[at];
    if (text[at] == '&') out += '&';
  }
  if (chosen != std::string_view::npos) taken += lower(text[chosen]);
  return out;
}

void handle_menu_event(const App& app, std::string_view id) {
  if (id == "show") {
    app->show_main_window();
    return;
  }
  for (const std::string_view forwarded : kForwarded) {
    if (id == forwarded) {
      app->show_main_window();
      app->emit("menu", nlohmann::json(std::string(id)).dump());
      return;
    }
  }
  if (id == "close") {
    app->close_main_window();
    return;
  }
  if (id == "check-for-updates") {
    // Nothing waits for the check: it reports its outcome to the user itself.
    app->runtime().spawn(updates::run_update_check(app, true));
  }
}

}  // namespace lumra::chat
