// The bootstrap asked for while the window starts: the page's first `GET bootstrap` takes the
// server's answer once, and only for the session and server it was asked with; every other
// request, and a request that got no answer, goes to the server.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>

#include "chat/bootstrap_ahead.hpp"
#include "chat/server_address.hpp"
#include "support/chat_harness.hpp"
#include "support/http_server.hpp"

namespace lumra::chat {
namespace {

using testing::Answer;
using testing::api_args;
using testing::ChatHarness;
using testing::Scripted;
using testing::TestHttpServer;

const Session kSession{"tok-9", "d9", 9};
constexpr auto kWait = std::chrono::seconds(30);

// A server that numbers its bootstrap answers. The first may be a 500 or no answer at all.
enum class First { fine, error, broken };

struct CountingServer {
  explicit CountingServer(First first = First::fine, std::chrono::milliseconds delay = {}) {
    server.on([this, first, delay](const testing::CapturedRequest& r) {
      if (r.target != "/api/chat/v1/bootstrap") return Scripted::json(200, "[]");
      const int n = ++answered;
      Scripted s = Scripted::json(200, "{\"n\":" + std::to_string(n) + "}");
      if (n == 1 && first == First::error) s = Scripted::json(500, R"({"error":{"code":"down","message":"No."}})");
      if (n == 1 && first == First::broken) s.raw = "not an answer";
      s.delay = n == 1 ? delay : std::chrono::milliseconds{};
      return s;
    });
  }
  std::size_t bootstraps() const {
    std::size_t count = 0;
    for (const auto& r : server.requests()) count += r.target == "/api/chat/v1/bootstrap";
    return count;
  }
  std::atomic<int> answered{0};
  TestHttpServer server;
};

std::string bootstrap_body(ChatHarness& h) {
  const Answer a = h.call("api", api_args("GET", "bootstrap"));
  EXPECT_EQ(a.kind, Answer::Kind::json) << a.text;
  return a.text;
}

TEST(BootstrapAhead, ThePagesFirstRequestTakesTheAnswerOnceEvenWhileItIsOnItsWay) {
  // The first answer is slow to come: the page's request waits for it instead of asking again.
  CountingServer s(First::fine, std::chrono::milliseconds(300));
  ChatHarness h(s.server.url(), kSession);
  ask_bootstrap_ahead(*h.app, h.chat);
  // Another request in between does not take it.
  EXPECT_EQ(h.call("api", api_args("GET", "channels")).text, R"({"status":200,"body":[]})");
  EXPECT_EQ(bootstrap_body(h), R"({"status":200,"body":{"n":1}})");
  EXPECT_EQ(s.bootstraps(), 1u);
  const auto first = s.server.requests().front();
  EXPECT_EQ(first.header("authorization"), "Bearer tok-9");
  // A later start-up (a reload, "Try again") asks the server.
  EXPECT_EQ(bootstrap_body(h), R"({"status":200,"body":{"n":2}})");
  EXPECT_EQ(s.bootstraps(), 2u);
}

TEST(BootstrapAhead, TheServersAnswerIsGivenAsItCameButNotToAnotherSession) {
  const struct {
    const char* what;
    First first;
    void (*after_asking)(ChatState&);
    const char* page_gets;
    std::size_t bootstraps;
  } cases[] = {
      {"signed in again", First::fine, [](ChatState& c) { c.set_session(Session{"tok-other", "d9", 9}); },
       R"({"status":200,"body":{"n":2}})", 2},
      {"signed out", First::fine, [](ChatState& c) { c.take_session(); },
       R"({"status":401,"body":{"error":{"code":"unauthorized","message":"Sign in to Lumra Chat again."}}})", 1},
      // An error is what the page would have read had it asked then.
      {"the server's error", First::error, [](ChatState&) {},
       R"({"status":500,"body":{"error":{"code":"down","message":"No."}}})", 1},
      // Without an answer the page asks itself.
      {"no answer", First::broken, [](ChatState&) {}, R"({"status":200,"body":{"n":2}})", 2},
  };
  for (const auto& c : cases) {
    CountingServer s(c.first);
    ChatHarness h(s.server.url(), kSession);
    ask_bootstrap_ahead(*h.app, h.chat);
    ASSERT_TRUE(s.server.wait_for_requests(1, kWait)) << c.what;
    c.after_asking(*h.chat);
    EXPECT_EQ(bootstrap_body(h), c.page_gets) << c.what;
    EXPECT_EQ(s.bootstraps(), c.bootstraps) << c.what;
    if (c.bootstraps == 2u) EXPECT_EQ(s.server.requests().back().header("authorization"),
                                      "Bearer " + h.chat->session()->token) << c.what;
  }
}

TEST(BootstrapAhead, AnAnswerFromAServerNoLongerCurrentIsNotGiven) {
  CountingServer before;
  CountingServer after;
  ChatHarness h(before.server.url(), kSession);
  ask_bootstrap_ahead(*h.app, h.chat);
  ASSERT_TRUE(before.server.wait_for_requests(1, kWait));
  // Moved while the answer is on its way or after it came: the page asks the new server.
  h.chat->set_server(*normalize_base_url(after.server.url()));
  EXPECT_EQ(bootstrap_body(h), R"({"status":200,"body":{"n":1}})");
  EXPECT_EQ(before.bootstraps(), 1u);
  EXPECT_EQ(after.bootstraps(), 1u);
}

TEST(BootstrapAhead, WithoutASessionNothingIsAsked) {
  CountingServer s;
  ChatHarness h(s.server.url());
  ask_bootstrap_ahead(*h.app, h.chat);
  const Answer a = h.call("api", api_args("GET", "bootstrap"));
  EXPECT_EQ(a.text, R"({"status":401,"body":{"error":{"code":"unauthorized","message":"Sign in to Lumra Chat again."}}})");
  // The page's request waited for the one asked ahead to end, without asking anything.
  EXPECT_EQ(s.server.request_count(), 0u);
}

}  // namespace
}  // namespace lumra::chat
