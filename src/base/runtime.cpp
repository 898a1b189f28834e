// The async runtime: worker threads over one io_context, a blocking pool, detached tasks.
#include "base/runtime.hpp"

#include <algorithm>
#include <iostream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

namespace lumra::base {

namespace {

std::size_t default_workers() {
  return std::max<std::size_t>(2, std::thread::hardware_concurrency());
}

thread_local const std::atomic<bool>* t_stop_flag = nullptr;

}  // namespace

const std::atomic<bool>* blocking_stop_flag() { return t_stop_flag; }

namespace detail {

StopFlagScope::StopFlagScope(const std::atomic<bool>* flag) : previous_(t_stop_flag) { t_stop_flag = flag; }
StopFlagScope::~StopFlagScope() { t_stop_flag = previous_; }

}  // namespace detail

Runtime::Runtime(RuntimeOptions options)
    : core_(std::make_shared<Core>(std::max<std::size_t>(1, options.blocking_threads),
                                   std::max<std::size_t>(1, options.side_threads))),
      worker_count_(options.workers == 0 ? default_workers() : options.workers) {
  boost::asio::make_service<detail::RuntimeLink>(
      core_->io, detail::PoolRef{&core_->io, &core_->blocking, &core_->stopping});
  workers_.reserve(worker_count_);
  for (std::size_t i = 0; i < worker_count_; ++i) {
    workers_.emplace_back([core = core_] {
      // A handler that throws must not take the worker down with it; tasks report their own
      // exceptions, so this only catches faults of plain posted handlers.
      for (;;) {
        try {
          core->io.run();
          return;
        } catch (const std::exception& e) {
          std::cerr << "lumra-chat: a runtime handler failed: " << e.what() << '\n';
        } catch (...) {
          std::cerr << "lumra-chat: a runtime handler failed\n";
        }
      }
    });
  }
}

Runtime::~Runtime() { shutdown(); }

void Runtime::spawn(boost::asio::awaitable<void> task) {
  // The task may start on a worker and drop the last owner of this runtime before co_spawn
  // has returned here, and co_spawn still signals the io_context after queuing the task: this
  // reference keeps the core alive until then.
  const std::shared_ptr<Core> core = core_;
  boost::asio::co_spawn(core->io, std::move(task), [](std::exception_ptr failure) {
    if (!failure) return;
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      std::cerr << "lumra-chat: a task failed: " << e.what() << '\n';
    } catch (...) {
      std::cerr << "lumra-chat: a task failed\n";
    }
  });
}

void Runtime::shutdown() {
  std::call_once(shutdown_once_, [this] {
    core_->stopping = true;
    core_->work.reset();
    core_->io.stop();
    core_->blocking.stop();
    core_->side.stop();
    const bool on_own_thread = core_->io.get_executor().running_in_this_thread() ||
                               core_->blocking.get_executor().running_in_this_thread() ||
                               core_->side.get_executor().running_in_this_thread();
    if (!on_own_thread) {
      for (auto& worker : workers_) worker.join();
      core_->blocking.join();
      core_->side.join();
      return;
    }
    // A thread cannot wait for itself: a helper waits for all of them, then lets the core go.
    std::thread([core = core_, workers = std::move(workers_)]() mutable {
      for (auto& worker : workers) worker.join();
      core->blocking.join();
      core->side.join();
    }).detach();
  });
}

boost::asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, duration);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

}  // namespace lumra::base
