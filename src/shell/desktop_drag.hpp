// Window drags from the page: a left press in an element marked data-window-drag (and not
// on a control inside it) moves window "main" the way its title bar would.
#pragma once

class QWebEnginePage;
class QWidget;

namespace lumra::shell {

// Watches presses on the page of `main_window`; lives as long as the window.
void install_window_drag(QWidget* main_window, QWebEnginePage* page);

}  // namespace lumra::shell
