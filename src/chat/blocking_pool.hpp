// A blocking pool that belongs to the io_context the calling coroutine runs on, for the
// command tasks that are handed only the client state: HTTP requests wait there, never on a
// runtime worker. The pool is made on first use and ends with its io_context.
#pragma once

#include <atomic>
#include <cstddef>
#include <exception>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "chat/http_client.hpp"

namespace lumra::chat {

namespace detail {

class BlockingPoolService : public boost::asio::execution_context::service {
 public:
  static constexpr std::size_t kThreads = 64;
  static inline boost::asio::execution_context::id id;

  explicit BlockingPoolService(boost::asio::execution_context& owner) : service(owner), pool_(kThreads) {}

  boost::asio::thread_pool& pool() { return pool_; }
  // Turns true when the pool shuts down; HTTP exchanges on its threads then end at once.
  const std::atomic<bool>* stopping() const { return &stopping_; }

 private:
  // Called while the io_context is being destroyed: requests under way are ended, queued jobs
  // are dropped, and the threads are joined.
  void shutdown() override {
    stopping_ = true;
    pool_.stop();
    pool_.join();
  }

  std::atomic<bool> stopping_{false};
  boost::asio::thread_pool pool_;
};

}  // namespace detail

// Runs `fn` on the blocking pool of the calling coroutine's io_context and resumes there with
// its value. An exception thrown by `fn` is rethrown to the awaiter. `fn` must return a value.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_on_blocking_pool(F fn) {
  using R = std::invoke_result_t<F&>;
  static_assert(!std::is_void_v<R>);
  auto resume = co_await boost::asio::this_coro::executor;
  auto& owner = boost::asio::query(resume, boost::asio::execution::context);
  auto& service = boost::asio::use_service<detail::BlockingPoolService>(owner);
  auto& pool = service.pool();
  const std::atomic<bool>* stopping = service.stopping();
  // The initiation is a named object: GCC 12 copies a lambda temporary inside this co_await
  // expression bit for bit and then destroys both copies.
  auto initiation = [&pool, stopping, resume, fn = std::move(fn)](auto handler) mutable {
    boost::asio::post(pool, [stopping, resume, fn = std::move(fn), handler = std::move(handler)]() mutable {
      std::exception_ptr failure;
      std::optional<R> result;
      const AbortScope abort_on_shutdown(stopping);
      try {
        result.emplace(fn());
      } catch (...) {
        failure = std::current_exception();
      }
      auto target = boost::asio::get_associated_executor(handler, resume);
      boost::asio::post(target, [handler = std::move(handler), failure, result = std::move(result)]() mutable {
        std::move(handler)(failure, std::move(result));
      });
    });
  };
  std::optional<R> value =
      co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                           void(std::exception_ptr, std::optional<R>)>(std::move(initiation),
                                                                                        boost::asio::use_awaitable);
  if (!value) throw std::runtime_error("the blocking job ended without an answer");
  co_return std::move(*value);
}

}  // namespace lumra::chat
