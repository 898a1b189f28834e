// ChatState: the accessors, the socket generation rule, the sign-in counter and the socket's
// outbound queue.
#include "chat/state.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_future.hpp>

#include "base/runtime.hpp"

namespace lumra::chat {
namespace {

using namespace std::chrono_literals;

// Drives a chat state and its outbound text queue through their public calls and checks what a
// caller sees. The state tests cover a session that is set, taken or still arriving, the server
// URL in use, and two counters. Socket tasks are known by the number begin_socket_generation
// returned, which end_socket_task takes back to tell a current task from a superseded one. A
// Runtime is declared before the queues built on its executor, so it is destroyed after them.
base::Url server_url(std::string host) {
  base::Url url;
  url.scheme = "https";
  url.host_kind = base::Url::HostKind::domain;
  url.host = std::move(host);
  url.path = {""};
  return url;
}

ChatState make_state(std::optional<Session> session = std::nullopt) {
  return ChatState(server_url("app.lumra.example"), "/data", std::move(session));
}

// Runs a coroutine on `runtime` and waits for its result.
template <class T>
T run(base::Runtime& runtime, boost::asio::awaitable<T> task) {
  // The coroutine runs on the runtime's threads while the caller blocks on the future, so a
  // runtime's sole worker must not call this.
  auto future = boost::asio::co_spawn(runtime.io(), std::move(task), boost::asio::use_future);
  // A coroutine that does not finish within 5 seconds becomes a test failure here; a plain get()
  // would block the whole run.
  if (future.wait_for(5s) != std::future_status::ready) throw std::runtime_error("the coroutine hung");
  return future.get();
}

TEST(ChatStateTest, SignedOutHasNoToken) {
  const ChatState chat = make_state();
  EXPECT_EQ(current_token(chat), std::nullopt);
  EXPECT_EQ(chat.session(), std::nullopt);
}

TEST(ChatStateTest, SessionIsSetReadAndTakenOut) {
  ChatState chat = make_state(Session{"tok-1", "dev-1", 42});
  EXPECT_EQ(current_token(chat), "tok-1");
  chat.set_session(Session{"tok-2", "dev-2", -7});
  EXPECT_EQ(current_token(chat), "tok-2");
  EXPECT_EQ(chat.session(), (Session{"tok-2", "dev-2", -7}));
  EXPECT_EQ(chat.take_session(), (Session{"tok-2", "dev-2", -7}));
  EXPECT_EQ(current_token(chat), std::nullopt);
  EXPECT_EQ(chat.take_session(), std::nullopt);
}

// At start-up the stored session is still being read (the keyring may be slow): readers wait
// for it, and a session set before it arrives wins over it.
TEST(ChatStateTest, ASessionOnItsWayIsWaitedForUnlessOneIsSetFirst) {
  {
    auto state = make_state();
    std::promise<std::optional<Session>> stored;
    state.session_arrives(stored.get_future().share());
    // current_token blocks until the promise is fulfilled, and this test fulfils it further down,
    // so the read needs a thread of its own; called here directly it would deadlock.
    auto token = std::async(std::launch::async, [&] { return current_token(state); });
    EXPECT_EQ(token.wait_for(50ms), std::future_status::timeout);  // still waiting for it
    stored.set_value(Session{"tok", "dev", 7});
    EXPECT_EQ(token.get(), "tok");
    EXPECT_EQ(state.take_session(), (Session{"tok", "dev", 7}));
    // The shared future keeps its value after being read, so a state that looked at it again would
    // bring back the session just taken.
    EXPECT_EQ(state.session(), std::nullopt);  // taken in once, not again
  }
  {
    auto state = make_state();
    std::promise<std::optional<Session>> stored;
    state.session_arrives(stored.get_future().share());
    state.set_session(Session{"new", "d", 1});  // a sign-in finished first
    EXPECT_EQ(state.session(), (Session{"new", "d", 1}));  // no wait: the promise is still open
    // The late value must be discarded, or a slow keyring read would undo a sign-in that already
    // finished.
    stored.set_value(Session{"old", "d", 1});
    EXPECT_EQ(state.session(), (Session{"new", "d", 1}));
  }
}

TEST(ChatStateTest, CurrentServerStartsAtBaseAndMovesWhileBaseStays) {
  ChatState chat = make_state();
  EXPECT_EQ(current_server(chat).host, "app.lumra.example");
  chat.set_server(server_url("eu.lumra.example"));
  EXPECT_EQ(current_server(chat).host, "eu.lumra.example");
  EXPECT_EQ(chat.base.host, "app.lumra.example");
  EXPECT_EQ(chat.data_dir, std::filesystem::path("/data"));
}

TEST(ChatStateTest, OnlyTheNewestSocketTaskClearsTheSlotAndReports) {
  base::Runtime runtime({.workers = 1, .blocking_threads = 1});
  ChatState chat = make_state();
  auto [first_sender, first_receiver] = make_socket_queue(runtime.io().get_executor());
  const auto first = chat.begin_socket_generation(std::move(first_sender));
  EXPECT_EQ(first, 1u);
  EXPECT_TRUE(chat.with_socket([](auto& slot) { return slot.has_value(); }));

  // A second connect replaces the sender: the first queue ends.
  auto [second_sender, second_receiver] = make_socket_queue(runtime.io().get_executor());
  const auto second = chat.begin_socket_generation(std::move(second_sender));
  EXPECT_EQ(second, 2u);
  EXPECT_EQ(chat.socket_generation.load(), 2u);
  // The slot held the sole sender of the first queue, so replacing it ends that queue; nothing was
  // queued, so finished() is true without a read.
  EXPECT_TRUE(first_receiver.finished());
  EXPECT_FALSE(second_receiver.finished());

  // The superseded task ends: silent, and the newer sender stays.
  EXPECT_FALSE(chat.end_socket_task(first));
  EXPECT_TRUE(chat.with_socket([](auto& slot) { return slot.has_value(); }));
  EXPECT_TRUE(chat.with_socket([](auto& slot) { return slot->send("still live"); }));

  // The current task ends: it clears the slot and may report.
  EXPECT_TRUE(chat.end_socket_task(second));
  EXPECT_FALSE(chat.with_socket([](auto& slot) { return slot.has_value(); }));
  EXPECT_FALSE(second_receiver.finished());  // its text is still queued
  // Dropping the sender closes the queue to new texts but keeps what it holds: finished() turns
  // true after this read takes the last one.
  EXPECT_EQ(second_receiver.try_receive(), "still live");
  EXPECT_TRUE(second_receiver.finished());
}

TEST(ChatStateTest, SigningOutRaisesTheGenerationSoTheRunningTaskStaysSilent) {
  base::Runtime runtime({.workers = 1, .blocking_threads = 1});
  ChatState chat = make_state(Session{"t", "d", 1});
  auto [sender, receiver] = make_socket_queue(runtime.io().get_executor());
  const auto generation = chat.begin_socket_generation(std::move(sender));
  const auto before = chat.socket_generation.load();

  // Retiring empties the slot and moves the counter from 1 to 2, so the number 1 held by the
  // running task no longer matches when it ends.
  chat.retire_socket();
  EXPECT_EQ(chat.socket_generation.load(), before + 1);
  EXPECT_FALSE(chat.with_socket([](auto& slot) { return slot.has_value(); }));
  EXPECT_TRUE(receiver.finished());  // the task sees its queue end...
  EXPECT_FALSE(chat.end_socket_task(generation));  // ...and reports nothing

  // Signing out again with no socket still raises the counter.
  chat.retire_socket();
  EXPECT_EQ(chat.socket_generation.load(), before + 2);
}

TEST(ChatStateTest, EachSignInWindowGetsTheNextNumberAndClearsTheDoneFlag) {
  ChatState chat = make_state();
  EXPECT_EQ(chat.begin_sign_in(), 1u);
  EXPECT_FALSE(chat.sign_in_done());
  // Marks the first window as done, so the next begin_sign_in has a true flag to reset; without
  // this the last check would pass on a flag that was false all along.
  chat.with_sign_in_done([](bool& done) { done = true; });
  EXPECT_TRUE(chat.sign_in_done());
  EXPECT_EQ(chat.begin_sign_in(), 2u);
  EXPECT_EQ(chat.sign_in_counter.load(), 2u);
  EXPECT_FALSE(chat.sign_in_done());
}

TEST(SocketQueueTest, TextsArriveInOrderThenTheEndAfterTheSenderIsDropped) {
  base::Runtime runtime({.workers = 2, .blocking_threads = 1});
  auto queue = make_socket_queue(runtime.io().get_executor());
  std::optional<SocketSender> sender(std::move(queue.first));
  SocketReceiver receiver = std::move(queue.second);
  EXPECT_TRUE(sender->send("a"));
  EXPECT_TRUE(sender->send("b"));
  EXPECT_TRUE(sender->send("c"));
  // The receive loop below stops on an empty result, which comes once the queue is drained and no
  // sender is left; with the sender alive it would wait until run gives up.
  sender.reset();
  // The closure is a temporary of this full expression, so it and its reference captures outlive
  // the coroutine that run waits for.
  const auto received = run(runtime, [&]() -> boost::asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> texts;
    while (auto text = co_await receiver.receive()) texts.push_back(*text);
    co_return texts;
  }());
  EXPECT_EQ(received, (std::vector<std::string>{"a", "b", "c"}));
}

TEST(SocketQueueTest, ADroppedReceiverMakesSendsFail) {
  base::Runtime runtime({.workers = 1, .blocking_threads = 1});
  auto [sender, receiver] = make_socket_queue(runtime.io().get_executor());
  EXPECT_TRUE(sender.receiver_alive());
  {
    SocketReceiver gone = std::move(receiver);
  }
  EXPECT_FALSE(sender.receiver_alive());
  EXPECT_FALSE(sender.send("lost"));
}

TEST(SocketQueueTest, AWaitingReceiverWakesForTextsFromOtherThreads) {
  base::Runtime runtime({.workers = 2, .blocking_threads = 1});
  auto [first_sender, first_receiver] = make_socket_queue(runtime.io().get_executor());
  auto receiver = std::move(first_receiver);
  std::optional<SocketSender> sender(std::move(first_sender));
  constexpr int kThreads = 4;
  constexpr int kPerThread = 500;

  auto counted = boost::asio::co_spawn(
      runtime.io(),
      [&]() -> boost::asio::awaitable<int> {
        int count = 0;
        while (co_await receiver.receive()) ++count;
        co_return count;
      },
      boost::asio::use_future);
  std::this_thread::sleep_for(20ms);  // the receiver is waiting now

  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&] {
      // A failed ASSERT_TRUE returns from this lambda alone, so the other threads go on and the
      // total below comes out short.
      for (int i = 0; i < kPerThread; ++i) ASSERT_TRUE(sender->send("x"));
    });
  }
  // The threads use the sender by reference, so they must all end before the reset destroys it.
  for (auto& thread : senders) thread.join();
  sender.reset();
  ASSERT_EQ(counted.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(counted.get(), kThreads * kPerThread);
}

TEST(SocketQueueTest, AWaitCanBeCancelledAndTheQueueStillWorks) {
  using namespace boost::asio::experimental::awaitable_operators;
  base::Runtime runtime({.workers = 2, .blocking_threads = 1});
  auto [sender, queue_receiver] = make_socket_queue(runtime.io().get_executor());
  auto& receiver = queue_receiver;  // lambdas capture a variable, not a structured binding
  // The timer wins; the pending receive is cancelled instead of holding the coroutine.
  const bool timed_out = run(runtime, [&]() -> boost::asio::awaitable<bool> {
    // The operator finishes with the first side to complete and cancels the other; index 0 is the
    // receive and 1 the timer, and nothing has been sent, so 1 is expected.
    auto outcome = co_await (receiver.receive() || base::sleep_for(20ms));
    co_return outcome.index() == 1;
  }());
  EXPECT_TRUE(timed_out);
  EXPECT_TRUE(sender.send("after"));
  const auto text = run(runtime, receiver.receive());
  EXPECT_EQ(text, "after");
}

}  // namespace
}  // namespace lumra::chat
