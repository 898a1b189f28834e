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
#include <vector>

#include "chat/menu.hpp"

namespace lumra::shell {
namespace {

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
    const QKeySequence pressed(key->keyCombination());
    for (const QPointer<QAction>& action : actions_) {
      if (!action || action->shortcut() != pressed) continue;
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

QAction* standard_action(QMenu* menu, chat::StandardItem kind, const QString& own_text,
                         QWidget* main_window) {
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
      QObject::connect(action, &QAction::triggered, qApp, &QCoreApplication::quit, Qt::QueuedConnection);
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
    case StandardItem::fullscreen:
      action = menu->addAction(text("Full Screen"));
      action->setShortcut(QKeySequence::FullScreen);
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
  for (const chat::Submenu& submenu : chat::app_menu_table()) {
    QMenu* menu = bar->addMenu(QString::fromUtf8(submenu.title.data(), qsizetype(submenu.title.size())));
    menu->setSeparatorsCollapsible(true);
    for (const chat::MenuEntry& entry : submenu.entries) {
      const QString text = QString::fromUtf8(entry.text.data(), qsizetype(entry.text.size()));
      if (!entry.custom) {
        standard_action(menu, entry.kind, text, main_window);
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
  qApp->installEventFilter(guard);
  return {};
}

}  // namespace lumra::shell
