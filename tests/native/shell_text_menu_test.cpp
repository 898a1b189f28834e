// The right-click menu of window "main": only text, link and image items, each where it fits,
// and never the engine's page items (saving the page, its source, the inspector, navigation).
#include "shell/text_menu.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lumra::shell {
namespace {

// Checks text_menu_entries by spelling each returned menu as one line of words, so a table row
// compares its items, order, separators and disabled items at once. Entries are joined by single
// spaces, a disabled one gets "(off)" straight after its name, and an empty list gives "", which
// is how a row asks for no menu.
std::string spelled(const std::vector<TextMenuEntry>& entries) {
  std::string out;
  for (const TextMenuEntry& entry : entries) {
    // Indexed by the item's enum value, so the words must stay in the order of the enumerators;
    // the separator "|" comes last.
    static const char* const names[] = {"cut",       "copy",      "paste",      "select-all",
                                        "open-link", "copy-link", "copy-image", "|"};
    if (!out.empty()) out += ' ';
    out += names[static_cast<int>(entry.item)];
    if (!entry.enabled) out += "(off)";
  }
  return out;
}

TEST(TextMenu, ItemsFollowWhatWasClicked) {
  TextMenuPlace all_flags;
  all_flags.can_cut = all_flags.can_copy = all_flags.can_paste = all_flags.can_select_all = true;
  struct Row {
    const char* what;
    TextMenuPlace place;
    std::string expected;
  };
  // Each row changes a copy of all_flags, so an item absent from a menu is absent because of what
  // was clicked, not because its can_ flag was off.
  const auto with = [&](auto change) {
    TextMenuPlace place = all_flags;
    change(place);
    return place;
  };
  const std::vector<Row> rows{
      {"plain page, nothing selected: no menu", with([](TextMenuPlace&) {}), ""},
      {"nothing at all, no flags: no menu", TextMenuPlace{}, ""},
      {"a text field", with([](TextMenuPlace& p) { p.editable = true; }), "cut copy paste select-all"},
      {"an empty text field: what cannot act is off",
       [] {
         // Starts from a plain TextMenuPlace instead, as only paste may be possible here: the
         // other three stay listed but off.
         TextMenuPlace p;
         p.editable = true;
         p.can_paste = true;
         return p;
       }(),
       "cut(off) copy(off) paste select-all(off)"},
      {"selected text on the page", with([](TextMenuPlace& p) { p.selection = true; }), "copy select-all"},
      {"a web link", with([](TextMenuPlace& p) { p.link = p.web_link = true; }), "open-link copy-link"},
      {"a link that does not open outside: copy only", with([](TextMenuPlace& p) { p.link = true; }),
       "copy-link"},
      {"an image", with([](TextMenuPlace& p) { p.image = true; }), "copy-image"},
      {"a linked image with selected text",
       with([](TextMenuPlace& p) { p.selection = p.link = p.web_link = p.image = true; }),
       "copy select-all | open-link copy-link | copy-image"},
  };
  for (const Row& row : rows) EXPECT_EQ(spelled(text_menu_entries(row.place)), row.expected) << row.what;
}

}  // namespace
}  // namespace lumra::shell
