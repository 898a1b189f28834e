// The screen picker: for one display-capture request of window "main", the user chooses the
// screen or the window that the call shows, or refuses.
#pragma once

#include <QDialog>
#include <QString>
#include <QWebEngineDesktopMediaRequest>
#include <functional>

class QAbstractItemModel;
class QListView;
class QPushButton;

namespace lumra::shell {

// What the user chose to share: a screen or a window, and its name as the engine lists it
// (a window's title, a screen's name).
struct SharedSource {
  enum class Kind { screen, window };
  Kind kind = Kind::screen;
  QString name;
};

// Lists the request's screens and windows (both lists follow the engine's changes while the
// dialog is open). Nothing is chosen at first. "Share" (or activating a row) hands the chosen
// source to the engine; "Cancel", Esc, closing the dialog and destroying it refuse. The engine
// hears exactly one answer: an unanswered request would otherwise share the first screen when
// it is dropped.
class ScreenPickerDialog final : public QDialog {
  Q_OBJECT
 public:
  using Chosen = std::function<void(const SharedSource&)>;
  // `chosen` runs once, just before the engine is given the user's choice.
  ScreenPickerDialog(const QWebEngineDesktopMediaRequest& request, Chosen chosen, QWidget* parent);
  ~ScreenPickerDialog() override;

  // Hands the chosen source to the engine (nothing happens while nothing is chosen).
  void accept() override;
  // Refuses the request unless it was answered already, and closes the dialog.
  void reject() override;
  // Shows the dialog, raised and active, once the engine has listed the screens (it fills the
  // list a moment after the request), so the first key pressed in it meets the list rather
  // than an empty dialog whose only focusable button is Cancel. A screen list that stays empty
  // shows the dialog after a short bound, saying so.
  void open_when_listed();

 private:
  QListView* add_list(const QString& heading, QAbstractItemModel* model, const QString& empty_text);
  void chose_in(QListView* list);
  void update_share_button();
  bool answer_once();
  void present();

  QWebEngineDesktopMediaRequest request_;
  Chosen chosen_;
  QListView* screens_ = nullptr;
  QListView* windows_ = nullptr;
  QPushButton* share_ = nullptr;
  bool answered_ = false;
  bool presented_ = false;
};

}  // namespace lumra::shell
