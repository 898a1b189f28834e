// The engine's start flags for the page's colour scheme: a dark choice adds the dark blink
// setting, joining settings the flags already carry, and nothing else changes them.
#include <gtest/gtest.h>

#include <string>

#include "base/app_handle.hpp"
#include "shell/desktop.hpp"

namespace lumra::shell {
namespace {

struct FlagsCase {
  const char* name;
  base::Theme theme;
  std::string before;
  std::string after;
};

TEST(PageThemeFlags, ADarkChoiceJoinsTheOneBlinkSettingsSwitch) {
  const FlagsCase cases[] = {
      {"dark, no flags", base::Theme::dark, "", "--blink-settings=preferredColorScheme=0"},
      {"dark after other flags", base::Theme::dark, "--use-fake-device-for-media-stream",
       "--use-fake-device-for-media-stream --blink-settings=preferredColorScheme=0"},
      // The engine reads one --blink-settings: a second switch would drop the first one's settings.
      {"dark joins given settings", base::Theme::dark, "--a --blink-settings=imagesEnabled=false --b",
       "--a --blink-settings=imagesEnabled=false,preferredColorScheme=0 --b"},
      {"dark fills an empty switch", base::Theme::dark, "--blink-settings=",
       "--blink-settings=preferredColorScheme=0"},
      {"a scheme given already stands", base::Theme::dark, "--blink-settings=preferredColorScheme=1",
       "--blink-settings=preferredColorScheme=1"},
      {"a lookalike flag is not the switch", base::Theme::dark, "--x--blink-settings=imagesEnabled=false",
       "--x--blink-settings=imagesEnabled=false --blink-settings=preferredColorScheme=0"},
      {"light leaves the flags", base::Theme::light, "--blink-settings=imagesEnabled=false",
       "--blink-settings=imagesEnabled=false"},
      {"system leaves the flags", base::Theme::system, "", ""},
  };
  for (const FlagsCase& c : cases) EXPECT_EQ(page_theme_flags(c.before, c.theme), c.after) << c.name;
}

}  // namespace
}  // namespace lumra::shell
