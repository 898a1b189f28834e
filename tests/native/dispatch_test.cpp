// The dispatcher: which names are commands, how arguments are decoded and refused, and how
// commands that run at once and tasks answer.
#include "chat/dispatch.hpp"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "chat/state.hpp"
#include "support/fake_app.hpp"

namespace lumra::chat {
namespace {

using nlohmann::json;
using testing::Answer;
using testing::FakeAppHandle;
using testing::RecordingReply;

constexpr const char* kNotYet = "Lumra Chat cannot do that yet.";

class DispatchTest : public ::testing::Test {
 protected:
  DispatchTest() {
    base::Url base;
    base.scheme = "https";
    base.host_kind = base::Url::HostKind::domain;
    base.host = "app.lumra.example";
    base.path = {""};
    chat = std::make_shared<ChatState>(base, "/nonexistent/lumra-test", std::nullopt);
    app->manage(chat);
  }

  struct Sent {
    bool dispatched = false;
    std::shared_ptr<RecordingReply> reply;
  };

  Sent send(std::string name, std::variant<json, base::Bytes> payload,
            std::map<std::string, std::string> headers = {}) {
    auto reply = std::make_shared<RecordingReply>();
    base::Invocation inv{std::move(name), std::move(payload), std::move(headers), app, reply};
    const bool dispatched = invoke_dispatch(std::move(inv));
    return {dispatched, reply};
  }

  // Dispatches and waits for the answer (tasks answer later, on the runtime).
  Answer call(std::string name, std::variant<json, base::Bytes> payload,
              std::map<std::string, std::string> headers = {}) {
    auto sent = send(std::move(name), std::move(payload), std::move(headers));
    EXPECT_TRUE(sent.dispatched);
    auto answer = sent.reply->wait();
    EXPECT_TRUE(answer.has_value());
    return answer.value_or(Answer{Answer::Kind::rejected, "no answer", {}, {}});
  }

  std::shared_ptr<FakeAppHandle> app = std::make_shared<FakeAppHandle>();
  std::shared_ptr<ChatState> chat;
};

TEST_F(DispatchTest, TableHasTheTwentyTwoCommandsInOrderWithHowEachRuns) {
  const std::vector<std::pair<std::string, bool>> expected = {
      {"api", true},
      {"config", true},
      {"upload", true},
      {"download", true},
      {"save_download", true},
      {"link_start", true},
      {"link_finish", true},
      {"sign_out", true},
      {"socket_connect", true},
      {"socket_send", false},
      {"device_secret", false},
      {"notify", false},
      {"notification_permission", true},
      {"notification_request", true},
      {"notification_settings", false},
      {"set_badge", false},
      {"attention", false},
      {"set_theme", false},
      {"show_window", false},
      {"open_external", false},
      {"link_preview", true},
      {"check_for_updates", true},
  };
  std::vector<std::pair<std::string, bool>> actual;
  for (const auto& info : command_list()) actual.emplace_back(std::string(info.name), info.task);
  EXPECT_EQ(actual, expected);
}

TEST_F(DispatchTest, EveryCommandNameIsMatchedAndAnswersOnce) {
  std::vector<std::pair<std::string, std::shared_ptr<RecordingReply>>> replies;
  for (const auto& info : command_list()) {
    auto sent = send(std::string(info.name), json::object());
    EXPECT_TRUE(sent.dispatched) << info.name;
    replies.emplace_back(std::string(info.name), sent.reply);
  }
  for (const auto& [name, reply] : replies) EXPECT_TRUE(reply->wait().has_value()) << name;
  // Give a duplicate answer a moment to show up.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  for (const auto& [name, reply] : replies) EXPECT_EQ(reply->answer_count(), 1) << name;
}

TEST_F(DispatchTest, NamesThatAreNotCommandsAreDroppedUnanswered) {
  const std::vector<std::string> names = {
      "",
      "ap",
      "API",
      "Api",
      "api ",
      " api",
      "apis",
      "Show_window",
      "show-window",
      "show_window\n",
      std::string("set_badge\0", 10),
      "notification_permissions",  // 24 bytes: longer than any command
      "notification",
      "socket",
      "link",
      "updates",
      "check_for_update",
  };
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    auto sent = send(name, json::object());
    EXPECT_FALSE(sent.dispatched);
    EXPECT_FALSE(sent.reply->answer().has_value());
  }
  EXPECT_TRUE(app->window_calls().empty());
}

TEST_F(DispatchTest, CommandsThatRunAtOnceAnswerBeforeReturningOnTheCallingThread) {
  auto sent = send("show_window", json::object());
  ASSERT_TRUE(sent.dispatched);
  const auto answer = sent.reply->answer();  // no waiting
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->kind, Answer::Kind::json);
  EXPECT_EQ(answer->text, "null");
  EXPECT_EQ(answer->thread, std::this_thread::get_id());
  EXPECT_EQ(app->window_calls(), std::vector<std::string>{"show"});
}

TEST_F(DispatchTest, TasksAnswerLaterFromTheRuntime) {
  for (const char* name : {"config", "sign_out", "notification_permission", "link_preview"}) {
    SCOPED_TRACE(name);
    json payload = json::object();
    if (std::string(name) == "link_preview") payload["url"] = "https://example.com/";
    const Answer answer = call(name, payload);
    EXPECT_EQ(answer.kind, Answer::Kind::rejected);
    EXPECT_EQ(answer.text, kNotYet);
    EXPECT_NE(answer.thread, std::this_thread::get_id());
  }
}

TEST_F(DispatchTest, WindowCommandsForwardToTheShell) {
  struct Case {
    std::string name;
    json payload;
    std::string window_call;
  };
  const std::vector<Case> cases = {
      {"set_badge", {{"count", 12}}, "badge:12"},
      {"set_badge", {{"count", 1}}, "badge:1"},
      {"set_badge", {{"count", 0}}, "badge:none"},
      {"set_badge", {{"count", -1}}, "badge:none"},
      {"set_badge", json::parse(R"({"count": -9223372036854775808})"), "badge:none"},
      {"set_badge", json::parse(R"({"count": 9223372036854775807})"), "badge:9223372036854775807"},
      {"set_badge", {{"count", 3}, {"extra", "ignored"}}, "badge:3"},
      {"attention", json::object(), "attention"},
      {"attention", json::array({1, 2}), "attention"},
      {"show_window", nullptr, "show"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + c.payload.dump());
    const auto before = app->window_calls().size();
    const Answer answer = call(c.name, c.payload);
    EXPECT_EQ(answer.kind, Answer::Kind::json);
    EXPECT_EQ(answer.text, "null");
    const auto calls = app->window_calls();
    ASSERT_EQ(calls.size(), before + 1);
    EXPECT_EQ(calls.back(), c.window_call);
  }
}

// A refusal names the command and the key; the body does not run.
struct Refusal {
  const char* why;
  std::string name;
  std::variant<json, base::Bytes> payload;
  std::vector<std::string> mentions;  // parts the refusal text must contain
};

TEST_F(DispatchTest, RefusedArgumentsRejectWithTheCommandAndTheKey) {
  const base::Bytes raw = {1, 2, 3};
  const std::vector<Refusal> cases = {
      {"count with a fraction", "set_badge", json::parse(R"({"count": 5.0})"), {"`count`", "`set_badge`", "5.0"}},
      {"count with an exponent", "set_badge", json::parse(R"({"count": 1e3})"), {"`count`", "`set_badge`"}},
      {"count as digits in a string", "set_badge", json::parse(R"({"count": "12"})"), {"`count`", "string"}},
      {"count above the range", "set_badge", json::parse(R"({"count": 9223372036854775808})"),
       {"`count`", "9223372036854775808"}},
      {"count far above the range", "set_badge", json::parse(R"({"count": 18446744073709551616})"), {"`count`"}},
      {"count as a boolean", "set_badge", json::parse(R"({"count": true})"), {"`count`", "true"}},
      {"count null", "set_badge", json::parse(R"({"count": null})"), {"`count`", "null"}},
      {"count missing", "set_badge", json::object(), {"missing", "`count`", "`set_badge`"}},
      {"count in an array payload", "set_badge", json::array({5}), {"missing", "`count`"}},
      {"count in a raw payload", "set_badge", raw, {"`count`", "raw bytes"}},
      {"notify channel 5.0", "notify", json::parse(R"({"title":"t","body":"b","channel":5.0})"),
       {"`channel`", "`notify`"}},
      {"notify channel as text", "notify", json::parse(R"({"title":"t","body":"b","channel":"5"})"),
       {"`channel`", "`notify`"}},
      {"notify channel too large", "notify",
       json::parse(R"({"title":"t","body":"b","channel":9223372036854775808})"), {"`channel`"}},
      {"notify sound as text", "notify", json::parse(R"({"title":"t","body":"b","channel":5,"sound":"yes"})"),
       {"`sound`", "`notify`"}},
      {"notify sound as a number", "notify", json::parse(R"({"title":"t","body":"b","channel":5,"sound":1})"),
       {"`sound`"}},
      {"notify refuses the first bad argument", "notify", json::parse(R"({"body":7,"channel":"x"})"),
       {"missing", "`title`"}},
      {"notify title as a number", "notify", json::parse(R"({"title":1,"body":"b","channel":5})"),
       {"`title`", "string"}},
      {"array payload leaves every member missing", "notify", json::array({"t", "b", 5}), {"missing", "`title`"}},
      {"link_start without prompt", "link_start",
       json::parse(R"({"challenge":"c","state":"s","vaultPk":""})"), {"missing", "`prompt`", "`link_start`"}},
      {"link_start vault key under the wrong case", "link_start",
       json::parse(R"({"challenge":"c","state":"s","vaultpk":"","prompt":""})"), {"missing", "`vaultPk`"}},
      {"download with a raw payload", "download", raw, {"`id`", "`download`", "raw bytes"}},
      {"socket_send with a raw payload", "socket_send", raw, {"`text`", "raw bytes"}},
      {"socket_send with an object as text", "socket_send", json::parse(R"({"text":{"type":"ping"}})"),
       {"`text`", "an object"}},
      {"api method missing", "api", json::parse(R"({"path":"users/me"})"), {"missing", "`method`", "`api`"}},
      {"api path as null", "api", json::parse(R"({"method":"GET","path":null})"), {"`path`", "null"}},
      {"api body in a raw payload", "api", raw, {"`method`", "raw bytes"}},
      {"open_external url as an array", "open_external", json::parse(R"({"url":["https://a"]})"),
       {"`url`", "an array"}},
      {"set_theme choice missing", "set_theme", json::object(), {"missing", "`choice`"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const Answer answer = call(c.name, c.payload);
    EXPECT_EQ(answer.kind, Answer::Kind::rejected);
    EXPECT_NE(answer.text, kNotYet);
    for (const auto& part : c.mentions) EXPECT_NE(answer.text.find(part), std::string::npos) << answer.text;
  }
  EXPECT_TRUE(app->window_calls().empty());
}

// These reach the command body: the placeholder's sentence proves that decoding passed.
struct Accepted {
  const char* why;
  std::string name;
  std::variant<json, base::Bytes> payload;
};

TEST_F(DispatchTest, AcceptedArgumentsReachTheCommandBody) {
  const base::Bytes raw = {0, 255, 10};
  const std::vector<Accepted> cases = {
      {"notify channel 5", "notify", json::parse(R"({"title":"t","body":"b","channel":5})")},
      {"notify channel 0 and empty texts", "notify", json::parse(R"({"title":"","body":"","channel":0})")},
      {"notify negative channel", "notify", json::parse(R"({"title":"t","body":"b","channel":-5})")},
      {"notify sound null", "notify", json::parse(R"({"title":"t","body":"b","channel":5,"sound":null})")},
      {"notify sound false", "notify", json::parse(R"({"title":"t","body":"b","channel":5,"sound":false})")},
      {"notify with the page's extra kind", "notify",
       json::parse(R"({"title":"t","body":"b","channel":5,"kind":"mention"})")},
      {"api without body", "api", json::parse(R"({"method":"GET","path":"users/me"})")},
      {"api body null", "api", json::parse(R"({"method":"GET","path":"users/me","body":null})")},
      {"api body false", "api", json::parse(R"({"method":"POST","path":"x","body":false})")},
      {"api body object", "api", json::parse(R"({"method":"POST","path":"x","body":{"a":[1,2.5]}})")},
      {"link_start with an empty prompt", "link_start",
       json::parse(R"({"challenge":"c","state":"s","vaultPk":"","prompt":""})")},
      {"upload with a raw payload", "upload", raw},
      {"upload with JSON: the body decides", "upload", json::object()},
      {"save_download with a raw payload", "save_download", raw},
      {"download with an id", "download", json::parse(R"({"id":"x"})")},
      {"sign_out with a raw payload: nothing to decode", "sign_out", raw},
      {"check_for_updates with an array payload", "check_for_updates", json::array()},
      {"device_secret", "device_secret", json::object()},
      {"set_theme", "set_theme", json::parse(R"({"choice":"dark"})")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const Answer answer = call(c.name, c.payload, {{"x-channel", "5"}, {"x-name", "a.txt"}});
    EXPECT_EQ(answer.kind, Answer::Kind::rejected);
    EXPECT_EQ(answer.text, kNotYet);
  }
}

TEST_F(DispatchTest, WithoutClientStateACommandNeedingItIsRefused) {
  auto bare = std::make_shared<FakeAppHandle>();
  for (const char* name : {"socket_send", "sign_out"}) {
    SCOPED_TRACE(name);
    auto reply = std::make_shared<RecordingReply>();
    ASSERT_TRUE(invoke_dispatch({name, json{{"text", "x"}}, {}, bare, reply}));
    const auto answer = reply->wait();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->kind, Answer::Kind::rejected);
    EXPECT_NE(answer->text.find("`chat`"), std::string::npos) << answer->text;
    EXPECT_NE(answer->text.find(name), std::string::npos) << answer->text;
  }
}

TEST_F(DispatchTest, ManyTasksAtOnceAllAnswer) {
  std::vector<std::shared_ptr<RecordingReply>> replies;
  for (int i = 0; i < 200; ++i) {
    auto sent = send(i % 2 ? "config" : "notification_request", json::object());
    ASSERT_TRUE(sent.dispatched);
    replies.push_back(sent.reply);
  }
  for (const auto& reply : replies) {
    const auto answer = reply->wait();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->text, kNotYet);
  }
}

}  // namespace
}  // namespace lumra::chat
