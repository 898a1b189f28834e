// Quitting: the page is asked first, the live socket is let go only after its answer (or after
// the page's bound), and the loop ends once the socket task let its end go (or after the socket's
// bound). The socket here is a real ChatState with a real outbound queue; its task is the test.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "chat/state.hpp"
#include "shell/main_queue.hpp"
#include "shell/quit.hpp"

namespace lumra::shell {
namespace {

using namespace std::chrono_literals;

int argc = 1;
char arg0[] = "shell_quit_test";
char* argv[] = {arg0, nullptr};

// Far beyond any bound used here: reaching it fails the test instead of hanging it.
constexpr int kFailureMs = 30000;

class ShellQuit : public ::testing::Test {
 protected:
  ShellQuit() : app_(argc, argv) { MainQueue::attach(&app_); }
  ~ShellQuit() override { MainQueue::detach(); }

  // A signed-in client whose socket task holds the receiving end of a live queue.
  void open_socket() {
    auto [sender, receiver] = chat::make_socket_queue(io_.get_executor());
    chat_.begin_socket_generation(std::move(sender));
    task_end_.emplace(std::move(receiver));
  }
  bool socket_held() {
    return chat_.with_socket([](std::optional<chat::SocketSender>& slot) { return slot.has_value(); });
  }
  bool page_sends(const std::string& text) {
    return chat_.with_socket([&](std::optional<chat::SocketSender>& slot) { return slot && slot->send(text); });
  }

  // The real steps over this fixture's page stand-in and ChatState; `end` leaves `loop_`.
  QuitSteps steps(bool page_exists = true) {
    return QuitSteps{
        [this, page_exists] {
          ++asked_;
          log_.push_back("ask page");
          return page_exists;
        },
        [this](std::function<void()> closed) {
          log_.push_back("close socket");
          chat_.retire_socket(std::move(closed));
        },
        [this] {
          log_.push_back("end");
          loop_.quit();
        },
    };
  }

  // Runs the loop until the quit's `end` step, or fails after kFailureMs.
  void run_until_end() {
    QTimer failure;
    failure.setSingleShot(true);
    QObject::connect(&failure, &QTimer::timeout, &loop_, [this] {
      ADD_FAILURE() << "the quit never ended";
      loop_.quit();
    });
    failure.start(kFailureMs);
    loop_.exec();
  }

  QCoreApplication app_;
  boost::asio::io_context io_;
  chat::ChatState chat_{base::Url{}, {}, std::nullopt};
  std::optional<chat::SocketReceiver> task_end_;
  QEventLoop loop_;
  int asked_ = 0;
  std::vector<std::string> log_;
};

TEST_F(ShellQuit, ThePageLeavesFirstThenTheSocketWritesWhatIsQueuedAndClosesThenTheLoopEnds) {
  open_socket();
  ProgramQuit quit(steps(), QuitBounds{20s, 20s});
  quit.request();
  EXPECT_EQ(quit.stage(), ProgramQuit::Stage::asking_page);
  EXPECT_TRUE(socket_held()) << "the socket stays while the page has not answered";

  // The page's leave, queued before its answer, goes out before the close.
  ASSERT_TRUE(page_sends(R"({"type":"call.leave","call":"c9"})"));
  quit.page_ready();
  EXPECT_EQ(quit.stage(), ProgramQuit::Stage::closing_socket);
  EXPECT_FALSE(socket_held());
  EXPECT_FALSE(page_sends("too late")) << "nothing is queued once the socket was let go";
  EXPECT_EQ(task_end_->try_receive(), R"({"type":"call.leave","call":"c9"})");
  EXPECT_TRUE(task_end_->finished()) << "the task sees the queue end and closes its connection";
  EXPECT_EQ(log_, (std::vector<std::string>{"ask page", "close socket"})) << "no end before the task let go";

  // The task has closed its connection and lets its end go, on its own thread.
  std::thread task([this] { task_end_.reset(); });
  task.join();
  QElapsedTimer clock;
  clock.start();
  run_until_end();
  EXPECT_LT(clock.elapsed(), 20000) << "the end follows the task, not a bound";
  EXPECT_EQ(log_, (std::vector<std::string>{"ask page", "close socket", "end"}));
  EXPECT_EQ(quit.stage(), ProgramQuit::Stage::ended);
}

TEST_F(ShellQuit, EachWaitEndsAtItsBound) {
  // [case, a page to ask, a page that answers, a socket task that never lets go]
  struct Case {
    const char* name;
    bool page_exists;
    bool page_answers;
    bool socket_hangs;
    std::chrono::milliseconds at_least;
  };
  const Case cases[] = {
      {"a page that never answers", true, false, false, 300ms},
      {"a socket task that never ends", true, true, true, 300ms},
      {"neither", true, false, true, 600ms},
      {"no page at all: no wait for it", false, false, false, 0ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_.clear();
    open_socket();
    std::optional<chat::SocketReceiver> hanging;
    ProgramQuit quit(steps(c.page_exists), QuitBounds{300ms, 300ms});
    QElapsedTimer clock;
    clock.start();
    quit.request();
    if (c.page_answers) quit.page_ready();
    // A task that ends lets go as soon as its queue ends; a hung one keeps its end.
    if (c.socket_hangs) {
      hanging = std::move(task_end_);
    } else {
      task_end_.reset();
    }
    run_until_end();
    EXPECT_GE(clock.elapsed(), c.at_least.count());
    EXPECT_LT(clock.elapsed(), 10000);
    EXPECT_EQ(log_, (std::vector<std::string>{"ask page", "close socket", "end"}));
    EXPECT_FALSE(socket_held());
  }
}

TEST_F(ShellQuit, WithNoSocketTheLoopEndsRightAfterThePageAnswers) {
  ProgramQuit quit(steps(), QuitBounds{20s, 20s});
  quit.request();
  quit.page_ready();
  run_until_end();
  EXPECT_EQ(log_, (std::vector<std::string>{"ask page", "close socket", "end"}));
}

// A second Ctrl+Q, a SIGTERM or the session manager's QCoreApplication::quit() while the quit
// waits changes nothing: the page is asked once and the loop ends only after the steps.
TEST_F(ShellQuit, QuitRequestsWhileQuittingAreIgnoredAndQCoreApplicationQuitTakesTheSameRoad) {
  open_socket();
  QuitSteps real = steps();
  real.end = [this] {
    log_.push_back("end");
    QCoreApplication::quit();
  };
  ProgramQuit quit(std::move(real), QuitBounds{20s, 20s});
  int code = -1;
  QTimer::singleShot(0, &app_, [&] {
    // Not through `request`: the application's own quit is taken over.
    QCoreApplication::quit();
    EXPECT_EQ(quit.stage(), ProgramQuit::Stage::asking_page);
    quit_program();
    QCoreApplication::quit();
    quit.request();
    EXPECT_EQ(asked_, 1);
    EXPECT_TRUE(socket_held());
    quit.page_ready();
    quit.page_ready();
    quit_program();
    task_end_.reset();
  });
  QTimer failure;
  failure.setSingleShot(true);
  QObject::connect(&failure, &QTimer::timeout, &app_, [] {
    ADD_FAILURE() << "the loop never ended";
    QCoreApplication::exit(3);
  });
  failure.start(kFailureMs);
  code = QCoreApplication::exec();
  EXPECT_EQ(code, 0);
  EXPECT_EQ(asked_, 1);
  EXPECT_EQ(log_, (std::vector<std::string>{"ask page", "close socket", "end"}));
}

}  // namespace
}  // namespace lumra::shell
