// The async runtime: blocking work hands its result or exception back to the coroutine, many
// blocking jobs run side by side without holding the workers, detached tasks fail alone.
#include "base/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

namespace lumra::base {
namespace {

using namespace std::chrono_literals;

template <class T>
T run(Runtime& runtime, boost::asio::awaitable<T> task, std::chrono::seconds timeout = 10s) {
  auto future = boost::asio::co_spawn(runtime.io(), std::move(task), boost::asio::use_future);
  if (future.wait_for(timeout) != std::future_status::ready) throw std::runtime_error("the coroutine hung");
  return future.get();
}

// A result type that can be neither copied nor default-constructed.
struct Token {
  explicit Token(std::unique_ptr<int> v) : value(std::move(v)) {}
  std::unique_ptr<int> value;
};

TEST(RuntimeTest, StartsAtLeastTwoWorkersByDefault) {
  Runtime runtime;
  EXPECT_GE(runtime.worker_count(), 2u);
  Runtime sized({.workers = 3, .blocking_threads = 2});
  EXPECT_EQ(sized.worker_count(), 3u);
}

TEST(RuntimeTest, BlockingWorkRunsOffTheWorkersAndResumesOnThem) {
  Runtime runtime({.workers = 2, .blocking_threads = 4});
  struct Seen {
    std::thread::id before, inside, after;
    bool inside_on_runtime = true, after_on_runtime = false;
    int value = 0;
  };
  const Seen seen = run(runtime, [&]() -> boost::asio::awaitable<Seen> {
    Seen s;
    s.before = std::this_thread::get_id();
    s.value = co_await runtime.run_blocking([&] {
      s.inside = std::this_thread::get_id();
      s.inside_on_runtime = runtime.io().get_executor().running_in_this_thread();
      return 41 + 1;
    });
    s.after = std::this_thread::get_id();
    s.after_on_runtime = runtime.io().get_executor().running_in_this_thread();
    co_return s;
  }());
  EXPECT_EQ(seen.value, 42);
  EXPECT_NE(seen.inside, seen.before);
  EXPECT_FALSE(seen.inside_on_runtime);
  EXPECT_TRUE(seen.after_on_runtime);
}

TEST(RuntimeTest, BlockingResultsMayBeVoidOrMoveOnly) {
  Runtime runtime({.workers = 2, .blocking_threads = 2});
  std::atomic<bool> ran{false};
  run(runtime, [&]() -> boost::asio::awaitable<void> { co_await runtime.run_blocking([&] { ran = true; }); }());
  EXPECT_TRUE(ran);

  const int value = run(runtime, [&]() -> boost::asio::awaitable<int> {
    Token token = co_await runtime.run_blocking([] { return Token(std::make_unique<int>(7)); });
    auto owned = co_await runtime.run_blocking([] { return std::make_unique<std::string>("moved"); });
    co_return *token.value + static_cast<int>(owned->size());
  }());
  EXPECT_EQ(value, 12);
}

TEST(RuntimeTest, ABlockingJobReleasesWhatItCapturedOnce) {
  Runtime runtime({.workers = 2, .blocking_threads = 2});
  auto shared = std::make_shared<int>(3);
  const long uses_inside = run(runtime, [&]() -> boost::asio::awaitable<long> {
    auto job = [copy = shared, text = std::string(100, 'x')] { return copy.use_count(); };
    co_return co_await runtime.run_blocking(std::move(job));
  }());
  EXPECT_EQ(uses_inside, 2);
  EXPECT_EQ(shared.use_count(), 1);
}

TEST(RuntimeTest, AnExceptionInBlockingWorkReachesTheAwaiter) {
  Runtime runtime({.workers = 2, .blocking_threads = 2});
  const std::string caught = run(runtime, [&]() -> boost::asio::awaitable<std::string> {
    try {
      co_await runtime.run_blocking([]() -> int { throw std::runtime_error("disk on fire"); });
    } catch (const std::runtime_error& e) {
      co_return std::string(e.what());
    }
    co_return std::string("nothing thrown");
  }());
  EXPECT_EQ(caught, "disk on fire");

  const bool void_caught = run(runtime, [&]() -> boost::asio::awaitable<bool> {
    try {
      co_await runtime.run_blocking([] { throw std::logic_error("void too"); });
    } catch (const std::logic_error&) {
      co_return true;
    }
    co_return false;
  }());
  EXPECT_TRUE(void_caught);
}

TEST(RuntimeTest, ManyBlockingJobsRunTogetherWithoutStarvingTheWorkers) {
  Runtime runtime({.workers = 2, .blocking_threads = 48});
  constexpr int kJobs = 40;
  constexpr auto kJobTime = 500ms;
  std::atomic<int> finished{0};
  std::promise<void> all_done;
  const auto start = std::chrono::steady_clock::now();
  // A coroutine lambda's captures live in the closure, which must outlive the coroutine.
  const auto job = [&]() -> boost::asio::awaitable<void> {
    co_await runtime.run_blocking([&] { std::this_thread::sleep_for(kJobTime); });
    if (++finished == kJobs) all_done.set_value();
  };
  for (int i = 0; i < kJobs; ++i) runtime.spawn(job());
  // While every blocking thread is busy sleeping, the two workers still run other tasks.
  const auto quick_start = std::chrono::steady_clock::now();
  run(runtime, []() -> boost::asio::awaitable<void> { co_await sleep_for(1ms); }());
  EXPECT_LT(std::chrono::steady_clock::now() - quick_start, 300ms);
  EXPECT_LT(finished.load(), kJobs);

  ASSERT_EQ(all_done.get_future().wait_for(10s), std::future_status::ready);
  // Side by side they take about one job's time; two at a time they would take 10 s.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

TEST(RuntimeTest, ATaskThatThrowsEndsAloneAndTheRuntimeGoesOn) {
  Runtime runtime({.workers = 2, .blocking_threads = 2});
  runtime.spawn([]() -> boost::asio::awaitable<void> {
    co_await sleep_for(1ms);
    throw std::runtime_error("escaped from a task");
  }());
  std::this_thread::sleep_for(20ms);
  std::promise<int> later;
  const auto task = [&]() -> boost::asio::awaitable<void> {
    later.set_value(co_await runtime.run_blocking([] { return 5; }));
  };
  runtime.spawn(task());
  auto future = later.get_future();
  ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(future.get(), 5);
}

TEST(RuntimeTest, SleepForWaitsAtLeastItsDuration) {
  Runtime runtime({.workers = 2, .blocking_threads = 1});
  const auto start = std::chrono::steady_clock::now();
  run(runtime, []() -> boost::asio::awaitable<void> { co_await sleep_for(30ms); }());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
}

TEST(RuntimeTest, BlockingWorkHereRunsOnTheRuntimeOfTheCoroutine) {
  Runtime runtime({.workers = 2, .blocking_threads = 2});
  struct Seen {
    std::thread::id worker, job;
    bool flag_in_job = false;
    bool flag_on_worker = true;
    int value = 0;
  };
  const Seen seen = run(runtime, []() -> boost::asio::awaitable<Seen> {
    Seen s;
    s.worker = std::this_thread::get_id();
    s.flag_on_worker = blocking_stop_flag() != nullptr;
    auto job = [&s] {
      s.job = std::this_thread::get_id();
      s.flag_in_job = blocking_stop_flag() != nullptr && !blocking_stop_flag()->load();
      return 7;
    };
    s.value = co_await run_blocking_here(std::move(job));
    co_return s;
  }());
  EXPECT_EQ(seen.value, 7);
  EXPECT_NE(seen.job, seen.worker);
  EXPECT_TRUE(seen.flag_in_job) << "a job sees its runtime's stop flag, still false";
  EXPECT_FALSE(seen.flag_on_worker) << "outside a job there is no flag";
  EXPECT_EQ(blocking_stop_flag(), nullptr);

  // An io_context that no runtime owns has no blocking pool to offer.
  boost::asio::io_context other;
  auto future = boost::asio::co_spawn(
      other,
      []() -> boost::asio::awaitable<int> { co_return co_await run_blocking_here([] { return 1; }); }(),
      boost::asio::use_future);
  other.run();
  EXPECT_THROW(future.get(), std::logic_error);
}

TEST(RuntimeTest, AJobSeesItsRuntimeStopFlagTurnTrueAtShutdown) {
  auto runtime = std::make_unique<Runtime>(RuntimeOptions{.workers = 1, .blocking_threads = 1});
  auto started = std::make_shared<std::promise<void>>();
  auto saw_stop = std::make_shared<std::atomic<bool>>(false);
  runtime->spawn([](std::shared_ptr<std::promise<void>> go,
                    std::shared_ptr<std::atomic<bool>> saw) -> boost::asio::awaitable<void> {
    auto job = [go, saw] {
      go->set_value();
      const auto until = std::chrono::steady_clock::now() + 10s;
      while (!blocking_stop_flag()->load() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(1ms);
      *saw = blocking_stop_flag()->load();
    };
    co_await run_blocking_here(std::move(job));
  }(started, saw_stop));
  started->get_future().wait();
  const auto start = std::chrono::steady_clock::now();
  runtime.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_TRUE(*saw_stop);
}

TEST(RuntimeTest, ShutdownIsIdempotentAndAbandonsUnfinishedTasks) {
  auto runtime = std::make_unique<Runtime>(RuntimeOptions{.workers = 2, .blocking_threads = 2});
  auto flag = std::make_shared<std::atomic<bool>>(false);
  const auto task = [flag]() -> boost::asio::awaitable<void> {
    co_await sleep_for(10s);
    *flag = true;
  };
  runtime->spawn(task());
  const auto start = std::chrono::steady_clock::now();
  runtime->shutdown();
  runtime->shutdown();
  runtime.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_FALSE(*flag);
}

// Something that owns a runtime, as the application handle does.
struct Owner {
  Runtime runtime{RuntimeOptions{.workers = 2, .blocking_threads = 2}};
};

boost::asio::awaitable<void> drop_owner_in_task(std::shared_ptr<Owner> owner, std::promise<void>* dropped) {
  co_await sleep_for(5ms);
  owner.reset();  // the runtime shuts down from its own worker
  dropped->set_value();
}

boost::asio::awaitable<void> drop_owner_in_blocking_job(std::shared_ptr<Owner> owner, std::promise<void>* dropped) {
  Runtime& runtime = owner->runtime;
  auto job = [owner = std::move(owner), dropped]() mutable {
    owner.reset();  // the runtime shuts down from its own blocking pool
    dropped->set_value();
  };
  co_await runtime.run_blocking(std::move(job));
}

TEST(RuntimeTest, TheLastOwnerMayBeDroppedOnTheRuntimesOwnThreads) {
  for (auto* start : {&drop_owner_in_task, &drop_owner_in_blocking_job}) {
    auto owner = std::make_shared<Owner>();
    Runtime& runtime = owner->runtime;
    std::promise<void> dropped;
    runtime.spawn((*start)(std::move(owner), &dropped));
    ASSERT_EQ(dropped.get_future().wait_for(5s), std::future_status::ready);
    std::this_thread::sleep_for(50ms);  // the helper thread finishes the shutdown
  }
}

}  // namespace
}  // namespace lumra::base
