// The right-click menu of window "main": the text menu a desktop program has, in place of the
// engine's web-page menu (which could save the decrypted page to disk or open its source).
#pragma once

#include <vector>

class QWebEngineView;

namespace lumra::shell {

// What was right-clicked, as far as the menu cares.
struct TextMenuPlace {
  bool editable = false;       // a text field
  bool selection = false;      // some text is selected
  bool link = false;           // a link
  bool web_link = false;       // a link that opens outside (http or https)
  bool image = false;          // an image
  bool can_cut = false;
  bool can_copy = false;
  bool can_paste = false;
  bool can_select_all = false;
};

enum class TextMenuItem { cut, copy, paste, select_all, open_link, copy_link, copy_image, separator };

struct TextMenuEntry {
  TextMenuItem item;
  bool enabled;
};

// The entries for `place`, top to bottom; none where there is no text, link or image.
std::vector<TextMenuEntry> text_menu_entries(const TextMenuPlace& place);

// Gives `view` the text menu; Open Link goes through the program's external-link check.
void install_text_menu(QWebEngineView* view);

}  // namespace lumra::shell
