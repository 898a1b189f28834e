// Runtime: the async runtime that runs command tasks (an io_context and its worker threads)
// and the blocking pool where every blocking call (HTTP, files) waits instead of a worker.
#pragma once

#include <chrono>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace lumra::base {

struct RuntimeOptions {
  std::size_t workers = 0;            // 0: max(2, hardware_concurrency)
  std::size_t blocking_threads = 48;  // the blocking pool's size
};

class Runtime {
 public:
  explicit Runtime(RuntimeOptions options = {});
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& io() { return core_->io; }
  std::size_t worker_count() const { return worker_count_; }

  // Runs `fn` on the blocking pool and resumes the awaiting coroutine on the runtime with its
  // result. An exception thrown by `fn` is rethrown to the awaiter. `fn` may return void or a
  // move-only value.
  //
  // GCC 12 destroys the members of an aggregate temporary that appears inside a co_await
  // expression twice, and a lambda with by-value captures is such an aggregate. So never write
  //   co_await runtime.run_blocking([text = std::string(..)] { .. });   // double destruction
  // but name the lambda (or the awaitable) first:
  //   auto job = [text = std::string(..)] { .. };
  //   co_await runtime.run_blocking(std::move(job));
  // Lambdas that capture only by reference or capture nothing are safe either way.
  template <class F>
  boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(F fn);

  // Starts `task` on the runtime; nothing waits for it. An exception escaping the task is
  // written to standard error and ends only that task.
  void spawn(boost::asio::awaitable<void> task);

  // Stops the runtime and joins its threads; unfinished tasks are abandoned. Idempotent; the
  // destructor calls it. Called from one of the runtime's own threads (say, when a task drops
  // the last owner of the runtime), it stops everything but leaves the joining to a helper
  // thread, which releases the io_context and the pool once their threads have ended.
  void shutdown();

 private:
  struct Core {
    explicit Core(std::size_t blocking_threads) : blocking(blocking_threads) {}
    boost::asio::io_context io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
    boost::asio::thread_pool blocking;
  };

  std::shared_ptr<Core> core_;  // shared with the worker threads
  std::vector<std::thread> workers_;
  std::size_t worker_count_ = 0;
  std::once_flag shutdown_once_;
};

// Suspends the calling coroutine for `duration` without holding a thread.
boost::asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration);

namespace detail {

// Runs `fn` on `pool`, then completes `handler` on its own executor with the exception (if
// any) and the result.
template <class F>
struct BlockingJob {
  boost::asio::thread_pool* pool;
  boost::asio::io_context::executor_type fallback;
  F fn;

  template <class Handler>
  void operator()(Handler handler) {
    using R = std::invoke_result_t<F&>;
    boost::asio::post(*pool, [fallback = fallback, fn = std::move(fn), handler = std::move(handler)]() mutable {
      std::exception_ptr failure;
      if constexpr (std::is_void_v<R>) {
        try {
          fn();
        } catch (...) {
          failure = std::current_exception();
        }
        auto resume = boost::asio::get_associated_executor(handler, fallback);
        boost::asio::post(resume, [handler = std::move(handler), failure]() mutable { std::move(handler)(failure); });
      } else {
        std::optional<R> result;
        try {
          result.emplace(fn());
        } catch (...) {
          failure = std::current_exception();
        }
        auto resume = boost::asio::get_associated_executor(handler, fallback);
        boost::asio::post(resume, [handler = std::move(handler), failure, result = std::move(result)]() mutable {
          std::move(handler)(failure, std::move(result));
        });
      }
    });
  }
};

template <class R>
boost::asio::awaitable<R> unwrap_blocking(boost::asio::awaitable<std::optional<R>> pending) {
  std::optional<R> value = co_await std::move(pending);
  co_return std::move(*value);
}

}  // namespace detail

template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> Runtime::run_blocking(F fn) {
  using R = std::invoke_result_t<F&>;
  detail::BlockingJob<F> job{&core_->blocking, core_->io.get_executor(), std::move(fn)};
  if constexpr (std::is_void_v<R>) {
    return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(std::exception_ptr)>(
        std::move(job), boost::asio::use_awaitable);
  } else {
    return detail::unwrap_blocking<R>(
        boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                    void(std::exception_ptr, std::optional<R>)>(std::move(job),
                                                                                 boost::asio::use_awaitable));
  }
}

}  // namespace lumra::base
