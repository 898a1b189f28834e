// The menu bar built from the menu table, with the program's accelerators application-wide.
#include "shell/menu_bar.hpp"

#include <QAction>
#include <QApplication>
#include <QIcon>
#include <QKeyEvent>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPointer>
#include <QWebEnginePage>
#include <QWebEngineView>
#include <string>
#include <vector>

#include "base/files.hpp"
#include "chat/menu.hpp"
#include "chat/state.hpp"
#include "chat/zoom.hpp"
#include "shell/quit.hpp"

namespace lumra::shell {
namespace {

// The editing items, which the web view takes for itself where it can act on them.
bool is_edit_item(chat::StandardItem kind) {
  using chat::StandardItem;
  return kind == StandardItem::undo || kind == StandardItem::redo || kind == StandardItem::cut ||
         kind == StandardItem::copy || kind == StandardItem::paste || kind == StandardItem::select_all;
}

// A web view inside the focused widget's ancestry: the editing items act on its page.
QWebEngineView* focused_web_view() {
  for (QWidget* w = QApplication::focusWidget(); w != nullptr; w = w->parentWidget()) {
    if (auto* view = qobject_cast<QWebEngineView*>(w)) return view;
  }
  return nullptr;
}

void trigger_page_action(QWebEnginePage::WebAction action) {
  if (QWebEngineView* view = focused_web_view()) view->page()->triggerAction(action);
}

// The about box: the program's icon, name, version and what it is.
void show_about_box(QWidget* parent, const QString& title) {
  QMessageBox box(parent);
  box.setWindowTitle(title);
  QIcon icon = QApplication::windowIcon();
  if (icon.isNull()) icon = QIcon(QStringLiteral(":/lumra/icons/lumra-chat.png"));
  box.setIconPixmap(icon.pixmap(96, 96));
  box.setTextFormat(Qt::PlainText);
  box.setText(QApplication::applicationDisplayName());
  box.setInformativeText(QStringLiteral("Version ") + QApplication::applicationVersion() +
                         QStringLiteral("\nEnd-to-end encrypted team chat, files and calls."));
  box.setStandardButtons(QMessageBox::Close);
  box.exec();
}

// Text fields of the web view claim keys such as Ctrl+K (delete to the end of the line) before
// any shortcut sees them. In window "main" the program's own accelerators come first: the
// guard claims the key for itself and then triggers the item on the key press.
class ShortcutGuard : public QObject {
 public:
  ShortcutGuard(QWidget* main_window, QObject* parent) : QObject(parent), main_window_(main_window) {}

  void add(QAction* action) { actions_.push_back(action); }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() != QEvent::ShortcutOverride && event->type() != QEvent::KeyPress) return false;
    auto* widget = qobject_cast<QWidget*>(watched);
    if (widget == nullptr || main_window_ == nullptr || widget->window() != main_window_.data()) return false;
    auto* key = static_cast<QKeyEvent*>(event);
    // The keypad's plus and minus are the same keys as the main block's.
    const QKeySequence pressed(
        QKeyCombination(key->modifiers() & ~Qt::KeypadModifier, Qt::Key(key->key())));
    for (const QPointer<QAction>& action : actions_) {
      if (!action || !action->shortcuts().contains(pressed)) continue;
      event->accept();
      if (event->type() == QEvent::KeyPress && !key->isAutoRepeat()) action->trigger();
      return true;
    }
    return false;
  }

 private:
  QPointer<QWidget> main_window_;
  std::vector<QPointer<QAction>> actions_;
};

// Zooms window "main"'s page a step in `direction` (0: back to the actual size) and keeps the
// factor for the next start. A failed write keeps this run's zoom.
void change_page_zoom(QWidget* main_window, int direction, const std::shared_ptr<base::AppHandle>& app) {
  auto* view = main_window->findChild<QWebEngineView*>();
  if (view == nullptr) return;
  const double factor = chat::next_zoom(view->zoomFactor(), direction);
  view->setZoomFactor(factor);
  if (auto state = app ? app->state<chat::ChatState>() : nullptr) {
    [[maybe_unused]] auto written =
        base::write_file_atomic(state->config_dir / chat::kZoomFileName, chat::zoom_file_text(factor));
  }
}

QAction* standard_action(QMenu* menu, chat::StandardItem kind, const QString& own_text, QWidget* main_window,
                         const std::weak_ptr<base::AppHandle>& app) {
  using chat::StandardItem;
  const auto text = [&](const char* shell_text) {
    return own_text.isEmpty() ? QString::fromUtf8(shell_text) : own_text;
  };
  QPointer<QWidget> window(main_window);
  QAction* action = nullptr;
  switch (kind) {
    case StandardItem::separator:
      return menu->addSeparator();
    case StandardItem::about:
      action = menu->addAction(text("About"));
      action->setMenuRole(QAction::AboutRole);
      QObject::connect(action, &QAction::triggered, menu,
                       [window, title = action->text()] { show_about_box(window, title); });
      return action;
    case StandardItem::quit:
      action = menu->addAction(text("Quit"));
      action->setShortcut(QKeySequence::Quit);
      action->setShortcutContext(Qt::ApplicationShortcut);
      action->setMenuRole(QAction::QuitRole);
      // Queued: the menu closes before the quit asks the page.
      QObject::connect(action, &QAction::triggered, qApp, [] { quit_program(); }, Qt::QueuedConnection);
      return action;
    case StandardItem::undo:
    case StandardItem::redo:
    case StandardItem::cut:
    case StandardItem::copy:
    case StandardItem::paste:
    case StandardItem::select_all: {
      struct Edit {
        StandardItem kind;
        const char* text;
        QKeySequence::StandardKey key;
        QWebEnginePage::WebAction web;
      };
      static const Edit edits[] = {
          {StandardItem::undo, "Undo", QKeySequence::Undo, QWebEnginePage::Undo},
          {StandardItem::redo, "Redo", QKeySequence::Redo, QWebEnginePage::Redo},
          {StandardItem::cut, "Cut", QKeySequence::Cut, QWebEnginePage::Cut},
          {StandardItem::copy, "Copy", QKeySequence::Copy, QWebEnginePage::Copy},
          {StandardItem::paste, "Paste", QKeySequence::Paste, QWebEnginePage::Paste},
          {StandardItem::select_all, "Select All", QKeySequence::SelectAll, QWebEnginePage::SelectAll},
      };
      for (const Edit& edit : edits) {
        if (edit.kind != kind) continue;
        action = menu->addAction(text(edit.text));
        // The web view takes these keys itself where it can act on them.
        action->setShortcut(edit.key);
        QObject::connect(action, &QAction::triggered, menu, [web = edit.web] { trigger_page_action(web); });
      }
      return action;
    }
    case StandardItem::zoom_in:
    case StandardItem::zoom_out:
    case StandardItem::actual_size: {
      const int direction = kind == StandardItem::zoom_in ? 1 : kind == StandardItem::zoom_out ? -1 : 0;
      action = menu->addAction(text(direction > 0 ? "Zoom In" : direction < 0 ? "Zoom Out" : "Actual Size"));
      // Plus is Shift and "=" on most keyboards: Ctrl+= and Ctrl+Shift++ zoom in as well.
      if (direction > 0) {
        action->setShortcuts({QKeySequence(Qt::CTRL | Qt::Key_Plus), QKeySequence(Qt::CTRL | Qt::Key_Equal),
                              QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Plus)});
      } else if (direction < 0) {
        action->setShortcuts({QKeySequence(Qt::CTRL | Qt::Key_Minus),
                              QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Underscore)});
      } else {
        action->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_0));
      }
      // In window "main" only: other windows (sign-in, dialogs) have nothing of ours to zoom.
      action->setShortcutContext(Qt::WindowShortcut);
      QObject::connect(action, &QAction::triggered, menu, [window, direction, app] {
        if (window) change_page_zoom(window, direction, app.lock());
      });
      return action;
    }
    case StandardItem::fullscreen:
      action = menu->addAction(text("Full Screen"));
      // F11, as on every Linux desktop (the toolkit's own key differs from desktop to desktop).
      action->setShortcut(QKeySequence(Qt::Key_F11));
      action->setShortcutContext(Qt::WindowShortcut);
      QObject::connect(action, &QAction::triggered, menu, [window] {
        if (window) window->setWindowState(window->windowState() ^ Qt::WindowFullScreen);
      });
      return action;
    case StandardItem::minimize:
      action = menu->addAction(text("Minimize"));
      QObject::connect(action, &QAction::triggered, menu, [window] {
        if (window) window->showMinimized();
      });
      return action;
  }
  return nullptr;
}

}  // namespace

base::Result<void> build_menu_bar(QMenuBar* bar, QWidget* main_window, std::shared_ptr<base::AppHandle> app) {
  if (bar == nullptr || main_window == nullptr)
    return base::error("Window \"main\" has no menu bar to fill.");
  auto* guard = new ShortcutGuard(main_window, bar);
  std::string bar_mnemonics;
  for (const chat::Submenu& submenu : chat::app_menu_table()) {
    QMenu* menu = bar->addMenu(QString::fromStdString(chat::with_mnemonic(submenu.title, bar_mnemonics)));
    menu->setSeparatorsCollapsible(true);
    for (const chat::MenuEntry& entry : submenu.entries) {
      const QString text = QString::fromUtf8(entry.text.data(), qsizetype(entry.text.size()));
      if (!entry.custom) {
        QAction* action = standard_action(menu, entry.kind, text, main_window, app);
        if (action != nullptr && !action->shortcuts().isEmpty() && entry.kind != chat::StandardItem::quit &&
            !is_edit_item(entry.kind))
          guard->add(action);
        continue;
      }
      QAction* action = menu->addAction(text);
      action->setObjectName(QString::fromUtf8(entry.id.data(), qsizetype(entry.id.size())));
      action->setMenuRole(QAction::NoRole);
      if (!entry.accelerator.empty()) {
        const std::string keys = chat::platform_accelerator(entry.accelerator);
        action->setShortcut(QKeySequence(QString::fromStdString(keys), QKeySequence::PortableText));
        action->setShortcutContext(Qt::ApplicationShortcut);
        guard->add(action);
      }
      QObject::connect(action, &QAction::triggered, bar,
                       [app, id = std::string(entry.id)] { chat::handle_menu_event(app, id); });
    }
  }
  // Every item's text gets a mnemonic of its own within its menu.
  for (QAction* top : bar->actions()) {
    QMenu* menu = top->menu();
    if (menu == nullptr) continue;
    std::string taken;
    for (QAction* action : menu->actions()) {
      if (action->isSeparator()) continue;
      action->setText(QString::fromStdString(chat::with_mnemonic(action->text().toStdString(), taken)));
    }
  }
  // F10 opens the first menu, as on the Linux desktops.
  auto* open_menus = new QAction(main_window);
  open_menus->setObjectName(QStringLiteral("open-menu-bar"));
  open_menus->setShortcut(QKeySequence(Qt::Key_F10));
  open_menus->setShortcutContext(Qt::WindowShortcut);
  QObject::connect(open_menus, &QAction::triggered, bar, [bar = QPointer<QMenuBar>(bar)] {
    if (bar && !bar->actions().isEmpty()) bar->setActiveAction(bar->actions().first());
  });
  main_window->addAction(open_menus);
  guard->add(open_menus);
  qApp->installEventFilter(guard);
  return {};
}

}  // namespace lumra::shell
