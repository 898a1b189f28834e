// The colours of the Qt widgets (menu bar, menus, the tray menu, dialogs): the user's theme
// choice, or under "system" the desktop's colour scheme, the same one the page follows.
#pragma once

#include <Qt>

#include "base/app_handle.hpp"
#include "shell/color_scheme.hpp"

namespace lumra::shell {

// The scheme the widgets take: the choice's, or the desktop's under "system" (Unknown where
// the desktop states none, which leaves the platform's own).
Qt::ColorScheme widget_color_scheme(base::Theme theme, ColorScheme desktop);

// Applies `theme` to every widget of the application: the style hints' colour scheme, and the
// style and palette that draw it. Call again whenever the choice or the desktop's scheme changes.
void apply_widget_theme(base::Theme theme, ColorScheme desktop);

}  // namespace lumra::shell
