// Message dialogs on QMessageBox: queued to the main thread, shown without a parent and
// without modality; the answer goes to a thread of its own so that no caller waits.
#include "shell/dialogs.hpp"

#include <QAbstractButton>
#include <QCoreApplication>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QString>
#include <QStringList>
#include <filesystem>
#include <memory>
#include <system_error>
#include <thread>

#include "shell/main_queue.hpp"
#include "shell/quit.hpp"
#include "updates/dialogs.hpp"

namespace lumra::shell {

namespace {

void answer_off_main(const std::shared_ptr<std::function<void(bool)>>& answer, bool confirmed) {
  if (!answer || !*answer) return;
  auto callback = std::move(*answer);
  *answer = nullptr;
  try {
    std::thread([callback = std::move(callback), confirmed] { callback(confirmed); }).detach();
  } catch (const std::system_error&) {
    // No thread for the answer: the dialog counts as dropped.
  }
}

class QtUpdateDialogs final : public updates::MessageDialogs, public updates::AppRestart {
 public:
  QtUpdateDialogs() {
    std::error_code ec;
    executable_ = std::filesystem::read_symlink("/proc/self/exe", ec);
  }

  void show(updates::MessageDialog dialog, std::function<void(bool)> answer) override {
    auto shared_answer = std::make_shared<std::function<void(bool)>>(std::move(answer));
    MainQueue::post([dialog = std::move(dialog), shared_answer] {
      auto* box = new QMessageBox();
      box->setAttribute(Qt::WA_DeleteOnClose);
      box->setWindowModality(Qt::NonModal);
      box->setIcon(dialog.kind == updates::MessageKind::warning ? QMessageBox::Warning
                                                                : QMessageBox::Information);
      box->setWindowTitle(QString::fromStdString(dialog.title));
      box->setText(QString::fromStdString(dialog.message));
      QAbstractButton* confirm = nullptr;
      if (dialog.buttons) {
        confirm = box->addButton(QString::fromStdString(dialog.buttons->first), QMessageBox::AcceptRole);
        QPushButton* cancel =
            box->addButton(QString::fromStdString(dialog.buttons->second), QMessageBox::RejectRole);
        box->setDefaultButton(qobject_cast<QPushButton*>(confirm));
        box->setEscapeButton(cancel);
      } else {
        box->setStandardButtons(QMessageBox::Ok);
      }
      // Whatever closes the box (a button, Esc, the close button) answers once.
      QObject::connect(box, &QMessageBox::finished, box, [box, confirm, shared_answer](int) {
        answer_off_main(shared_answer, confirm != nullptr && box->clickedButton() == confirm);
      });
      box->show();
      box->raise();
    });
  }

  // A small waiter starts the program again once this process has ended (after at most 30 s
  // of waiting), so the two never run side by side. The program and the process id reach the
  // fixed script as arguments, never as script text.
  void request_restart() override {
    const QString program = QString::fromStdString(executable_.string());
    const QString pid = QString::number(QCoreApplication::applicationPid());
    MainQueue::post([program, pid] {
      static const QString kWaitThenStart = QStringLiteral(
          "i=0; while kill -0 \"$2\" 2>/dev/null && [ $i -lt 150 ]; do sleep 0.2; i=$((i+1)); done; exec "
          "\"$1\"");
      if (!program.isEmpty())
        QProcess::startDetached(
            QStringLiteral("/bin/sh"),
            {QStringLiteral("-c"), kWaitThenStart, QStringLiteral("lumra-chat-restart"), program, pid});
      quit_program();
    });
  }

 private:
  std::filesystem::path executable_;
};

}  // namespace

void register_update_dialogs(base::AppHandle& app) {
  auto dialogs = std::make_shared<QtUpdateDialogs>();
  app.manage<updates::MessageDialogs>(dialogs);
  app.manage<updates::AppRestart>(dialogs);
}

}  // namespace lumra::shell
