// The text menu of window "main": Cut, Copy, Paste and Select All where text is, the link's and
// the image's items, nothing else.
#include "shell/text_menu.hpp"

#include <QAction>
#include <QMenu>
#include <QPointer>
#include <QWebEngineContextMenuRequest>
#include <QWebEnginePage>
#include <QWebEngineView>

#include "chat/commands.hpp"
#include "chat/window_commands.hpp"

namespace lumra::shell {

// Works from the plain struct alone, without a view or page; show_text_menu turns the result into
// actions. Groups come in a fixed order: text, link, image. A read-only place with no selection,
// link or image gives an empty vector, which show_text_menu takes as no menu at all.
std::vector<TextMenuEntry> text_menu_entries(const TextMenuPlace& place) {
  std::vector<TextMenuEntry> entries;
  // The separator goes in before a group, and only when entries exist, so the menu never starts or
  // ends with one. Selected text on a web link gives copy, select_all, separator, open_link,
  // copy_link.
  const auto section = [&entries](std::initializer_list<TextMenuEntry> items) {
    if (!entries.empty()) entries.push_back({TextMenuItem::separator, true});
    entries.insert(entries.end(), items);
  };
  // Editable is tested first, so selected text inside a field gets one Copy, not two. Edits that
  // are not possible now stay listed but disabled.
  if (place.editable) {
    section({{TextMenuItem::cut, place.can_cut},
             {TextMenuItem::copy, place.can_copy},
             {TextMenuItem::paste, place.can_paste},
             {TextMenuItem::select_all, place.can_select_all}});
  } else if (place.selection) {
    section({{TextMenuItem::copy, place.can_copy}, {TextMenuItem::select_all, place.can_select_all}});
  }
  if (place.link) {
    if (place.web_link)
      section({{TextMenuItem::open_link, true}, {TextMenuItem::copy_link, true}});
    else
      section({{TextMenuItem::copy_link, true}});
  }
  if (place.image) section({{TextMenuItem::copy_image, true}});
  return entries;
}

namespace {

TextMenuPlace place_of(const QWebEngineContextMenuRequest& request) {
  using Flag = QWebEngineContextMenuRequest::EditFlag;
  const auto flags = request.editFlags();
  TextMenuPlace place;
  place.editable = request.isContentEditable();
  place.selection = !request.selectedText().isEmpty();
  place.link = request.linkUrl().isValid() && !request.linkUrl().isEmpty();
  // The check runs only for a real link, so web_link implies link; an address it refuses can still
  // be copied but gets no Open Link.
  place.web_link = place.link && chat::external_link(request.linkUrl().toString().toStdString()).ok();
  place.image = request.mediaType() == QWebEngineContextMenuRequest::MediaTypeImage &&
                request.mediaUrl().isValid();
  place.can_cut = flags.testFlag(Flag::CanCut);
  place.can_copy = flags.testFlag(Flag::CanCopy);
  place.can_paste = flags.testFlag(Flag::CanPaste);
  place.can_select_all = flags.testFlag(Flag::CanSelectAll);
  return place;
}

void show_text_menu(QWebEngineView* view, const QPoint& at) {
  QWebEngineContextMenuRequest* request = view->lastContextMenuRequest();
  if (request == nullptr) return;
  const std::vector<TextMenuEntry> entries = text_menu_entries(place_of(*request));
  if (entries.empty()) return;
  auto* menu = new QMenu(view);
  menu->setAttribute(Qt::WA_DeleteOnClose);
  // The menu stays open after this function returns and the page may be deleted meanwhile; the
  // handlers then do nothing.
  QPointer<QWebEnginePage> page(view->page());
  // The outer lambda may capture by reference because it runs only during this call; the triggered
  // handler runs later, so it holds its own copies of page and action.
  const auto page_action = [&](const QString& text, QWebEnginePage::WebAction action, bool enabled) {
    QAction* item = menu->addAction(text);
    item->setEnabled(enabled);
    QObject::connect(item, &QAction::triggered, menu, [page, action] {
      if (page) page->triggerAction(action);
    });
  };
  // Copied out now, because the view's request may have changed by the time Open Link is chosen.
  const QString link = request->linkUrl().toString();
  for (const TextMenuEntry& entry : entries) {
    switch (entry.item) {
      case TextMenuItem::separator:
        menu->addSeparator();
        break;
      case TextMenuItem::cut:
        page_action(QStringLiteral("Cu&t"), QWebEnginePage::Cut, entry.enabled);
        break;
      case TextMenuItem::copy:
        page_action(QStringLiteral("&Copy"), QWebEnginePage::Copy, entry.enabled);
        break;
      case TextMenuItem::paste:
        page_action(QStringLiteral("&Paste"), QWebEnginePage::Paste, entry.enabled);
        break;
      case TextMenuItem::select_all:
        page_action(QStringLiteral("Select &All"), QWebEnginePage::SelectAll, entry.enabled);
        break;
      case TextMenuItem::copy_link:
        page_action(QStringLiteral("Copy &Link"), QWebEnginePage::CopyLinkToClipboard, true);
        break;
      case TextMenuItem::copy_image:
        page_action(QStringLiteral("Copy &Image"), QWebEnginePage::CopyImageToClipboard, true);
        break;
      case TextMenuItem::open_link: {
        QAction* item = menu->addAction(QStringLiteral("&Open Link"));
        // The same road as the page's links: the external-link check, then the desktop's opener.
        QObject::connect(item, &QAction::triggered, menu, [link] {
          [[maybe_unused]] auto opened = chat::open_external(link.toStdString());
        });
        break;
      }
    }
  }
  // popup returns at once, so the menu must be on the heap; WA_DeleteOnClose frees it after use.
  // The position arrives in view coordinates and popup expects screen ones.
  menu->popup(view->mapToGlobal(at));
}

}  // namespace

void install_text_menu(QWebEngineView* view) {
  // This policy makes the view emit customContextMenuRequested instead of opening the engine's
  // menu; without it the handler below would never run.
  view->setContextMenuPolicy(Qt::CustomContextMenu);
  QObject::connect(view, &QWidget::customContextMenuRequested, view,
                   [view](const QPoint& at) { show_text_menu(view, at); });
}

}  // namespace lumra::shell
