// The Qt widgets' colours: the user's choice, or the desktop's scheme under "system", applied to
// widgets that already show and changed again when the choice or the desktop's scheme changes.
#include <gtest/gtest.h>

#include <QApplication>
#include <QMenu>
#include <QPalette>
#include <QStyle>
#include <cstdlib>

#include "shell/widget_theme.hpp"

namespace lumra::shell {
namespace {

int argc = 1;
char arg0[] = "shell_widget_theme_test";
char* argv[] = {arg0, nullptr};

// Off screen, with Qt's own platform theme: its palette is light whatever the desktop's.
QApplication& qt() {
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  ::unsetenv("QT_QPA_PLATFORMTHEME");
  static auto* app = new QApplication(argc, argv);
  return *app;
}

struct SchemeCase {
  const char* what;
  base::Theme theme;
  ColorScheme desktop;
  Qt::ColorScheme expected;
};

const SchemeCase kCases[] = {
    {"dark on a desktop without a word", base::Theme::dark, ColorScheme::none, Qt::ColorScheme::Dark},
    {"dark on a light desktop", base::Theme::dark, ColorScheme::light, Qt::ColorScheme::Dark},
    {"light on a dark desktop", base::Theme::light, ColorScheme::dark, Qt::ColorScheme::Light},
    {"system on a dark desktop", base::Theme::system, ColorScheme::dark, Qt::ColorScheme::Dark},
    {"system on a light desktop", base::Theme::system, ColorScheme::light, Qt::ColorScheme::Light},
    {"system on a desktop without a word", base::Theme::system, ColorScheme::none, Qt::ColorScheme::Unknown},
};

TEST(WidgetTheme, TheChoiceStandsAndSystemTakesTheDesktops) {
  for (const SchemeCase& c : kCases) EXPECT_EQ(widget_color_scheme(c.theme, c.desktop), c.expected) << c.what;
}

bool dark(const QWidget& widget) {
  const QPalette& palette = widget.palette();
  return palette.color(QPalette::Window).lightness() < 100 &&
         palette.color(QPalette::WindowText).lightness() > 160;
}

TEST(WidgetTheme, AShownMenuTakesEachChange) {
  qt();
  QMenu menu;
  menu.addAction(QStringLiteral("Quit"));
  menu.show();
  ASSERT_FALSE(dark(menu)) << "the platform's palette here is light";
  const QString platform_style = QApplication::style()->name();
  // As the program sees them: the choice first, then the desktop's changes under "system".
  for (const SchemeCase& c : kCases) {
    apply_widget_theme(c.theme, c.desktop);
    QCoreApplication::processEvents();
    EXPECT_EQ(dark(menu), c.expected == Qt::ColorScheme::Dark) << c.what;
    const QString style = c.theme == base::Theme::system ? platform_style : QStringLiteral("fusion");
    EXPECT_EQ(menu.style()->name(), style) << c.what;
  }
  // From the platform's own colours back to the desktop's dark.
  apply_widget_theme(base::Theme::system, ColorScheme::dark);
  QCoreApplication::processEvents();
  EXPECT_TRUE(dark(menu));
}

}  // namespace
}  // namespace lumra::shell
