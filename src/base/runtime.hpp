// Runtime: the async runtime that runs command tasks (an io_context and its worker threads)
// and the blocking pool where every blocking call (HTTP, files) waits instead of a worker.
#pragma once

#include <chrono>
#include <cstddef>
#include <exception>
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

  boost::asio::io_context& io() { return io_; }
  std::size_t worker_count() const { return worker_count_; }

  // Runs `fn` on the blocking pool and resumes the awaiting coroutine on the runtime with its
  // result. An exception thrown by `fn` is rethrown to the awaiter. `fn` may return void or a
  // move-only value.
  template <class F>
  boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(F fn);

  // Starts `task` on the runtime; nothing waits for it. An exception escaping the task is
  // written to standard error and ends only that task.
  void spawn(boost::asio::awaitable<void> task);

  // Stops the runtime and joins its threads. Unfinished tasks are abandoned. Idempotent;
  // the destructor calls it. Must not be called from a worker thread of this runtime.
  void shutdown();

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  boost::asio::thread_pool blocking_;
  std::vector<std::thread> workers_;
  std::size_t worker_count_ = 0;
  std::once_flag shutdown_once_;
};

// Suspends the calling coroutine for `duration` without holding a thread.
boost::asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration);

template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> Runtime::run_blocking(F fn) {
  using R = std::invoke_result_t<F&>;
  auto& pool = blocking_;
  auto fallback = io_.get_executor();
  if constexpr (std::is_void_v<R>) {
    co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(std::exception_ptr)>(
        [&pool, fallback, fn = std::move(fn)](auto handler) mutable {
          boost::asio::post(pool, [fallback, fn = std::move(fn), handler = std::move(handler)]() mutable {
            std::exception_ptr failure;
            try {
              fn();
            } catch (...) {
              failure = std::current_exception();
            }
            auto resume = boost::asio::get_associated_executor(handler, fallback);
            boost::asio::post(resume, [handler = std::move(handler), failure]() mutable {
              std::move(handler)(failure);
            });
          });
        },
        boost::asio::use_awaitable);
  } else {
    std::optional<R> value =
        co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                             void(std::exception_ptr, std::optional<R>)>(
            [&pool, fallback, fn = std::move(fn)](auto handler) mutable {
              boost::asio::post(pool, [fallback, fn = std::move(fn), handler = std::move(handler)]() mutable {
                std::exception_ptr failure;
                std::optional<R> result;
                try {
                  result.emplace(fn());
                } catch (...) {
                  failure = std::current_exception();
                }
                auto resume = boost::asio::get_associated_executor(handler, fallback);
                boost::asio::post(resume, [handler = std::move(handler), failure,
                                           result = std::move(result)]() mutable {
                  std::move(handler)(failure, std::move(result));
                });
              });
            },
            boost::asio::use_awaitable);
    co_return std::move(*value);
  }
}

}  // namespace lumra::base
