// MainQueue: runs functions on the Qt main thread, in the order they were posted, from any thread.
#pragma once

#include <functional>

class QObject;

namespace lumra::shell {

// The process-wide hop to the main thread. Until `attach` and after `detach`, posted functions
// are dropped: there is no event loop to run them.
class MainQueue {
 public:
  // `target` lives on the main thread for as long as the queue is attached.
  static void attach(QObject* target);
  static void detach();
  // Queues `fn` behind everything posted before it; false when it was dropped.
  static bool post(std::function<void()> fn);
};

}  // namespace lumra::shell
