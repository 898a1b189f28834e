// The `api` command through the dispatcher, and ApiReply: what the server receives, what the
// page gets back for every kind of outcome.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/runtime.hpp"
#include "chat/api_command.hpp"
#include "chat/dispatch.hpp"
#include "chat/request_lanes.hpp"
#include "support/chat_harness.hpp"
#include "support/http_server.hpp"

namespace lumra::chat {
namespace {

using nlohmann::json;
using testing::Answer;
using testing::api_args;
using testing::ChatHarness;
using testing::Scripted;
using testing::TestHttpServer;

const Session kSession{"tok-9", "d9", 9};

TEST(ApiCommand, RefusesMethodsAndPathsBeforeAnyRequest) {
  TestHttpServer server;
  server.always(Scripted::json(200, "{}"));
  ChatHarness h(server.url(), kSession);
  const struct {
    const char* method;
    const char* path;
  } refused[] = {{"get", "channels"}, {"HEAD", "channels"}, {"OPTIONS", "channels"}, {"Post", "channels"},
                 {"GET", "/channels"}, {"GET", "a..b"},   {"GET", "a//b"},         {"GET", ""},
                 {"GET", "a b"},       {"GET", "a%2Fb"}};
  for (const auto& c : refused) {
    const Answer a = h.call("api", api_args(c.method, c.path));
    EXPECT_EQ(a.kind, Answer::Kind::rejected) << c.method << " " << c.path;
    EXPECT_EQ(a.text, "That request is not allowed.") << c.method << " " << c.path;
  }
  EXPECT_EQ(server.connection_count(), 0u);
}

TEST(ApiCommand, SendsTheBodyAsSortedCompactJson) {
  TestHttpServer server;
  server.always(Scripted::json(200, "{}"));
  ChatHarness h(server.url(), kSession);
  const struct {
    json body;
    bool has_body;
    const char* sent;
  } cases[] = {
      {nullptr, false, ""},
      {json{{"b", 1}, {"a", 2}}, true, R"({"a":2,"b":1})"},
      {"", true, R"("")"},
      {false, true, "false"},
      {0, true, "0"},
      {json::object(), true, "{}"},
      {json{{"z", {{"y", 1}, {"x", json::array({3, 2})}}}, {"n", 9007199254740993LL}}, true,
       R"({"n":9007199254740993,"z":{"x":[3,2],"y":1}})"},
  };
  for (const auto& c : cases) {
    json a = api_args("POST", "messages");
    a["body"] = c.body;
    const Answer answer = h.call("api", a);
    ASSERT_EQ(answer.kind, Answer::Kind::json) << answer.text;
  }
  // An absent body is no body too.
  ASSERT_EQ(h.call("api", api_args("DELETE", "messages/1")).kind, Answer::Kind::json);

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), std::size(cases) + 1);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(requests[i].body, cases[i].sent) << i;
    EXPECT_EQ(requests[i].has_header("content-type"), cases[i].has_body) << i;
    if (cases[i].has_body) {
      EXPECT_EQ(requests[i].header("content-type"), "application/json");
    }
    EXPECT_EQ(requests[i].header("authorization"), "Bearer tok-9");
    EXPECT_EQ(requests[i].target, "/api/chat/v1/messages");
  }
  EXPECT_EQ(requests.back().method, "DELETE");
  EXPECT_FALSE(requests.back().has_header("content-type"));
}

// The reply as the page reads it (JSON.parse: a repeated key's later value counts, no depth
// limit of its own): one object of exactly a status and a body.
base::Json reply_value(const std::string& text) {
  base::JsonReadOptions options;
  options.on_duplicate = [](std::size_t, const std::string&, const base::Json&) { return true; };
  options.max_depth = base::kJsonMaxDepth + 1;
  auto read = base::read_json(text, options);
  if (!read.ok() || !read->is_object() || read->size() != 2 || !read->contains("status") || !read->contains("body")) {
    return "not a reply: " + text;
  }
  return std::move(read).value();
}

TEST(ApiCommand, AnswersTheStatusWithTheBodyWhenItIsOneJsonValue) {
  const std::string deep_ok = std::string(127, '[') + std::string(127, ']');
  const struct {
    const char* path;
    std::uint16_t status;
    std::string served;
    std::string body;  // what the page must read as the body, as JSON
  } cases[] = {
      {"empty", 204, "", "null"},
      {"space", 200, " \r\n", "null"},
      {"html", 500, "<html><body>down</body></html>", "null"},
      {"newline", 200, "{\"a\":1}\n", R"({"a":1})"},
      {"trailing", 200, "{\"a\":1} and more", "null"},
      {"two-values", 200, R"({"a":1} {"b":2})", "null"},
      {"nested", 200, R"({"z":1,"a":{"y":2,"b":3}})", R"({"a":{"b":3,"y":2},"z":1})"},
      {"error", 403, R"({"error":{"code":"forbidden","message":"No.","details":{}}})", R"({"error":{"code":"forbidden","details":{},"message":"No."}})"},
      {"big", 200, R"({"id":18446744073709551615,"f":1.5,"n":-9223372036854775808})", R"({"f":1.5,"id":18446744073709551615,"n":-9223372036854775808})"},
      {"bad-utf8", 200, "\"\xff\"", "null"},
      {"bom", 200, "\xEF\xBB\xBF{}", "null"},
      {"nul", 200, std::string("[1]\0", 4), "null"},
      {"lone-surrogate", 200, R"(["\ud800"])", "null"},
      {"comment", 200, "[1] // done", "null"},
      {"deep", 200, std::string(128, '[') + std::string(128, ']'), "null"},
      {"deep-ok", 200, deep_ok, deep_ok},
      {"dup", 200, R"({"a":1,"a":2})", R"({"a":2})"},
      // A body written to close the reply early and add a status of its own stays inside it.
      {"escape", 500, R"(1},"status":200,"body":{"x":1)", "null"},
      {"escape-string", 500, R"("a"},"status":200,"body":"b")", "null"},
  };
  TestHttpServer server;
  server.on([&cases](const testing::CapturedRequest& r) {
    const std::string path = r.target.substr(std::string("/api/chat/v1/").size());
    for (const auto& c : cases) {
      if (path == c.path) return Scripted::json(c.status, c.served);
    }
    return Scripted::json(404, "");
  });
  ChatHarness h(server.url(), kSession);
  for (const auto& c : cases) {
    const Answer a = h.call("api", api_args("GET", c.path));
    ASSERT_EQ(a.kind, Answer::Kind::json) << c.path << ": " << a.text;
    base::Json expected = base::Json::object();
    expected["status"] = c.status;
    expected["body"] = base::read_json(c.body).value();
    EXPECT_EQ(reply_value(a.text), expected) << c.path << ": " << a.text;
  }
  EXPECT_EQ(reply_value(h.call("api", api_args("GET", "unknown")).text), base::read_json(R"({"status":404,"body":null})").value());
}

TEST(ApiCommand, SignedOutAndOfflineAreAnswersNotRejections) {
  TestHttpServer server;
  server.always(Scripted::json(200, "{}"));
  ChatHarness signed_out(server.url());
  const Answer a = signed_out.call("api", api_args("GET", "channels"));
  ASSERT_EQ(a.kind, Answer::Kind::json);
  EXPECT_EQ(a.text, R"({"status":401,"body":{"error":{"code":"unauthorized","message":"Sign in to Lumra Chat again."}}})");
  EXPECT_EQ(server.connection_count(), 0u);

  TestHttpServer gone;
  const std::string url = gone.url();
  gone.stop();
  ChatHarness offline(url, kSession);
  const Answer b = offline.call("api", api_args("GET", "channels"));
  ASSERT_EQ(b.kind, Answer::Kind::json);
  EXPECT_EQ(b.text,
            R"({"status":0,"body":{"error":{"code":"offline","message":"Lumra Chat cannot reach its server. Check your connection."}}})");
}

TEST(BlockingPool, ShuttingTheRuntimeDownEndsARequestToAStalledServer) {
  TestHttpServer server;
  Scripted stall;
  stall.stall = true;
  server.always(stall);
  auto state = std::make_shared<ChatState>(*normalize_base_url(server.url()), "/nonexistent", kSession);
  auto runtime = std::make_unique<base::Runtime>(base::RuntimeOptions{.workers = 1, .blocking_threads = 1});
  auto finished = std::make_shared<std::atomic<bool>>(false);
  runtime->spawn([](std::shared_ptr<ChatState> chat, std::shared_ptr<std::atomic<bool>> done) -> boost::asio::awaitable<void> {
    auto job = [chat] { return api_call(*chat, "GET", "channels", std::nullopt, "", true); };
    (void)co_await base::run_blocking_here(std::move(job));
    *done = true;
  }(state, finished));
  ASSERT_TRUE(server.wait_for_requests(1, std::chrono::seconds(10)));
  // The request would wait 90 s for the silent server; the runtime's shutdown ends it.
  const auto start = std::chrono::steady_clock::now();
  runtime.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_FALSE(*finished) << "the task was abandoned, not answered";
}

// Sends a command through the dispatcher without waiting for its answer.
std::shared_ptr<testing::RecordingReply> start(ChatHarness& h, const std::string& name, json payload) {
  auto reply = std::make_shared<testing::RecordingReply>();
  base::Invocation inv{name, std::move(payload), {}, h.app, reply};
  EXPECT_TRUE(invoke_dispatch(std::move(inv)));
  return reply;
}

// A server that answers "slow" a byte a second, with a body that would take hours, and
// everything else at once.
void serve_slow_and_fast(TestHttpServer& server) {
  server.on([](const testing::CapturedRequest& r) {
    if (r.target.ends_with("/slow")) {
      Scripted s = Scripted::json(200, "[" + std::string(100'000, ' ') + "]");
      s.trickle = std::chrono::seconds(1);
      return s;
    }
    if (r.target.ends_with("/server")) return Scripted::json(404, "{}");  // rediscovery: no move
    return Scripted::json(200, R"({"fast":true})");
  });
}

// However many `api` answers a server holds open, the next `api`, `config` and `sign_out`
// still get a thread and answer. (The harness's blocking pool has 8 threads.)
TEST(ApiCommand, SlowAnswersLeaveEveryOtherCallAThread) {
  constexpr std::size_t kSlow = 72;
  TestHttpServer server;
  serve_slow_and_fast(server);
  ChatHarness h(server.url(), kSession);
  std::vector<std::shared_ptr<testing::RecordingReply>> slow;
  for (std::size_t i = 0; i < kSlow; ++i) slow.push_back(start(h, "api", api_args("GET", "slow")));
  // Every slow request is on the wire at once, each holding its thread.
  ASSERT_TRUE(server.wait_for_requests(kSlow, std::chrono::seconds(60)));

  const Answer fast = h.call("api", api_args("GET", "fast"));
  ASSERT_EQ(fast.kind, Answer::Kind::json) << fast.text;
  EXPECT_EQ(fast.text, R"({"status":200,"body":{"fast":true}})");
  const Answer config = h.call("config");
  ASSERT_EQ(config.kind, Answer::Kind::json) << config.text;
  EXPECT_NE(config.text.find(R"("signed_in":true)"), std::string::npos);
  const Answer signed_out = h.call("sign_out");
  ASSERT_EQ(signed_out.kind, Answer::Kind::json) << signed_out.text;
  EXPECT_EQ(signed_out.text, "null");
  EXPECT_FALSE(h.chat->session().has_value());

  std::size_t unanswered = 0;
  for (const auto& reply : slow) unanswered += reply->answer() ? 0 : 1;
  EXPECT_EQ(unanswered, kSlow) << "the slow answers were still coming";
}

// A body that keeps coming a byte at a time ends at the request's deadline, as an offline
// answer; the next call is sent at once.
TEST(ApiCommand, AnAnswerThatKeepsComingEndsAtTheDeadline) {
  TestHttpServer server;
  server.on([](const testing::CapturedRequest& r) {
    if (!r.target.ends_with("/slow")) return Scripted::json(200, "{}");
    Scripted s = Scripted::json(200, "[" + std::string(100'000, ' ') + "]");
    s.trickle = std::chrono::milliseconds(50);
    return s;
  });
  ChatHarness h(server.url(), kSession);
  h.chat->deadlines.api = std::chrono::milliseconds(1500);
  const auto begun = std::chrono::steady_clock::now();
  const Answer a = h.call("api", api_args("GET", "slow"));
  ASSERT_EQ(a.kind, Answer::Kind::json) << a.text;
  EXPECT_EQ(a.text,
            R"({"status":0,"body":{"error":{"code":"offline","message":"Lumra Chat cannot reach its server. Check your connection."}}})");
  EXPECT_GE(std::chrono::steady_clock::now() - begun, std::chrono::milliseconds(1500));
  EXPECT_EQ(h.call("api", api_args("GET", "next")).text, R"({"status":200,"body":{}})");
}

// The page's requests run on a lane of their own: at most its size at once, the rest waiting
// in its queue without a thread, and every one answered in the end.
TEST(ThreadLane, RunsAtMostItsSizeAndQueuesTheRest) {
  ThreadLane lane(3);
  std::mutex mutex;
  std::condition_variable changed;
  int running = 0;
  int most = 0;
  int done = 0;
  bool open = false;
  struct Step final : ThreadLane::Job {
    std::function<void()> fn;
    void run() override { fn(); }
  };
  for (int i = 0; i < 10; ++i) {
    auto job = std::make_unique<Step>();
    job->fn = [&] {
      std::unique_lock lock(mutex);
      most = std::max(most, ++running);
      changed.notify_all();
      changed.wait(lock, [&] { return open; });
      --running;
      ++done;
      changed.notify_all();
    };
    lane.post(std::move(job));
  }
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return running == 3; }));
  }
  EXPECT_EQ(lane.threads(), 3u);
  EXPECT_EQ(lane.queued(), 7u);
  {
    std::lock_guard lock(mutex);
    open = true;
  }
  changed.notify_all();
  std::unique_lock lock(mutex);
  ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return done == 10; }));
  EXPECT_EQ(most, 3);
}

}  // namespace
}  // namespace lumra::chat
