// MainQueue: queued calls into the Qt event loop, guarded so that late posts after shutdown are dropped.
#include "shell/main_queue.hpp"

#include <QMetaObject>
#include <QObject>
#include <mutex>

namespace lumra::shell {
namespace {

std::mutex queue_mutex;
QObject* queue_target = nullptr;

}  // namespace

void MainQueue::attach(QObject* target) {
  std::lock_guard lock(queue_mutex);
  queue_target = target;
}

void MainQueue::detach() {
  std::lock_guard lock(queue_mutex);
  queue_target = nullptr;
}

bool MainQueue::post(std::function<void()> fn) {
  std::lock_guard lock(queue_mutex);
  if (queue_target == nullptr) return false;
  // Queued events to one receiver are delivered in posting order.
  return QMetaObject::invokeMethod(queue_target, std::move(fn), Qt::QueuedConnection);
}

}  // namespace lumra::shell
