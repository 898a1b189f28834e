// The update dialogs on Qt: shown from the main thread without blocking the caller, the texts,
// kinds and buttons as given, one answer per dialog on a thread other than the main thread
// (true only for the confirm label; Later, Esc and OK give false). Saves a picture of the
// restart prompt as update-ready.png in the working folder.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QKeyEvent>
#include <QMessageBox>
#include <QPixmap>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <thread>

#include "shell/dialogs.hpp"
#include "shell/main_queue.hpp"
#include "support/fake_app.hpp"
#include "updates/dialogs.hpp"
#include "updates/state.hpp"

namespace lumra::shell {
namespace {

using updates::MessageDialog;
using updates::MessageKind;

// What one dialog answered, shared between the test and the callback. The promise is declared
// before the future because the future's initialiser uses it. The count is atomic since the answer
// comes on another thread while the test reads it.
struct Answered {
  std::promise<bool> promise;
  std::future<bool> future = promise.get_future();
  std::atomic<int> calls{0};
  std::thread::id thread;
};

// Runs the event loop for about `ms` milliseconds in small steps.
void spin(int ms) {
  // The time is checked between passes only, so a slow event handler can make this last longer
  // than asked.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < until) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// Tries 250 times with 10 ms of events each, so it gives up with null after roughly 2.5 seconds.
// It returns the first visible message box it meets, so a box left open by an earlier step would
// be taken for the new one.
QMessageBox* wait_for_box() {
  for (int i = 0; i < 250; ++i) {
    spin(10);
    for (QWidget* w : QApplication::topLevelWidgets())
      if (auto* box = qobject_cast<QMessageBox*>(w); box != nullptr && box->isVisible()) return box;
  }
  return nullptr;
}

// Polls with a zero timeout, for about 5 seconds at most, instead of blocking on the future: the
// dialog lives on this thread and needs its event loop to go on. It does not take the value, so
// the caller can still call get() once.
bool wait_answer(Answered& a) {
  for (int i = 0; i < 500; ++i) {
    spin(10);
    if (a.future.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready) return true;
  }
  return false;
}

// Matches the whole label and gives null when no button has it; the cases below click the result
// unchecked, so the test asserts first that both buttons exist.
QAbstractButton* button(QMessageBox* box, const QString& text) {
  for (QAbstractButton* b : box->buttons())
    if (b->text() == text) return b;
  return nullptr;
}

// One QApplication and one queue target serve the whole suite, while each test gets its own app
// handle and dialogs. The queue is attached between tests, and a test that detaches it has to
// attach it again.
class UpdateDialogsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Must come before the QApplication is made, which picks its platform then. The last argument
    // 0 leaves a platform already set in the environment alone.
    if (std::getenv("DISPLAY") == nullptr) ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    // Static because QApplication keeps references to argc and argv for as long as it lives.
    static int argc = 1;
    static char name[] = "shell_update_dialogs_test";
    static char* argv[] = {name, nullptr};
    qt_ = new QApplication(argc, argv);
    target_ = new QObject();
    MainQueue::attach(target_);
  }
  static void TearDownTestSuite() {
    // Detached before the target is deleted, so the queue is not left attached to a dead object.
    MainQueue::detach();
    delete target_;
    delete qt_;
  }

  void SetUp() override {
    register_update_dialogs(app_);
    dialogs_ = app_.state<updates::MessageDialogs>();
    ASSERT_NE(dialogs_, nullptr);
    ASSERT_NE(app_.state<updates::AppRestart>(), nullptr);
  }

  // The callback holds its own share of the record, so an answer that arrives after a failed
  // assertion ended the test still has somewhere to go. Call this on the main thread: its id is
  // what the answering thread is compared with.
  std::shared_ptr<Answered> show(MessageDialog dialog) {
    auto answered = std::make_shared<Answered>();
    const auto main = std::this_thread::get_id();
    dialogs_->show(std::move(dialog), [answered, main](bool confirmed) {
      answered->thread = std::this_thread::get_id();
      EXPECT_NE(answered->thread, main);
      // Only the first answer sets the promise, as a second set_value would throw. Further answers
      // are just counted, and the test's check for exactly one call then reports them.
      if (answered->calls++ == 0) answered->promise.set_value(confirmed);
    });
    return answered;
  }

  static QApplication* qt_;
  static QObject* target_;
  testing::FakeAppHandle app_;
  std::shared_ptr<updates::MessageDialogs> dialogs_;
};
QApplication* UpdateDialogsTest::qt_ = nullptr;
QObject* UpdateDialogsTest::target_ = nullptr;

const char* kPrompt =
    "Lumra Chat 0.18.0 is ready. Restart now to finish updating. Or keep working and restart later.";

TEST_F(UpdateDialogsTest, RestartPromptAnswers) {
  struct Case {
    const char* name;
    std::function<void(QMessageBox*)> act;
    bool confirmed;
  };
  // Only the confirm button expects true; the other label, the Esc key and closing the box each
  // expect false.
  const Case cases[] = {
      {"Restart Now", [](QMessageBox* box) { button(box, "Restart Now")->click(); }, true},
      {"Later", [](QMessageBox* box) { button(box, "Later")->click(); }, false},
      {"Esc",
       [](QMessageBox* box) {
         QKeyEvent esc(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
         QApplication::sendEvent(box, &esc);
       },
       false},
      {"closed", [](QMessageBox* box) { box->close(); }, false},
  };
  bool saved = false;
  for (const Case& c : cases) {
    auto answered = show(MessageDialog{"Update ready", kPrompt, MessageKind::information,
                                       std::make_pair(std::string("Restart Now"), std::string("Later"))});
    // Nothing is shown until the main thread runs; the call itself returned at once.
    EXPECT_EQ(answered->calls.load(), 0);
    QMessageBox* box = wait_for_box();
    ASSERT_NE(box, nullptr) << c.name;
    EXPECT_EQ(box->windowTitle(), "Update ready");
    EXPECT_EQ(box->text(), kPrompt);
    EXPECT_EQ(box->icon(), QMessageBox::Information);
    // The box stands alone: no parent window, and not modal, so it does not block the program's
    // other windows.
    EXPECT_EQ(box->parentWidget(), nullptr);
    EXPECT_FALSE(box->isModal());
    ASSERT_EQ(box->buttons().size(), 2);
    ASSERT_NE(button(box, "Restart Now"), nullptr);
    ASSERT_NE(button(box, "Later"), nullptr);
    // Only the first case's box is pictured, before it is acted on.
    if (!saved) {
      saved = box->grab().save("update-ready.png");
      EXPECT_TRUE(saved);
    }
    c.act(box);
    ASSERT_TRUE(wait_answer(*answered)) << c.name;
    EXPECT_EQ(answered->future.get(), c.confirmed) << c.name;
    // Leaves time for a second answer to show up, for example one from the click and another from
    // the box closing after it.
    spin(100);
    EXPECT_EQ(answered->calls.load(), 1) << c.name;
  }
}

TEST_F(UpdateDialogsTest, WarningWithOk) {
  // Without a pair of labels the box gets the single standard OK button, and pressing it counts as
  // not confirmed.
  auto answered = show(MessageDialog{"Update failed",
                                     "The update couldn't be installed. The download is not a package for "
                                     "this system, so nothing was changed.",
                                     MessageKind::warning, std::nullopt});
  QMessageBox* box = wait_for_box();
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(box->windowTitle(), "Update failed");
  EXPECT_EQ(box->icon(), QMessageBox::Warning);
  EXPECT_EQ(box->text(),
            "The update couldn't be installed. The download is not a package for this system, so nothing was "
            "changed.");
  ASSERT_EQ(box->buttons().size(), 1);
  EXPECT_EQ(box->standardButtons(), QMessageBox::Ok);
  box->buttons()[0]->click();
  ASSERT_TRUE(wait_answer(*answered));
  EXPECT_FALSE(answered->future.get());
}

TEST_F(UpdateDialogsTest, ADialogWithoutAnEventLoopIsDropped) {
  MainQueue::detach();
  auto answered = show(MessageDialog{"Update ready", kPrompt, MessageKind::information, std::nullopt});
  // Attached again before waiting, so a dialog that had only been held back would now appear. None
  // does within the wait of about 2.5 seconds, and the callback is not run either, not even with
  // false.
  MainQueue::attach(target_);
  EXPECT_EQ(wait_for_box(), nullptr);
  EXPECT_EQ(answered->calls.load(), 0);
}

TEST_F(UpdateDialogsTest, AFailedInteractiveCheckShowsItsWarning) {
  // Nothing listens on port 1 of 127.0.0.1: the request fails at once. No proxy may carry it
  // elsewhere.
  for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) ::unsetenv(name);
  ::setenv("LUMRA_UPDATES_URL", "https://127.0.0.1:1", 1);
  app_.manage(std::make_shared<updates::Updates>());
  // The handle does not own the app: app_ is a member of the fixture, so the deleter does nothing.
  std::shared_ptr<base::AppHandle> handle(&app_, [](base::AppHandle*) {});
  ::testing::internal::CaptureStderr();
  // The check runs on the app's io context, which leaves this thread free to run the event loop
  // that shows its warning.
  boost::asio::co_spawn(app_.runtime().io(), updates::run_update_check(handle, true), boost::asio::detached);
  QMessageBox* box = wait_for_box();
  // Taken before the assertion on the box, so the capture ends even if that fails. The cause must
  // be logged by the time the box shows.
  const std::string log = ::testing::internal::GetCapturedStderr();
  ::unsetenv("LUMRA_UPDATES_URL");
  ASSERT_NE(box, nullptr);
  // The full cause with its address goes to the log only; the box shows a plain sentence without
  // it.
  const std::string cause =
      "error sending request for url "
      "(https://127.0.0.1:1/api/updates/lumra-chat/linux/x86_64/0.17.0-build.23?build=23)";
  EXPECT_EQ(box->windowTitle(), "Update check failed");
  EXPECT_EQ(box->icon(), QMessageBox::Warning);
  EXPECT_EQ(box->text().toStdString(),
            "Lumra Chat couldn't reach the update server. Check your connection and try again.");
  EXPECT_NE(log.find("[updates] " + cause + "\n"), std::string::npos) << log;
  box->buttons()[0]->click();
  spin(50);
}

}  // namespace
}  // namespace lumra::shell
