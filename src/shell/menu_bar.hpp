// The application menu on Qt: the menu table's submenus on window "main"'s menu bar, and the
// guard that lets the program's own shortcuts win over the web view's text fields.
#pragma once

#include <QObject>
#include <memory>

#include "base/app_handle.hpp"
#include "base/result.hpp"

class QMenuBar;
class QWidget;

namespace lumra::shell {

// Fills `bar` from the menu table; the items act on `main_window` and through `app`.
base::Result<void> build_menu_bar(QMenuBar* bar, QWidget* main_window, std::shared_ptr<base::AppHandle> app);

}  // namespace lumra::shell
