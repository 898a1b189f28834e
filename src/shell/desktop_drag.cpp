// The drag-region watch: on a left press over the web view, the page is asked (in an
// isolated world, with the press's coordinates as numbers) whether the point lies in a drag
// region; while the button is still down, the window manager is asked to move the window.
#include "shell/desktop_drag.hpp"

#include <QApplication>
#include <QMouseEvent>
#include <QPointer>
#include <QWebEnginePage>
#include <QWebEngineScript>
#include <QWebEngineView>
#include <QWidget>
#include <QWindow>

namespace lumra::shell {
namespace {

// A press on a control inside a drag region stays a press on that control.
constexpr const char* kDragQuery =
    "(function (x, y) {"
    " var e = document.elementFromPoint(x, y);"
    " var region = e && e.closest('[data-window-drag]');"
    " if (!region) return false;"
    " var control = e.closest('button, a[href], input, select, textarea, label, [contenteditable], "
    "[role=\"button\"]');"
    " return !(control && region.contains(control));"
    "})(%1, %2)";

class DragWatch : public QObject {
 public:
  DragWatch(QWidget* main_window, QWebEnginePage* page)
      : QObject(main_window), window_(main_window), page_(page) {}

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() != QEvent::MouseButtonPress || !window_ || !page_) return false;
    auto* mouse = static_cast<QMouseEvent*>(event);
    auto* widget = qobject_cast<QWidget*>(watched);
    if (mouse->button() != Qt::LeftButton || widget == nullptr || widget->window() != window_.data())
      return false;
    QWidget* view = QWebEngineView::forPage(page_);
    if (view == nullptr || (widget != view && !view->isAncestorOf(widget))) return false;
    const QPointF at = view->mapFromGlobal(mouse->globalPosition());
    const double zoom = page_->zoomFactor() > 0 ? page_->zoomFactor() : 1.0;
    const QString query = QString::fromLatin1(kDragQuery).arg(at.x() / zoom).arg(at.y() / zoom);
    QPointer<QWidget> window = window_;
    page_->runJavaScript(query, QWebEngineScript::ApplicationWorld, [window](const QVariant& in_region) {
      if (!window || !in_region.toBool() || !(QGuiApplication::mouseButtons() & Qt::LeftButton)) return;
      if (QWindow* handle = window->windowHandle()) handle->startSystemMove();
    });
    return false;
  }

 private:
  QPointer<QWidget> window_;
  QPointer<QWebEnginePage> page_;
};

}  // namespace

void install_window_drag(QWidget* main_window, QWebEnginePage* page) {
  if (main_window == nullptr || page == nullptr) return;
  qApp->installEventFilter(new DragWatch(main_window, page));
}

}  // namespace lumra::shell
