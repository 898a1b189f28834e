// The screen picker: two lists (screens, windows) taken from the engine's request, one choice
// across both, "Share" and "Cancel".
#include "shell/screen_picker_dialog.hpp"

#include <QAbstractItemModel>
#include <QDialogButtonBox>
#include <QItemSelectionModel>
#include <QLabel>
#include <QListView>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <chrono>
#include <utility>

namespace lumra::shell {

namespace {

// A window's title is another program's text: the page gets at most this much of it.
constexpr qsizetype kNameLimit = 200;

// How long the dialog waits for the engine's first screen before it shows without one.
constexpr std::chrono::milliseconds kListingWait{3000};

bool has_choice(const QListView* list) { return list->selectionModel()->hasSelection(); }

QString bounded_name(QString name) {
  if (name.size() <= kNameLimit) return name;
  // Never half of a surrogate pair.
  const qsizetype cut = name.at(kNameLimit - 1).isHighSurrogate() ? kNameLimit - 1 : kNameLimit;
  name.truncate(cut);
  return name;
}

}  // namespace

ScreenPickerDialog::ScreenPickerDialog(const QWebEngineDesktopMediaRequest& request, Chosen chosen,
                                       QWidget* parent)
    : QDialog(parent), request_(request), chosen_(std::move(chosen)) {
  setAttribute(Qt::WA_DeleteOnClose);
  setWindowTitle(QStringLiteral("Share your screen"));
  setMinimumWidth(380);

  auto* layout = new QVBoxLayout(this);
  auto* intro = new QLabel(QStringLiteral("Choose what the others on the call see."), this);
  intro->setWordWrap(true);
  layout->addWidget(intro);
  screens_ = add_list(QStringLiteral("Screens"), request_.screensModel(),
                      QStringLiteral("No screen can be shared."));
  windows_ = add_list(QStringLiteral("Windows"), request_.windowsModel(),
                      QStringLiteral("No window can be shared."));

  auto* buttons = new QDialogButtonBox(this);
  share_ = buttons->addButton(QStringLiteral("Share"), QDialogButtonBox::AcceptRole);
  buttons->addButton(QStringLiteral("Cancel"), QDialogButtonBox::RejectRole);
  share_->setDefault(true);
  share_->setEnabled(false);
  connect(buttons, &QDialogButtonBox::accepted, this, &ScreenPickerDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &ScreenPickerDialog::reject);
  layout->addWidget(buttons);
  screens_->setFocus();
}

ScreenPickerDialog::~ScreenPickerDialog() {
  if (answer_once()) request_.cancel();
}

QListView* ScreenPickerDialog::add_list(const QString& heading, QAbstractItemModel* model,
                                        const QString& empty_text) {
  auto* title = new QLabel(heading, this);
  QFont bold = title->font();
  bold.setBold(true);
  title->setFont(bold);
  auto* list = new QListView(this);
  list->setAccessibleName(heading);
  list->setSelectionMode(QAbstractItemView::SingleSelection);
  list->setEditTriggers(QAbstractItemView::NoEditTriggers);
  list->setUniformItemSizes(true);
  list->setMaximumHeight(list->fontMetrics().height() * 7);
  auto* empty = new QLabel(empty_text, this);
  empty->setEnabled(false);
  layout()->addWidget(title);
  layout()->addWidget(list);
  layout()->addWidget(empty);
  if (model != nullptr) list->setModel(model);

  // A list that has nothing to offer says so in place of its rows.
  const auto show_rows = [list, empty] {
    const bool rows = list->model() != nullptr && list->model()->rowCount() > 0;
    list->setVisible(rows);
    empty->setVisible(!rows);
  };
  show_rows();
  if (model != nullptr) {
    connect(model, &QAbstractItemModel::rowsInserted, this, show_rows);
    connect(model, &QAbstractItemModel::rowsRemoved, this, show_rows);
    connect(model, &QAbstractItemModel::modelReset, this, show_rows);
    connect(model, &QAbstractItemModel::rowsRemoved, this, &ScreenPickerDialog::update_share_button);
    connect(list->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this, list] {
      chose_in(list);
    });
    // A double click, or Return on the chosen row, shares it. The row that merely has the
    // keyboard focus is not chosen: Return there shares nothing.
    connect(list, &QAbstractItemView::activated, this, [this, list](const QModelIndex& index) {
      if (list->selectionModel()->isSelected(index)) accept();
    });
  }
  return list;
}

// One choice across both lists: choosing a row in one list clears the other's.
void ScreenPickerDialog::chose_in(QListView* list) {
  QListView* other = list == screens_ ? windows_ : screens_;
  if (has_choice(list) && other != nullptr && other->selectionModel() != nullptr)
    other->selectionModel()->clearSelection();
  update_share_button();
}

void ScreenPickerDialog::update_share_button() {
  if (share_ == nullptr) return;
  const bool chosen = (screens_->selectionModel() && has_choice(screens_)) ||
                      (windows_ != nullptr && windows_->selectionModel() && has_choice(windows_));
  share_->setEnabled(chosen);
}

bool ScreenPickerDialog::answer_once() {
  if (answered_) return false;
  answered_ = true;
  return true;
}

void ScreenPickerDialog::accept() {
  const struct {
    QListView* list;
    SharedSource::Kind kind;
  } lists[] = {{screens_, SharedSource::Kind::screen}, {windows_, SharedSource::Kind::window}};
  for (const auto& [list, kind] : lists) {
    if (list->selectionModel() == nullptr) continue;
    const QModelIndexList rows = list->selectionModel()->selectedIndexes();
    if (rows.isEmpty() || !rows.first().isValid()) continue;
    const QModelIndex index = rows.first();
    if (!answer_once()) return;
    if (chosen_) chosen_({kind, bounded_name(index.data(Qt::DisplayRole).toString())});
    if (kind == SharedSource::Kind::screen) {
      request_.selectScreen(index);
    } else {
      request_.selectWindow(index);
    }
    QDialog::accept();
    return;
  }
  // Nothing chosen (Return before a choice): the dialog stays.
}

void ScreenPickerDialog::open_when_listed() {
  QAbstractItemModel* screens = request_.screensModel();
  if (screens == nullptr || screens->rowCount() > 0) {
    present();
    return;
  }
  const auto listed = [this, screens] {
    if (screens->rowCount() > 0) present();
  };
  connect(screens, &QAbstractItemModel::rowsInserted, this, listed);
  connect(screens, &QAbstractItemModel::modelReset, this, listed);
  QTimer::singleShot(kListingWait, this, &ScreenPickerDialog::present);
}

void ScreenPickerDialog::present() {
  if (presented_ || answered_) return;
  presented_ = true;
  show();
  raise();
  activateWindow();
  if (screens_->isVisible()) screens_->setFocus();
}

void ScreenPickerDialog::reject() {
  if (answer_once()) request_.cancel();
  QDialog::reject();
}

}  // namespace lumra::shell
