// The sign-in window: an external account page in an off-the-record profile, without the
// bridge, whose navigations and loads the completion watch sees first.
#pragma once

#include <QPointer>
#include <QWebEnginePage>
#include <QWidget>
#include <string>

#include "base/app_handle.hpp"
#include "base/result.hpp"

class QWebEngineProfile;
class QWebEngineView;

namespace lumra::shell {

class SignInPage : public QWebEnginePage {
  Q_OBJECT
 public:
  SignInPage(QWebEngineProfile* profile, base::SignInWindowHandlers& handlers);

 protected:
  bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool is_main_frame) override;
  // The account pages' console stays out of the program's output: it may print addresses.
  void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel, const QString&, int, const QString&) override {
  }

 private:
  base::SignInWindowHandlers& handlers_;
};

// Receives from the window's completion watch, a script in a world of its own, the addresses
// of the top-level frame's navigations that it held back: the engine's own spelling, which
// the QUrl of acceptNavigationRequest no longer has.
class CompletionWatch : public QObject {
  Q_OBJECT
 public:
  CompletionWatch(base::SignInWindowHandlers& handlers, QObject* parent)
      : QObject(parent), handlers_(handlers) {}

  Q_INVOKABLE void arrived(const QString& address);

 private:
  base::SignInWindowHandlers& handlers_;
};

class SignInWindow : public QWidget {
  Q_OBJECT
 public:
  SignInWindow(base::SignInWindowSpec spec, base::SignInWindowHandlers handlers);
  ~SignInWindow() override;

  const std::string& label() const { return label_; }

 private:
  std::string label_;
  base::SignInWindowHandlers handlers_;
  QWebEngineProfile* profile_ = nullptr;
  QPointer<SignInPage> page_;
  QPointer<QWebEngineView> view_;
};

// Opens a sign-in window and keeps it under its label until it is destroyed.
base::Result<void> open_sign_in_window(base::SignInWindowSpec spec, base::SignInWindowHandlers handlers);
// The open sign-in window with this label, or null.
SignInWindow* find_sign_in_window(const std::string& label);

}  // namespace lumra::shell
