// The application menu: its items as data and what choosing each one does.
#include "chat/menu.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "support/fake_app.hpp"

namespace lumra::chat {
namespace {

// Checks the menu as plain data from app_menu_table, then the effects of passing an id to
// handle_menu_event. The table tests split entries on `custom`: custom ones are compared by id,
// text and accelerator, the rest by their StandardItem kind. The helpers for mnemonics and
// accelerators work on strings alone and are tested that way. MenuApp adds a count of close
// requests to what the fake app already records, so the event test can compare each id's effects
// in full.
class MenuApp : public testing::FakeAppHandle {
 public:
  void close_main_window() override {
    std::lock_guard lock(mutex_);
    closes_ += 1;
  }
  int closes() {
    std::lock_guard lock(mutex_);
    return closes_;
  }

 private:
  // Guards closes_, so the count can be raised on one thread and read on another.
  std::mutex mutex_;
  int closes_ = 0;
};

// Titles and items are collected in table order and compared whole, so an added, dropped or moved
// custom item fails here.
TEST(MenuTable, SubmenusAndTheProgramsOwnItems) {
  std::vector<std::string> titles;
  std::vector<std::string> items;  // "submenu/id/text/accelerator"
  for (const Submenu& submenu : app_menu_table()) {
    titles.emplace_back(submenu.title);
    for (const MenuEntry& entry : submenu.entries) {
      if (!entry.custom) continue;
      // An item without an accelerator leaves a trailing slash, as in "Window/show/Lumra Chat/".
      items.push_back(std::string(submenu.title) + "/" + std::string(entry.id) + "/" +
                      std::string(entry.text) + "/" + std::string(entry.accelerator));
    }
  }
  // The desktop's layout: no application menu; settings are Edit's last item.
  EXPECT_EQ(titles, (std::vector<std::string>{"File", "Edit", "View", "Window", "Help"}));
  EXPECT_EQ(items, (std::vector<std::string>{
                       "File/new-message/New Message/CmdOrCtrl+N",
                       "File/new-channel/New Channel/CmdOrCtrl+Shift+N",
                       "File/find/Find a Conversation/CmdOrCtrl+K",
                       "File/close/Close Window/CmdOrCtrl+W",
                       "Edit/settings/Preferences\u2026/CmdOrCtrl+,",
                       // Ctrl+0 is View's Actual Size.
                       "Window/show/Lumra Chat/",
                       "Help/check-for-updates/Check for Updates\u2026/",
                   }));
}

TEST(MenuTable, QuitEndsFileAndAboutEndsHelp) {
  const auto last = [](std::string_view title) {
    for (const Submenu& submenu : app_menu_table()) {
      if (submenu.title == title) return submenu.entries.back();
    }
    // ADD_FAILURE is used because the fatal ASSERT macros need a function returning void; the
    // default entry only lets the test run on to its end.
    ADD_FAILURE() << "no submenu " << title;
    return MenuEntry{};
  };
  EXPECT_FALSE(last("File").custom);
  EXPECT_EQ(last("File").kind, StandardItem::quit);
  EXPECT_EQ(last("Edit").id, "settings");
  EXPECT_FALSE(last("Help").custom);
  EXPECT_EQ(last("Help").kind, StandardItem::about);
}

// Standard items never carry an accelerator in the table, and those without a text of their own
// leave it empty, so only the two named below are collected.
TEST(MenuTable, StandardItemsCarryOnlyTheirOwnTexts) {
  std::vector<std::string> texts;
  for (const Submenu& submenu : app_menu_table()) {
    for (const MenuEntry& entry : submenu.entries) {
      if (entry.custom) continue;
      EXPECT_TRUE(entry.accelerator.empty());
      if (!entry.text.empty()) texts.emplace_back(entry.text);
    }
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"Quit", "About Lumra Chat"}));
}

TEST(MenuTable, ViewZoomsAndGoesFullScreen) {
  std::vector<StandardItem> kinds;
  for (const Submenu& submenu : app_menu_table()) {
    if (submenu.title != "View") continue;
    // Entries are not filtered on `custom` here, so the list covers the whole submenu, separator
    // included.
    for (const MenuEntry& entry : submenu.entries) kinds.push_back(entry.kind);
  }
  EXPECT_EQ(kinds, (std::vector<StandardItem>{StandardItem::zoom_in, StandardItem::zoom_out,
                                              StandardItem::actual_size, StandardItem::separator,
                                              StandardItem::fullscreen}));
}

// Free first letters of words are tried before letters inside a word, and comparison ignores case.
// With "p" taken, "Preferences…" has no other word to offer, so the next free letter, r, is marked
// and taken becomes "pr". When nothing is free, both the text and the taken set stay as they were.
TEST(MenuMnemonics, EachTextGetsAFreeLetterPreferablyAWordsFirst) {
  struct Row {
    const char* what;
    std::string taken;
    std::string text;
    std::string expected;
    std::string taken_after;
  };
  const std::vector<Row> rows{
      {"the first letter", "", "File", "&File", "f"},
      {"a later word's first letter before a letter inside a word", "n", "New Channel", "New &Channel", "nc"},
      {"letters are compared without case", "z", "Zoom Out", "Zoom &Out", "zo"},
      {"a letter inside a word when every word's first is taken", "p", "Preferences…", "P&references…",
       "pr"},
      {"a digit serves", "abc", "2 abc", "&2 abc", "abc2"},
      {"the text's own ampersand is doubled", "", "Q&A", "&Q&&A", "q"},
      {"no free letter: no mnemonic", "ab", "Ab", "Ab", "ab"},
      {"an empty text", "", "", "", ""},
  };
  for (const Row& row : rows) {
    // A copy, because with_mnemonic adds the letter it picks to this string and the row is const.
    std::string taken = row.taken;
    EXPECT_EQ(with_mnemonic(row.text, taken), row.expected) << row.what;
    EXPECT_EQ(taken, row.taken_after) << row.what;
  }
}

TEST(MenuMnemonics, TheMenuBarsTitlesGetTheDesktopsUsualLetters) {
  std::string taken;
  std::vector<std::string> titles;
  // One `taken` string runs through all the titles, so a letter given to one is closed to those
  // after it. Their first letters differ, so none has to fall back to a later letter.
  for (const Submenu& submenu : app_menu_table()) titles.push_back(with_mnemonic(submenu.title, taken));
  EXPECT_EQ(titles, (std::vector<std::string>{"&File", "&Edit", "&View", "&Window", "&Help"}));
}

// The CmdOrCtrl part is replaced wherever it stands, also after Shift; text without it, including
// the empty string, comes back unchanged.
TEST(MenuTable, AcceleratorsUseTheControlKeyHere) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"CmdOrCtrl+,", "Ctrl+,"}, {"CmdOrCtrl+Shift+N", "Ctrl+Shift+N"},
      {"CmdOrCtrl+0", "Ctrl+0"}, {"Shift+CmdOrCtrl+K", "Shift+Ctrl+K"},
      {"Alt+F4", "Alt+F4"},      {"", ""},
  };
  for (const auto& [written, expected] : cases) EXPECT_EQ(platform_accelerator(written), expected) << written;
}

TEST(MenuEvents, EachIdDoesItsOwnThing) {
  struct Case {
    const char* id;
    std::vector<std::string> window_calls;
    // Raw JSON text, so the id appears inside its own quotes.
    std::vector<std::string> menu_events;
    int closes;
  };
  const std::vector<Case> cases{
      {"show", {"show"}, {}, 0},
      {"settings", {"show"}, {R"("settings")"}, 0},
      {"new-message", {"show"}, {R"("new-message")"}, 0},
      {"new-channel", {"show"}, {R"("new-channel")"}, 0},
      {"find", {"show"}, {R"("find")"}, 0},
      {"close", {}, {}, 1},
      // Prefixes, parts, other letter case and unknown ids are ignored.
      {"Find", {}, {}, 0},
      {"fin", {}, {}, 0},
      {"findx", {}, {}, 0},
      {"new", {}, {}, 0},
      {"settings ", {}, {}, 0},
      {"", {}, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    // A new app for each case keeps the calls, events and closes of one id out of the next one's
    // counts.
    auto app = std::make_shared<MenuApp>();
    handle_menu_event(app, c.id);
    EXPECT_EQ(app->window_calls(), c.window_calls);
    std::vector<std::string> payloads;
    for (const auto& e : app->events()) {
      EXPECT_EQ(e.event, "menu");
      payloads.push_back(e.json_payload);
    }
    // The ids that emit an event also show the window, "show" does only that, and "close" does
    // neither. Ids are matched whole, so "settings " with its trailing space leaves all three
    // records empty.
    EXPECT_EQ(payloads, c.menu_events);
    EXPECT_EQ(app->closes(), c.closes);
  }
}

}  // namespace
}  // namespace lumra::chat
