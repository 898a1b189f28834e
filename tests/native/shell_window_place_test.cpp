// Where window "main" opens: the kept place on the screen that holds it, the default size
// centred on the primary screen otherwise, and the file that keeps the place.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QScreen>
#include <QWidget>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/files.hpp"
#include "shell/window_place.hpp"
#include "support/scratch_dir.hpp"

namespace lumra::shell {
namespace {

// The primary screen 1920 by 1050 (a panel takes 30), a second one to its left.
const std::vector<Frame> kTwoScreens = {{0, 30, 1920, 1050}, {-1280, 0, 1280, 1024}};
const std::vector<Frame> kOneScreen = {{0, 30, 1920, 1050}};
// The default and least sizes passed in each case. Centring 1200 by 800 on the primary screen
// gives x = (1920 - 1200) / 2 = 360 and y = 30 + (1050 - 800) / 2 = 155.
constexpr int kWidth = 1200, kHeight = 800, kMinWidth = 400, kMinHeight = 300;
// The default: 1200 by 800 centred on the primary screen's available area.
const WindowPlace kDefault{{360, 155, 1200, 800}, false};

TEST(WindowPlace, OpensOnTheScreenThatHoldsTheKeptPlace) {
  struct Case {
    const char* what;
    std::optional<WindowPlace> kept;
    std::vector<Frame> screens;
    WindowPlace expected;
  };
  // A place is moved no further than it must be. At x 1500 a width of 800 ends at 2300, 380 past
  // the edge at 1920, so x becomes 1120. At x -900 a width of 1000 has 900 on the second screen
  // and 100 on the primary, so it goes to x -1000 and ends at 0. When the kept screen is gone the
  // maximised flag is dropped with the place, and with no screen the default size opens at 0, 0.
  const std::vector<Case> cases = {
      {"nothing kept: the default, centred", std::nullopt, kTwoScreens, kDefault},
      {"kept on the primary screen", WindowPlace{{100, 200, 900, 700}, false}, kTwoScreens,
       {{100, 200, 900, 700}, false}},
      {"kept maximised", WindowPlace{{100, 200, 900, 700}, true}, kTwoScreens, {{100, 200, 900, 700}, true}},
      {"kept on the screen at negative x", WindowPlace{{-1100, 100, 800, 600}, false}, kTwoScreens,
       {{-1100, 100, 800, 600}, false}},
      {"that screen is gone: the default", WindowPlace{{-1100, 100, 800, 600}, true}, kOneScreen, kDefault},
      {"far off every screen: the default", WindowPlace{{50000, 50000, 800, 600}, false}, kTwoScreens, kDefault},
      {"half off the right edge: moved onto it", WindowPlace{{1500, 100, 800, 600}, false}, kTwoScreens,
       {{1120, 100, 800, 600}, false}},
      {"under the panel: moved below it", WindowPlace{{100, 0, 800, 600}, false}, kOneScreen,
       {{100, 30, 800, 600}, false}},
      {"mostly on the second screen: moved fully onto it", WindowPlace{{-900, 100, 1000, 500}, false}, kTwoScreens,
       {{-1000, 100, 1000, 500}, false}},
      {"larger than its screen (it shrank): fitted", WindowPlace{{-1280, 0, 2500, 1600}, false}, kTwoScreens,
       {{-1280, 0, 1280, 1024}, false}},
      {"smaller than the least size: grown to it", WindowPlace{{100, 100, 50, 20}, false}, kOneScreen,
       {{100, 100, 400, 300}, false}},
      {"no screen at all", WindowPlace{{100, 100, 800, 600}, false}, {}, {{0, 0, 1200, 800}, false}},
      {"a small primary screen: the default fitted", std::nullopt, {{0, 0, 1024, 600}}, {{0, 0, 1024, 600}, false}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(place_window(c.kept, c.screens, kWidth, kHeight, kMinWidth, kMinHeight), c.expected) << c.what;
  }
}

TEST(WindowPlace, TheFileHoldsOnlySaneNumbers) {
  struct Case {
    const char* text;
    std::optional<WindowPlace> place;
  };
  // The format is x, y, width, height and 0 or 1 for maximised, split by single spaces, with at
  // most one newline at the end. Positions may be negative, sizes must be above zero, and numbers
  // are plain decimal. One bad field refuses the whole text, so no half-read place comes back.
  const std::vector<Case> cases = {
      {"100 200 900 700 0", WindowPlace{{100, 200, 900, 700}, false}},
      {"-1100 -20 800 600 1\n", WindowPlace{{-1100, -20, 800, 600}, true}},
      {"", std::nullopt},
      {"100 200 900 700", std::nullopt},
      {"100 200 900 700 2", std::nullopt},
      {"100 200 -900 700 0", std::nullopt},
      {"100 200 0 700 0", std::nullopt},
      {"100 200 900 100001 0", std::nullopt},
      {"99999999999 200 900 700 0", std::nullopt},
      {"100 -1000001 900 700 0", std::nullopt},
      {"100 200 900 700 0 7", std::nullopt},
      {"100  200 900 700 0", std::nullopt},
      {" 100 200 900 700 0", std::nullopt},
      {"0x10 200 900 700 0", std::nullopt},
      {"1e3 200 900 700 0", std::nullopt},
      {"100 200 900 700 0\n\n", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(window_place_from_text(c.text), c.place) << '"' << c.text << '"';
  // What is written reads back as it was.
  for (const WindowPlace& place : {WindowPlace{{-1280, 0, 1280, 1024}, true}, WindowPlace{{0, 30, 400, 300}, false}})
    EXPECT_EQ(window_place_from_text(window_place_text(place)), place);
}

// A missing file, one too large and a folder under the file's name all read as nothing kept, the
// same answer as for bad text.
TEST(WindowPlace, IsWrittenAndReadBack) {
  testing::ScratchDir dir;
  const auto file = dir.path() / std::string(kWindowPlaceFileName);
  EXPECT_EQ(read_window_place(file), std::nullopt) << "no file";
  const WindowPlace place{{-900, 100, 1000, 500}, true};
  ASSERT_TRUE(base::write_file_atomic(file, window_place_text(place)).ok());
  EXPECT_EQ(read_window_place(file), place);
  ASSERT_TRUE(base::write_file_atomic(file, std::string(4096, '1')).ok());
  EXPECT_EQ(read_window_place(file), std::nullopt) << "a large file is not ours";
  // The file has to go first, as a folder cannot be created where a file stands.
  std::filesystem::remove(file);
  std::filesystem::create_directory(file);
  EXPECT_EQ(read_window_place(file), std::nullopt) << "a folder in its place";
}

// Runs the event loop until the condition holds or 10 seconds have passed; the last call to done()
// decides the result, so a timeout gives false.
bool wait_for(const std::function<bool()>& done) {
  QElapsedTimer waited;
  waited.start();
  while (!done() && waited.elapsed() < 10000) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  return done();
}

TEST(WindowPlace, AWindowOpensWhereItWasKeptAndKeepsWhereItIsLeft) {
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  static int argc = 1;
  static char arg0[] = "shell_window_place_test";
  static char* argv[] = {arg0, nullptr};
  // The tests above work on plain numbers and files and need no application. Declared before the
  // windows, it outlives them, as Qt requires of widgets.
  QApplication app(argc, argv);
  testing::ScratchDir dir;
  const auto file = dir.path() / std::string(kWindowPlaceFileName);

  // Nothing kept: the default size, centred on the primary screen; nothing written before it shows.
  {
    // Kept in a scope of its own, so this window is gone before the file is written for the next
    // one and cannot write to it as well.
    QWidget window;
    // False means that no kept place was used; the second window below gets true.
    EXPECT_FALSE(restore_and_keep_window_place(window, file, 300, 200));
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    EXPECT_EQ(window.geometry().size(), QSize(300, 200));
    EXPECT_EQ(window.geometry().center(), screen.center());
    EXPECT_FALSE(std::filesystem::exists(file));
  }

  ASSERT_TRUE(base::write_file_atomic(file, "40 50 320 240 0").ok());
  // Declared after the scratch folder, so it is destroyed while the folder still exists.
  QWidget window;
  EXPECT_TRUE(restore_and_keep_window_place(window, file, 300, 200));
  // The kept 320 by 240 wins over the default 300 by 200 passed in.
  EXPECT_EQ(window.geometry(), QRect(40, 50, 320, 240));
  window.show();
  window.setGeometry(60, 70, 400, 250);
  // A hidden window (closed to the background) has written where it was.
  window.hide();
  // Waits, since the write need not be done when hide() returns. On a timeout the message shows
  // the place the file holds, or a default one if it cannot be read.
  ASSERT_TRUE(wait_for([&] { return read_window_place(file) == WindowPlace{{60, 70, 400, 250}, false}; }))
      << window_place_text(read_window_place(file).value_or(WindowPlace{}));
}

}  // namespace
}  // namespace lumra::shell
