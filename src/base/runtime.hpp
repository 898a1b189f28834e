// Runtime: the async runtime that runs command tasks (an io_context and its worker threads)
// and the blocking pool where every blocking call (HTTP, files) waits instead of a worker.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace lumra::base {

struct RuntimeOptions {
  std::size_t workers = 0;            // 0: max(2, hardware_concurrency)
  std::size_t blocking_threads = 64;  // the blocking pool's size: every HTTP request waits there
  // The side pool's size: work that page content can ask for in any amount (link previews)
  // waits there, so it never takes the threads that the API's requests need.
  std::size_t side_threads = 4;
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

  // As `run_blocking`, on the small side pool: jobs beyond its size wait their turn in its
  // queue without holding a thread.
  template <class F>
  boost::asio::awaitable<std::invoke_result_t<F&>> run_side(F fn);

  // Starts `task` on the runtime; nothing waits for it. An exception escaping the task is
  // written to standard error and ends only that task.
  void spawn(boost::asio::awaitable<void> task);

  // Stops the runtime and joins its threads; unfinished tasks are abandoned, and blocking jobs
  // under way see `blocking_stop_flag()` turn true. Idempotent; the destructor calls it.
  // Called from one of the runtime's own threads (say, when a task drops the last owner of
  // the runtime), it stops everything but leaves the joining to a helper thread, which
  // releases the io_context and the pool once their threads have ended.
  void shutdown();

 private:
  struct Core {
    Core(std::size_t blocking_threads, std::size_t side_threads) : blocking(blocking_threads), side(side_threads) {}
    std::atomic<bool> stopping{false};  // outlives the blocking threads that read it
    boost::asio::io_context io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
    boost::asio::thread_pool blocking;
    boost::asio::thread_pool side;
  };

  std::shared_ptr<Core> core_;  // shared with the worker threads
  std::vector<std::thread> workers_;
  std::size_t worker_count_ = 0;
  std::once_flag shutdown_once_;
};

// Suspends the calling coroutine for `duration` without holding a thread.
boost::asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration);

// While a job of a runtime's blocking pool runs, the flag that turns true when that runtime
// shuts down; null on every other thread. Long blocking work (an HTTP exchange) polls it, so
// that a shutdown does not wait out a silent server.
const std::atomic<bool>* blocking_stop_flag();

// As `Runtime::run_blocking`, on the runtime whose io_context runs the calling coroutine: for
// command tasks that are handed only the client state. Throws std::logic_error when the
// coroutine runs on an io_context that no Runtime owns.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking_here(F fn);

namespace detail {

// Sets the calling thread's `blocking_stop_flag()` for its lifetime.
class StopFlagScope {
 public:
  explicit StopFlagScope(const std::atomic<bool>* flag);
  ~StopFlagScope();
  StopFlagScope(const StopFlagScope&) = delete;
  StopFlagScope& operator=(const StopFlagScope&) = delete;

 private:
  const std::atomic<bool>* previous_;
};

// A runtime's blocking pool, the io_context its jobs resume on and its stop flag. All three
// live in the runtime's core, which outlives every thread that can reach them.
struct PoolRef {
  boost::asio::io_context* io = nullptr;
  boost::asio::thread_pool* pool = nullptr;
  const std::atomic<bool>* stopping = nullptr;
};

// Ties a runtime's io_context to its blocking pool, for `run_blocking_here`.
class RuntimeLink : public boost::asio::execution_context::service {
 public:
  static inline boost::asio::execution_context::id id;
  // Made without a pool only when looked up on an io_context no Runtime registered.
  explicit RuntimeLink(boost::asio::execution_context& owner) : service(owner) {}
  RuntimeLink(boost::asio::execution_context& owner, PoolRef ref) : service(owner), ref(ref) {}

  const PoolRef ref;

 private:
  void shutdown() override {}
};

// Runs `fn` on `pool`, then completes `handler` on its own executor with the exception (if
// any) and the result.
template <class F>
struct BlockingJob {
  boost::asio::thread_pool* pool;
  boost::asio::io_context::executor_type fallback;
  const std::atomic<bool>* stopping;
  F fn;

  template <class Handler>
  void operator()(Handler handler) {
    using R = std::invoke_result_t<F&>;
    boost::asio::post(*pool, [fallback = fallback, stopping = stopping, fn = std::move(fn),
                              handler = std::move(handler)]() mutable {
      std::exception_ptr failure;
      const StopFlagScope scope(stopping);
      // The job and what it captured are released before the awaiter resumes, not after it,
      // on this thread, while the awaiter already runs.
      std::optional<F> job(std::move(fn));
      if constexpr (std::is_void_v<R>) {
        try {
          (*job)();
        } catch (...) {
          failure = std::current_exception();
        }
        job.reset();
        auto resume = boost::asio::get_associated_executor(handler, fallback);
        // Moved, not copied: this thread keeps no share of the exception once the awaiter runs.
        boost::asio::post(resume, [handler = std::move(handler), failure = std::move(failure)]() mutable {
          std::move(handler)(failure);
        });
      } else {
        std::optional<R> result;
        try {
          result.emplace((*job)());
        } catch (...) {
          failure = std::current_exception();
        }
        job.reset();
        auto resume = boost::asio::get_associated_executor(handler, fallback);
        boost::asio::post(resume, [handler = std::move(handler), failure = std::move(failure),
                                   result = std::move(result)]() mutable {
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

template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_on_pool(const PoolRef& ref, F fn) {
  using R = std::invoke_result_t<F&>;
  BlockingJob<F> job{ref.pool, ref.io->get_executor(), ref.stopping, std::move(fn)};
  if constexpr (std::is_void_v<R>) {
    return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(std::exception_ptr)>(
        std::move(job), boost::asio::use_awaitable);
  } else {
    return unwrap_blocking<R>(boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                                          void(std::exception_ptr, std::optional<R>)>(
        std::move(job), boost::asio::use_awaitable));
  }
}

}  // namespace detail

template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> Runtime::run_blocking(F fn) {
  return detail::run_on_pool(detail::PoolRef{&core_->io, &core_->blocking, &core_->stopping}, std::move(fn));
}

template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> Runtime::run_side(F fn) {
  return detail::run_on_pool(detail::PoolRef{&core_->io, &core_->side, &core_->stopping}, std::move(fn));
}

template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking_here(F fn) {
  const auto executor = co_await boost::asio::this_coro::executor;
  auto& context = boost::asio::query(executor, boost::asio::execution::context);
  if (!boost::asio::has_service<detail::RuntimeLink>(context) ||
      boost::asio::use_service<detail::RuntimeLink>(context).ref.pool == nullptr) {
    throw std::logic_error("blocking work was started outside the runtime");
  }
  // Named before it is awaited: see the note on run_blocking.
  auto pending =
      detail::run_on_pool(boost::asio::use_service<detail::RuntimeLink>(context).ref, std::move(fn));
  co_return co_await std::move(pending);
}

}  // namespace lumra::base
