// Request lanes: chat-server requests of one kind run on threads of their own, at most a
// fixed number at once, so that no kind of request can take every blocking thread. A server
// that holds all the page's `api` requests open still leaves the runtime's blocking pool to
// sign-out, `config`, the socket's rediscovery and saving; uploads and downloads, which hold
// large bodies, have a small lane of their own. Jobs beyond a lane's size wait in its queue
// without holding a thread. A lane's threads start when work needs them and end with the
// runtime: a job under way sees the runtime's stop flag, as jobs of its blocking pool do.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/runtime.hpp"

namespace lumra::chat {

// How many requests of each lane run at once.
inline constexpr std::size_t API_LANE_THREADS = 96;      // the page's `api` requests
inline constexpr std::size_t TRANSFER_LANE_THREADS = 6;  // uploads and downloads together

enum class Lane { api, transfer };

// A queue of jobs and up to `size` threads that run them, started one by one as jobs wait.
class ThreadLane {
 public:
  struct Job {
    virtual ~Job() = default;
    virtual void run() = 0;
  };

  explicit ThreadLane(std::size_t size) : size_(size) {}
  ~ThreadLane() { stop(); }
  ThreadLane(const ThreadLane&) = delete;
  ThreadLane& operator=(const ThreadLane&) = delete;

  void post(std::unique_ptr<Job> job);
  // Ends the threads once their jobs are over; jobs still queued are dropped without running.
  void stop();

  std::size_t threads() const;
  std::size_t queued() const;

 private:
  void serve();

  const std::size_t size_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::unique_ptr<Job>> queue_;
  std::vector<std::thread> threads_;
  std::size_t waiting_ = 0;  // threads idle in `serve`
  bool stopping_ = false;
};

// The lanes of one runtime, kept with its io_context and stopped when that ends.
class RequestLanes : public boost::asio::execution_context::service {
 public:
  static inline boost::asio::execution_context::id id;
  explicit RequestLanes(boost::asio::execution_context& owner) : service(owner) {}

  ThreadLane& lane(Lane which) { return which == Lane::api ? api_ : transfer_; }

 private:
  void shutdown() override {
    api_.stop();
    transfer_.stop();
  }

  ThreadLane api_{API_LANE_THREADS};
  ThreadLane transfer_{TRANSFER_LANE_THREADS};
};

namespace detail {

template <class F, class Handler>
struct LaneJob final : ThreadLane::Job {
  LaneJob(F fn, Handler handler, boost::asio::io_context::executor_type fallback, const std::atomic<bool>* stopping)
      : fn(std::move(fn)), handler(std::move(handler)), fallback(fallback), stopping(stopping) {}

  void run() override {
    using R = std::invoke_result_t<F&>;
    std::exception_ptr failure;
    std::optional<R> result;
    {
      const base::detail::StopFlagScope scope(stopping);
      try {
        result.emplace(fn());
      } catch (...) {
        failure = std::current_exception();
      }
    }
    auto resume = boost::asio::get_associated_executor(handler, fallback);
    boost::asio::post(resume, [handler = std::move(handler), failure, result = std::move(result)]() mutable {
      std::move(handler)(failure, std::move(result));
    });
  }

  F fn;
  Handler handler;
  boost::asio::io_context::executor_type fallback;
  const std::atomic<bool>* stopping;
};

template <class R>
boost::asio::awaitable<R> unwrap_lane(boost::asio::awaitable<std::optional<R>> pending) {
  std::optional<R> value = co_await std::move(pending);
  co_return std::move(*value);
}

}  // namespace detail

// As `base::run_blocking_here`, on the calling runtime's lane `which`. `fn` returns a value.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_in_lane(Lane which, F fn) {
  using R = std::invoke_result_t<F&>;
  const auto executor = co_await boost::asio::this_coro::executor;
  auto& context = boost::asio::query(executor, boost::asio::execution::context);
  if (!boost::asio::has_service<base::detail::RuntimeLink>(context) ||
      boost::asio::use_service<base::detail::RuntimeLink>(context).ref.pool == nullptr) {
    throw std::logic_error("blocking work was started outside the runtime");
  }
  const base::detail::PoolRef ref = boost::asio::use_service<base::detail::RuntimeLink>(context).ref;
  ThreadLane& lane = boost::asio::use_service<RequestLanes>(context).lane(which);
  auto initiate = [&lane, ref, fn = std::move(fn)](auto handler) mutable {
    using Handler = decltype(handler);
    lane.post(std::make_unique<detail::LaneJob<F, Handler>>(std::move(fn), std::move(handler), ref.io->get_executor(),
                                                             ref.stopping));
  };
  // Named before it is awaited: see the note on base::Runtime::run_blocking.
  auto pending = detail::unwrap_lane<R>(
      boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(std::exception_ptr, std::optional<R>)>(
          std::move(initiate), boost::asio::use_awaitable));
  co_return co_await std::move(pending);
}

}  // namespace lumra::chat
