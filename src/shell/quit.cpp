// ProgramQuit: ask the page, close the socket, end the loop; each wait bounded by a timer.
#include "shell/quit.hpp"

#include <QCoreApplication>
#include <QEvent>
#include <QPointer>
#include <cstdio>
#include <utility>

#include "shell/main_queue.hpp"

namespace lumra::shell {
namespace {

ProgramQuit* the_quit = nullptr;

}  // namespace

void quit_program() {
  if (the_quit != nullptr) {
    the_quit->request();
  } else {
    QCoreApplication::quit();
  }
}

ProgramQuit::ProgramQuit(QuitSteps steps, QuitBounds bounds, QObject* parent)
    : QObject(parent), steps_(std::move(steps)), bounds_(bounds) {
  for (QTimer* wait : {&page_wait_, &socket_wait_}) {
    wait->setSingleShot(true);
    wait->setTimerType(Qt::PreciseTimer);
  }
  connect(&page_wait_, &QTimer::timeout, this, [this] {
    std::fprintf(stderr, "[shell] quitting: the page did not answer within %lld ms\n",
                 static_cast<long long>(bounds_.page.count()));
    close_socket();
  });
  connect(&socket_wait_, &QTimer::timeout, this, [this] {
    std::fprintf(stderr, "[shell] quitting: the socket did not close within %lld ms\n",
                 static_cast<long long>(bounds_.socket.count()));
    finish();
  });
  the_quit = this;
  if (QCoreApplication* app = QCoreApplication::instance()) app->installEventFilter(this);
}

ProgramQuit::~ProgramQuit() {
  if (the_quit == this) the_quit = nullptr;
}

ProgramQuit* ProgramQuit::current() { return the_quit; }

void ProgramQuit::request() {
  if (stage_ != Stage::running) return;
  stage_ = Stage::asking_page;
  if (!steps_.ask_page || !steps_.ask_page()) {
    close_socket();
    return;
  }
  page_wait_.start(bounds_.page);
}

void ProgramQuit::page_ready() {
  if (stage_ != Stage::asking_page) return;
  page_wait_.stop();
  close_socket();
}

void ProgramQuit::close_socket() {
  if (stage_ != Stage::asking_page) return;
  stage_ = Stage::closing_socket;
  if (!steps_.close_socket) {
    finish();
    return;
  }
  socket_wait_.start(bounds_.socket);
  // The socket task reports from its own thread, maybe after the loop (and this object) ended.
  QPointer<ProgramQuit> self(this);
  steps_.close_socket([self] {
    MainQueue::post([self] {
      if (self) self->finish();
    });
  });
}

void ProgramQuit::finish() {
  if (stage_ != Stage::closing_socket) return;
  socket_wait_.stop();
  stage_ = Stage::ended;
  if (steps_.end) steps_.end();
}

bool ProgramQuit::eventFilter(QObject* watched, QEvent* event) {
  // Until the steps are done, a quit of the application is a request to begin them.
  if (event->type() == QEvent::Quit && watched == QCoreApplication::instance() && stage_ != Stage::ended) {
    request();
    return true;
  }
  return QObject::eventFilter(watched, event);
}

}  // namespace lumra::shell
