// The dispatcher: which names are commands, how arguments are decoded and refused, and how
// commands that run at once and tasks answer. Most cases run over bodies that echo their
// decoded arguments, so each shows exactly what a command would have received.
#include "chat/dispatch.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "chat/state.hpp"
#include "support/fake_app.hpp"
#include "support/refusals.hpp"

namespace lumra::chat {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using testing::Answer;
using testing::FakeAppHandle;
using testing::RecordingReply;

// The echo shows only whether a handle arrived, which keeps the expected answers fixed strings.
// Whether it is the right object is checked apart, by comparing pointers in
// TheClientStateIsTheRegisteredOne.
std::string who(const App& app) { return app ? "app" : "no app"; }
std::string who(const Chat& chat) { return chat ? "chat" : "no chat"; }
// An absent value is echoed as the string "none" and a present JSON null would be echoed as null,
// so a case can prove that a null argument was decoded to no value. A real argument with the text
// "none" would look the same as an absent one, so the cases avoid it.
ordered_json optional_json(const std::optional<json>& value) {
  return value ? ordered_json(*value) : ordered_json("none");
}
// Keeps three states apart: true, false and "none". Echoing a plain bool would make a missing
// `sound` look like an explicit false.
ordered_json optional_bool(std::optional<bool> value) { return value ? ordered_json(*value) : ordered_json("none"); }
// The prefix shows which alternative the payload held. Raw bytes are reduced to their count, so
// three bytes give "bytes:3", while JSON is written out whole, so an empty object gives "json:{}".
ordered_json payload_summary(const Payload& payload) {
  if (const auto* bytes = std::get_if<base::Bytes>(&payload)) return "bytes:" + std::to_string(bytes->size());
  return "json:" + std::get<json>(payload).dump();
}

// Bodies that answer with the command's name and the arguments they were given, counting calls.
CommandBodies echo_bodies(std::shared_ptr<std::atomic<int>> calls) {
  // Each lambda holds its own share of the counter. A lambda coroutine reads its captures through
  // the closure object, not from its own frame, so the tests wait for a task's answer while the
  // Dispatcher that was given the bodies is still in scope.
  CommandBodies b;
  b.api = [calls](Chat c, std::string method, std::string path,
                  std::optional<json> body) -> Task<JsonText> {
    // Counting is the first step of every body here, so a count of zero means that no body was
    // entered, not merely that none finished.
    ++*calls;
    const auto echo = ordered_json::array({"api", who(c), method, path, optional_json(body)});
    // api and upload answer with finished JSON text, so their echo is written out here. The other
    // JSON bodies return a value and leave the writing to the dispatcher's side.
    co_return JsonText{base::write_json(echo)};
  };
  b.config = [calls](App a, Chat c) -> Task<ordered_json> {
    ++*calls;
    co_return ordered_json::array({"config", who(a), who(c)});
  };
  b.upload = [calls](Chat c, const Payload& payload, const Headers& headers) -> Task<JsonText> {
    ++*calls;
    const auto echo = ordered_json::array({"upload", who(c), payload_summary(payload), headers});
    co_return JsonText{base::write_json(echo)};
  };
  // The client state and the third argument are ignored. The answer must be raw bytes, so there is
  // no room for the usual array with the command's name.
  b.download = [calls](Chat, std::string id, std::optional<json>) -> Task<base::Bytes> {
    ++*calls;
    // Copies the id's characters one for one: the id "0123" answers four bytes, '0' to '3'.
    co_return base::Bytes(id.begin(), id.end());
  };
  b.save_download = [calls](App a, const Payload& payload, const Headers& headers) -> Task<ordered_json> {
    ++*calls;
    co_return ordered_json::array({"save_download", who(a), payload_summary(payload), headers});
  };
  b.link_start = [calls](App a, Chat c, std::string challenge, std::string state, std::string vault_pk,
                         std::string prompt) -> Task<ordered_json> {
    ++*calls;
    co_return ordered_json::array({"link_start", who(a), who(c), challenge, state, vault_pk, prompt});
  };
  b.link_finish = [calls](Chat c, std::string code, std::string verifier) -> Task<ordered_json> {
    ++*calls;
    co_return ordered_json::array({"link_finish", who(c), code, verifier});
  };
  b.sign_out = [calls](Chat c) -> Task<ordered_json> {
    ++*calls;
    co_return ordered_json::array({"sign_out", who(c)});
  };
  b.socket_connect = [calls](App a, Chat c) -> Task<ordered_json> {
    ++*calls;
    co_return ordered_json::array({"socket_connect", who(a), who(c)});
  };
  // A plain function, not a coroutine: it returns its answer directly. The bodies of this form are
  // the ones the table test lists with false.
  b.socket_send = [calls](Chat c, std::string text) -> JsonAnswer {
    ++*calls;
    return ordered_json::array({"socket_send", who(c), text});
  };
  b.device_secret = [calls](Chat c) -> Task<ordered_json> {
    ++*calls;
    co_return ordered_json::array({"device_secret", who(c)});
  };
  b.notify = [calls](std::string title, std::string body, std::int64_t channel, std::optional<bool> sound,
                     std::optional<json> kind) -> JsonAnswer {
    ++*calls;
    // The kind is any JSON value, carried over by writing it out and parsing it again. dump()
    // throws on text that is not valid UTF-8, so a case with such a kind would be answered with a
    // rejection rather than an echo.
    return ordered_json::array({"notify", title, body, channel, optional_bool(sound), kind ? ordered_json::parse(kind->dump()) : ordered_json("none")});
  };
  b.notification_permission = [calls]() -> Task<ordered_json> {
    ++*calls;
    co_return ordered_json::array({"notification_permission"});
  };
  b.notification_request = [calls]() -> Task<ordered_json> {
    ++*calls;
    co_return ordered_json::array({"notification_request"});
  };
  b.notification_settings = [calls](App a) -> JsonAnswer {
    ++*calls;
    return ordered_json::array({"notification_settings", who(a)});
  };
  // Echoes the count as decoded, so -1 stays -1 here. Turning counts below 1 into no badge is the
  // real body's work, covered by WindowCommandsForwardToTheShell.
  b.set_badge = [calls](App a, std::int64_t count) -> JsonAnswer {
    ++*calls;
    return ordered_json::array({"set_badge", who(a), count});
  };
  b.attention = [calls](App a) -> JsonAnswer {
    ++*calls;
    return ordered_json::array({"attention", who(a)});
  };
  b.set_theme = [calls](App a, Chat c, std::string choice) -> JsonAnswer {
    ++*calls;
    return ordered_json::array({"set_theme", who(a), who(c), choice});
  };
  b.show_window = [calls](App a) -> JsonAnswer {
    ++*calls;
    return ordered_json::array({"show_window", who(a)});
  };
  b.open_external = [calls](std::string url) -> JsonAnswer {
    ++*calls;
    return ordered_json::array({"open_external", url});
  };
  // The app handle is left out of the echo, so a link_preview case shows nothing about it.
  b.link_preview = [calls](App, std::string url) -> Task<ordered_json> {
    ++*calls;
    co_return ordered_json::array({"link_preview", url});
  };
  b.check_for_updates = [calls](App a) -> Task<ordered_json> {
    ++*calls;
    co_return ordered_json::array({"check_for_updates", who(a)});
  };
  return b;
}

// ChatState has to be built with an address, so this gives it a loopback one. The echo bodies look
// only at whether the state is there and never read the address.
base::Url test_base_url() {
  base::Url url;
  url.scheme = "http";
  url.host_kind = base::Url::HostKind::ipv4;
  url.host = "127.0.0.1";
  url.port = 9;
  url.path = {""};
  return url;
}

class DispatchTest : public ::testing::Test {
 protected:
  // Registers the client state with the handle; from there the dispatcher finds the Chat it hands
  // to bodies. The members declared below are already built when this runs. Tests that need a
  // handle without state make their own and skip this step.
  DispatchTest() { app->manage(chat); }

  // Both parts are needed to tell the outcomes apart: an unknown name gives false and a reply that
  // stays empty, while refused arguments give true and a reply holding a rejection.
  struct Sent {
    bool dispatched = false;
    std::shared_ptr<RecordingReply> reply;
  };

  // The lowest-level helper: it does not wait and checks nothing, so tests can look at the reply
  // at once, wait for it or expect none. A null handle means the fixture's own app, which has the
  // client state registered.
  Sent send(const Dispatcher& via, std::string name, Payload payload, Headers headers = {},
            std::shared_ptr<base::AppHandle> handle = nullptr) {
    // Shared between the invocation and the test, because the invocation is moved into the
    // dispatcher and the answer may arrive after dispatch has returned.
    auto reply = std::make_shared<RecordingReply>();
    base::Invocation inv{std::move(name), std::move(payload), std::move(headers), handle ? handle : app, reply};
    const bool dispatched = via.dispatch(std::move(inv));
    return {dispatched, reply};
  }

  // Dispatches to the echo bodies and waits for the answer (tasks answer later).
  Answer call(std::string name, Payload payload, Headers headers = {}) {
    auto sent = send(echo, std::move(name), std::move(payload), std::move(headers));
    // EXPECT rather than ASSERT, because a googletest ASSERT returns without a value and cannot be
    // used in a function that returns one.
    EXPECT_TRUE(sent.dispatched);
    auto answer = sent.reply->wait();
    EXPECT_TRUE(answer.has_value());
    // When no answer came, a made-up rejection is returned instead of reading an empty optional.
    // The failure is already recorded above, and callers can go on comparing without a crash.
    return answer.value_or(Answer{Answer::Kind::rejected, "no answer", {}, {}});
  }

  // Members are built in the order they are declared. body_calls must stay above echo, whose
  // initialiser reads it, and app and chat must both exist before the constructor's body joins
  // them.
  std::shared_ptr<FakeAppHandle> app = std::make_shared<FakeAppHandle>();
  std::shared_ptr<ChatState> chat = std::make_shared<ChatState>(test_base_url(), "/nonexistent", std::nullopt);
  // Googletest builds a new fixture for each test, so the count starts at zero every time and
  // tests can compare it with an absolute number.
  std::shared_ptr<std::atomic<int>> body_calls = std::make_shared<std::atomic<int>>(0);
  Dispatcher echo{echo_bodies(body_calls)};
};

TEST_F(DispatchTest, TableHasTheTwentyTwoCommandsInOrderWithHowEachRuns) {
  // True marks a command that runs as a task, false one that answers before dispatch returns.
  // There are 14 tasks and 8 that run at once. A command added to the table, or moved from one way
  // of running to the other, has to be changed here too.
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
      {"device_secret", true},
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
  const Dispatcher real;
  std::vector<std::pair<std::string, bool>> actual;
  // Comparing whole vectors catches a missing, extra, misplaced or wrongly marked entry in one
  // check. The name is copied into a std::string so that it compares by its characters.
  for (const auto& entry : real.entries()) actual.emplace_back(std::string(entry.name), entry.task);
  EXPECT_EQ(actual, expected);
}

TEST_F(DispatchTest, NamesThatAreNotCommandsAreDroppedUnanswered) {
  // Near misses of real names: prefixes, longer forms, other letter case, stray white space and a
  // hyphen for the underscore. They show that a name has to match whole and byte for byte. The one
  // ending in NUL is built with its length of 10, since otherwise the string would stop at the NUL
  // and be the valid name "set_badge".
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
      "check_for_update",
  };
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    auto sent = send(echo, name, json::object());
    EXPECT_FALSE(sent.dispatched);
    // Looking without waiting is enough here: dispatch has returned false, so no task was started
    // that could answer later.
    EXPECT_FALSE(sent.reply->answer().has_value());
    // The real table agrees.
    auto reply = std::make_shared<RecordingReply>();
    // Needs a reply of its own, so that an answer from the real table could not be mistaken for
    // one from the echo dispatcher.
    EXPECT_FALSE(invoke_dispatch({name, json::object(), {}, app, reply}));
    EXPECT_FALSE(reply->answer().has_value());
  }
  EXPECT_EQ(*body_calls, 0);
  // The counter sees only the echo bodies. For the real table the proof is that the shell got no
  // call, which would show up if "show_window\n" or the name with the NUL had been matched.
  EXPECT_TRUE(app->window_calls().empty());
}

// Every command, called well, receives exactly these arguments.
TEST_F(DispatchTest, EachCommandReceivesItsArgumentsInTableOrder) {
  struct Case {
    std::string name;
    Payload payload;
    Headers headers;
    std::string echoed;
  };
  // Holds a zero, a byte above 127 and a line feed. The expected "bytes:3" would fail if the
  // payload were handled as text that ends at the first zero.
  const base::Bytes raw = {0, 255, 10};
  const std::vector<Case> cases = {
      {"api", json::parse(R"({"method":"GET","path":"users/me"})"), {}, R"(["api","chat","GET","users/me","none"])"},
      {"config", json::object(), {}, R"(["config","app","chat"])"},
      {"upload", raw, {{"x-channel", "5"}}, R"(["upload","chat","bytes:3",{"x-channel":"5"}])"},
      {"save_download", raw, {{"x-name", "a%20b.txt"}}, R"(["save_download","app","bytes:3",{"x-name":"a%20b.txt"}])"},
      {"link_start", json::parse(R"({"challenge":"c","state":"s","vaultPk":"v","prompt":"login"})"), {},
       R"(["link_start","app","chat","c","s","v","login"])"},
      {"link_finish", json::parse(R"({"code":"k","verifier":"v"})"), {}, R"(["link_finish","chat","k","v"])"},
      {"sign_out", json::object(), {}, R"(["sign_out","chat"])"},
      {"socket_connect", json::object(), {}, R"(["socket_connect","app","chat"])"},
      {"socket_send", json::parse(R"({"text":"{\"type\":\"ping\"}"})"), {},
       R"(["socket_send","chat","{\"type\":\"ping\"}"])"},
      {"device_secret", json::object(), {}, R"(["device_secret","chat"])"},
      {"notify", json::parse(R"({"title":"T","body":"B","channel":5,"sound":true})"), {},
       R"(["notify","T","B",5,true,"none"])"},
      {"notification_permission", json::object(), {}, R"(["notification_permission"])"},
      {"notification_request", json::object(), {}, R"(["notification_request"])"},
      {"notification_settings", json::object(), {}, R"(["notification_settings","app"])"},
      {"set_badge", json::parse(R"({"count":12})"), {}, R"(["set_badge","app",12])"},
      {"attention", json::object(), {}, R"(["attention","app"])"},
      {"set_theme", json::parse(R"({"choice":"dark"})"), {}, R"(["set_theme","app","chat","dark"])"},
      {"show_window", json::object(), {}, R"(["show_window","app"])"},
      {"open_external", json::parse(R"({"url":"https://a.example/"})"), {},
       R"(["open_external","https://a.example/"])"},
      {"link_preview", json::parse(R"({"url":"https://a.example/"})"), {},
       R"(["link_preview","https://a.example/"])"},
      {"check_for_updates", json::object(), {}, R"(["check_for_updates","app"])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The headers go along with every case, but only upload and save_download echo them. The text
    // comparison is exact, so the order of the arguments counts as well as their values.
    const Answer answer = call(c.name, c.payload, c.headers);
    EXPECT_EQ(answer.kind, Answer::Kind::json);
    EXPECT_EQ(answer.text, c.echoed);
  }
  // download answers raw bytes: here the id's own bytes.
  const Answer bytes = call("download", json::parse(R"({"id":"0123"})"));
  EXPECT_EQ(bytes.kind, Answer::Kind::bytes);
  EXPECT_EQ(bytes.bytes, (base::Bytes{'0', '1', '2', '3'}));
  // The 21 cases and the download make 22 calls, one for each command in the table. A body that
  // ran twice, or an answer made without running one, would change the sum.
  EXPECT_EQ(*body_calls, static_cast<int>(cases.size()) + 1);
}

TEST_F(DispatchTest, BoundedTextsAtTheirBoundReachTheCommand) {
  // Exactly 1 MiB, 1048576 bytes, is still accepted. RefusedArgumentsRejectWithTheCommandAndTheKey
  // sends one byte more and expects a refusal, so the two tests together pin the bound.
  const std::string frame(1024 * 1024, 'x');
  const Answer sent = call("socket_send", json{{"text", frame}});
  EXPECT_EQ(sent.kind, Answer::Kind::json);
  // The letter x needs no escaping in JSON, so the answer is as long as the frame plus the 25
  // characters around it, 1048601 in all. Comparing sizes proves that nothing was cut without
  // printing a megabyte on failure.
  EXPECT_EQ(sent.text.size(), frame.size() + std::string(R"(["socket_send","chat",""])").size());
  // 4096 bytes is the largest accepted code or verifier. Both are sent at the bound in one call,
  // so neither can be using up a limit shared with the other.
  const std::string value(4096, 'k');
  const Answer linked = call("link_finish", json{{"code", value}, {"verifier", value}});
  EXPECT_EQ(linked.kind, Answer::Kind::json);
  EXPECT_EQ(*body_calls, 2);
}

TEST_F(DispatchTest, TheClientStateIsTheRegisteredOne) {
  Chat seen;
  CommandBodies bodies;
  bodies.sign_out = [&seen](Chat c) -> Task<ordered_json> {
    // Runs on another thread and writes to a local of the test through a reference. That is sound
    // only because the write comes before the answer and the test waits for the answer before it
    // reads.
    seen = c;
    co_return ordered_json(nullptr);
  };
  const Dispatcher via(bodies);
  auto sent = send(via, "sign_out", json::object());
  ASSERT_TRUE(sent.dispatched);
  ASSERT_TRUE(sent.reply->wait().has_value());
  // Compares the pointers, not the contents: the command must get the very object that the fixture
  // registered, because a copy would not share its later changes.
  EXPECT_EQ(seen, chat);
}

TEST_F(DispatchTest, CommandsAtOnceAnswerBeforeReturningAndTasksAnswerFromTheRuntime) {
  auto sent = send(echo, "set_badge", json{{"count", 1}});
  ASSERT_TRUE(sent.dispatched);
  const auto at_once = sent.reply->answer();  // no waiting
  ASSERT_TRUE(at_once.has_value());
  // The same thread id shows that the body ran inside the dispatch call and was not handed over
  // and waited for.
  EXPECT_EQ(at_once->thread, std::this_thread::get_id());

  // These four are tasks that need no named arguments, so an empty object is enough for each of
  // them.
  for (const char* name : {"config", "sign_out", "notification_permission", "check_for_updates"}) {
    SCOPED_TRACE(name);
    const Answer answer = call(name, json::object());
    EXPECT_EQ(answer.kind, Answer::Kind::json);
    // Only the thread is compared, not the timing: a task may well have answered by the time
    // dispatch returns, so a check that the reply is still empty would fail now and then.
    EXPECT_NE(answer.thread, std::this_thread::get_id());
  }
}

// A refusal names the command and the key, and the body does not run.
TEST_F(DispatchTest, RefusedArgumentsRejectWithTheCommandAndTheKey) {
  struct Case {
    const char* why;
    std::string name;
    Payload payload;
    std::vector<std::string> mentions;  // parts the refusal text must contain
  };
  // Raw bytes are refused with their own wording, "raw bytes", while an array or a string payload
  // is treated like an object without members, so its refusal says "missing". The cases below keep
  // these two apart.
  const base::Bytes raw = {1, 2, 3};
  // The numbers sit at the edges of a signed 64-bit integer. 9223372036854775808 is one above the
  // highest value but still fits nlohmann's unsigned type, so the refusal can quote its digits.
  // 18446744073709551616 and -9223372036854775809 fit neither integer type and are parsed as
  // floating point, so only the key is expected. 5.0 is refused although it is whole, because it
  // was written as a fraction.
  const std::vector<Case> cases = {
      {"count with a fraction", "set_badge", json::parse(R"({"count": 5.0})"), {"`count`", "`set_badge`", "5.0"}},
      {"count with an exponent", "set_badge", json::parse(R"({"count": 1e3})"), {"`count`", "`set_badge`"}},
      {"count 2.5", "set_badge", json::parse(R"({"count": 2.5})"), {"`count`", "2.5"}},
      {"count as digits in a string", "set_badge", json::parse(R"({"count": "12"})"), {"`count`", "string"}},
      {"count above the range", "set_badge", json::parse(R"({"count": 9223372036854775808})"),
       {"`count`", "9223372036854775808"}},
      {"count far above the range", "set_badge", json::parse(R"({"count": 18446744073709551616})"), {"`count`"}},
      {"count below the range", "set_badge", json::parse(R"({"count": -9223372036854775809})"), {"`count`"}},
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
      {"notify sound in a raw payload", "notify", raw, {"`title`", "raw bytes"}},
      {"the first bad argument is the one named", "notify", json::parse(R"({"body":7,"channel":"x"})"),
       {"missing", "`title`"}},
      {"notify title as a number", "notify", json::parse(R"({"title":1,"body":"b","channel":5})"),
       {"`title`", "string"}},
      {"an array payload leaves every member missing", "notify", json::array({"t", "b", 5}),
       {"missing", "`title`"}},
      {"a string payload leaves every member missing", "open_external", json("https://a.example/"),
       {"missing", "`url`"}},
      {"link_start without prompt", "link_start", json::parse(R"({"challenge":"c","state":"s","vaultPk":""})"),
       {"missing", "`prompt`", "`link_start`"}},
      {"link_start keys are case-sensitive", "link_start",
       json::parse(R"({"challenge":"c","state":"s","vaultpk":"","prompt":""})"), {"missing", "`vaultPk`"}},
      {"download with a raw payload", "download", raw, {"`id`", "`download`", "raw bytes"}},
      {"socket_send with a raw payload", "socket_send", raw, {"`text`", "raw bytes"}},
      {"socket_send with an object as text", "socket_send", json::parse(R"({"text":{"type":"ping"}})"),
       {"`text`", "an object"}},
      {"api method missing", "api", json::parse(R"({"path":"users/me"})"), {"missing", "`method`", "`api`"}},
      {"api path null", "api", json::parse(R"({"method":"GET","path":null})"), {"`path`", "null"}},
      {"api in a raw payload, even the optional body", "api", raw, {"`method`", "raw bytes"}},
      {"open_external url as an array", "open_external", json::parse(R"({"url":["https://a"]})"),
       {"`url`", "an array"}},
      {"set_theme choice missing", "set_theme", json::object(), {"missing", "`choice`"}},
      {"link_finish verifier as a number", "link_finish", json::parse(R"({"code":"k","verifier":3})"),
       {"`verifier`", "the integer 3"}},
      {"socket_send over 1 MiB", "socket_send", json{{"text", std::string(1024 * 1024 + 1, 'x')}},
       {"`text`", "`socket_send`", "at most 1048576 bytes", "1048577 bytes"}},
      {"socket_send of 100 MiB", "socket_send", json{{"text", std::string(100 * 1024 * 1024, 'x')}},
       {"`text`", "104857600 bytes"}},
      {"link_finish code over 4 KiB", "link_finish", json{{"code", std::string(4097, 'c')}, {"verifier", "v"}},
       {"`code`", "`link_finish`", "at most 4096 bytes"}},
      {"link_finish verifier over 4 KiB", "link_finish",
       json{{"code", "k"}, {"verifier", std::string(100 * 1024 * 1024, 'v')}}, {"`verifier`", "at most 4096 bytes"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const Answer answer = call(c.name, c.payload);
    EXPECT_EQ(answer.kind, Answer::Kind::rejected);
    // Looks for parts of the text, so the wording around them may change. What has to stay is the
    // key, mostly the command, and a hint at what was sent instead.
    for (const auto& part : c.mentions) EXPECT_NE(answer.text.find(part), std::string::npos) << answer.text;
    // An empty result means that no entry of the list matches. Changing the wording of a refusal
    // therefore means changing the list as well.
    EXPECT_NE(testing::listed_refusal_for(answer.text), "") << "not in the shell's refusal list: " << answer.text;
  }
  // One check for all the cases: arguments are decoded in full before a body is called, so a
  // refused call has no side effects.
  EXPECT_EQ(*body_calls, 0);
}

TEST_F(DispatchTest, OptionalAndExtraArgumentsAreDecodedAsTheyCame) {
  struct Case {
    const char* why;
    std::string name;
    Payload payload;
    std::string echoed;
  };
  // For an optional argument a null and a missing key both give "none", but false is a value and
  // is passed on. Objects come back with sorted keys, since json keeps them that way: "B" (0x42)
  // stands before "z" (0x7a), whatever order they were sent in. Commands without named arguments
  // never look at the payload, so any kind will do.
  const std::vector<Case> cases = {
      {"notify without sound", "notify", json::parse(R"({"title":"t","body":"b","channel":5})"),
       R"(["notify","t","b",5,"none","none"])"},
      {"notify sound null", "notify", json::parse(R"({"title":"t","body":"b","channel":5,"sound":null})"),
       R"(["notify","t","b",5,"none","none"])"},
      {"notify sound false", "notify", json::parse(R"({"title":"t","body":"b","channel":5,"sound":false})"),
       R"(["notify","t","b",5,false,"none"])"},
      {"notify's kind is passed on as it came", "notify",
       json::parse(R"({"kind":"mention","title":"t","body":"b","channel":0})"), R"(["notify","t","b",0,"none","mention"])"},
      {"notify's kind null is none", "notify", json::parse(R"({"kind":null,"title":"t","body":"b","channel":0})"),
       R"(["notify","t","b",0,"none","none"])"},
      {"notify's other keys are ignored", "notify", json::parse(R"({"extra":1,"title":"t","body":"b","channel":0})"),
       R"(["notify","t","b",0,"none","none"])"},
      {"notify channel at the bottom of the range", "notify",
       json::parse(R"({"title":"","body":"","channel":-9223372036854775808})"),
       R"(["notify","","",-9223372036854775808,"none","none"])"},
      {"set_badge -1", "set_badge", json::parse(R"({"count":-1})"), R"(["set_badge","app",-1])"},
      {"set_badge at the top of the range", "set_badge", json::parse(R"({"count":9223372036854775807})"),
       R"(["set_badge","app",9223372036854775807])"},
      {"api without body", "api", json::parse(R"({"method":"GET","path":"p"})"), R"(["api","chat","GET","p","none"])"},
      {"api body null", "api", json::parse(R"({"method":"GET","path":"p","body":null})"),
       R"(["api","chat","GET","p","none"])"},
      {"api body false is passed on", "api", json::parse(R"({"method":"POST","path":"p","body":false})"),
       R"(["api","chat","POST","p",false])"},
      {"api body is passed on whole, keys in byte order", "api",
       json::parse(R"({"method":"PUT","path":"p","body":{"b":[1,2.5,"x"],"a":{"z":null,"B":0}}})"),
       R"(["api","chat","PUT","p",{"a":{"B":0,"z":null},"b":[1,2.5,"x"]}])"},
      {"link_start with an empty prompt and vault key", "link_start",
       json::parse(R"({"challenge":"c","state":"s","vaultPk":"","prompt":""})"),
       R"(["link_start","app","chat","c","s","",""])"},
      {"upload with JSON: the body decides", "upload", json::object(), R"(["upload","chat","json:{}",{}])"},
      {"save_download with JSON: the body decides", "save_download", json::array(),
       R"(["save_download","app","json:[]",{}])"},
      {"a command without named arguments takes a raw payload", "sign_out", base::Bytes{1},
       R"(["sign_out","chat"])"},
      {"a command without named arguments takes an array payload", "attention", json::array({1}),
       R"(["attention","app"])"},
      {"a command without named arguments takes a null payload", "check_for_updates", json(nullptr),
       R"(["check_for_updates","app"])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const Answer answer = call(c.name, c.payload);
    // The text is printed on failure because an unexpected rejection explains there which argument
    // was refused.
    EXPECT_EQ(answer.kind, Answer::Kind::json) << answer.text;
    EXPECT_EQ(answer.text, c.echoed);
  }
}

TEST_F(DispatchTest, FailuresOfTheBodyBecomeTheRejection) {
  CommandBodies bodies;
  // The five bodies cover both ways to fail, a returned error and a thrown exception, for commands
  // that run at once and for tasks, and also a task whose normal answer is bytes.
  bodies.socket_send = [](Chat, std::string) -> JsonAnswer { return base::error("Lumra Chat is reconnecting."); };
  bodies.show_window = [](App) -> JsonAnswer { throw std::runtime_error("inline body threw"); };
  bodies.link_finish = [](Chat, std::string, std::string) -> Task<ordered_json> {
    co_return base::error("Sign-in did not finish. Try again.");
  };
  bodies.link_preview = [](App, std::string) -> Task<ordered_json> {
    throw std::runtime_error("task body threw");
    // Never reached, but it has to stay: a function is a coroutine only if its body contains
    // co_return, co_await or co_yield. With it the exception is thrown inside the task and not by
    // the call that creates it.
    co_return ordered_json(nullptr);
  };
  bodies.download = [](Chat, std::string, std::optional<json>) -> Task<base::Bytes> { co_return base::error("Unknown file."); };
  const Dispatcher via(bodies);
  const std::vector<std::pair<std::string, json>> calls = {
      {"socket_send", {{"text", "x"}}},
      {"show_window", json::object()},
      {"link_finish", {{"code", "k"}, {"verifier", "v"}}},
      {"link_preview", {{"url", "u"}}},
      {"download", {{"id", "i"}}},
  };
  // Matched with the calls above by position, so a new call needs its text at the same index.
  const std::vector<std::string> expected = {"Lumra Chat is reconnecting.", "inline body threw",
                                             "Sign-in did not finish. Try again.", "task body threw",
                                             "Unknown file."};
  for (std::size_t i = 0; i < calls.size(); ++i) {
    SCOPED_TRACE(calls[i].first);
    auto sent = send(via, calls[i].first, calls[i].second);
    ASSERT_TRUE(sent.dispatched);
    const auto answer = sent.reply->wait();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->kind, Answer::Kind::rejected);
    // Compared whole: a body's own message reaches the page unchanged, without the command's name
    // that the dispatcher puts into its refusals of arguments.
    EXPECT_EQ(answer->text, expected[i]);
  }
}

TEST_F(DispatchTest, AnAnswerWithInvalidUtf8IsStillDelivered) {
  json payload = json::object();
  payload["text"] = std::string("ok \xff");  // built in memory: parsing would refuse it
  const Answer answer = call("socket_send", payload);
  EXPECT_EQ(answer.kind, Answer::Kind::json);
  // The byte FF comes back as EF BF BD, which is U+FFFD in UTF-8, and the rest of the text is
  // kept. nlohmann's dump() throws on such text by default, so this also guards against a writer
  // that loses the answer.
  EXPECT_EQ(answer.text, "[\"socket_send\",\"chat\",\"ok \xef\xbf\xbd\"]");
}

TEST_F(DispatchTest, WithoutClientStateACommandNeedingItIsRefused) {
  // A handle that never had manage called on it, so there is no client state to find.
  auto bare = std::make_shared<FakeAppHandle>();
  // One command that runs at once and two tasks; config also takes the app handle, which is
  // present here.
  for (const char* name : {"socket_send", "sign_out", "config"}) {
    SCOPED_TRACE(name);
    // The text satisfies socket_send, so that the missing state is the only possible reason for
    // its refusal. The other two ignore the payload.
    auto sent = send(echo, name, json{{"text", "x"}}, {}, bare);
    ASSERT_TRUE(sent.dispatched);
    const auto answer = sent.reply->wait();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->kind, Answer::Kind::rejected);
    EXPECT_NE(answer->text.find("`chat`"), std::string::npos) << answer->text;
    EXPECT_NE(answer->text.find(name), std::string::npos) << answer->text;
    EXPECT_NE(testing::listed_refusal_for(answer->text), "") << "not in the shell's refusal list: " << answer->text;
  }
  EXPECT_EQ(*body_calls, 0);
}

// The dispatcher's own refusals are the ones the page is told about, and each listed one occurs.
TEST_F(DispatchTest, EveryRefusalOfTheDispatcherIsListedForThePage) {
  CommandBodies bodies = echo_bodies(body_calls);
  // An int is not a std::exception and has no message to pass on, so the dispatcher has to answer
  // with a text of its own.
  bodies.show_window = [](App) -> JsonAnswer { throw 7; };
  const Dispatcher via(bodies);
  auto bare = std::make_shared<FakeAppHandle>();
  std::vector<std::string> texts;
  // Sends one call that must be refused and collects its text. A null handle again stands for the
  // fixture's app with its state.
  const auto rejection = [&](std::string name, Payload payload, std::shared_ptr<base::AppHandle> handle) {
    auto sent = send(via, std::move(name), std::move(payload), {}, handle);
    EXPECT_TRUE(sent.dispatched);
    const auto answer = sent.reply->wait();
    EXPECT_TRUE(answer && answer->kind == Answer::Kind::rejected);
    if (answer) texts.push_back(answer->text);
  };
  // The four calls take four ways to a refusal: a missing argument, one of the wrong type, no
  // client state, and a body that throws something without a message.
  rejection("set_badge", json::object(), nullptr);
  rejection("set_badge", json{{"count", "x"}}, nullptr);
  rejection("sign_out", json::object(), bare);
  rejection("show_window", json::object(), nullptr);
  // Holds the entries of the list that were matched, not the texts themselves, which carry the
  // names of the command and the key.
  std::set<std::string> seen;
  for (const auto& text : texts) {
    const std::string listed = testing::listed_refusal_for(text);
    EXPECT_NE(listed, "") << "not in the shell's refusal list: " << text;
    seen.insert(listed);
  }
  // The check in the other direction: an entry marked "dispatcher" that none of the calls above
  // produced fails the test. A new entry of that kind needs a call here that triggers it.
  for (const auto& entry : testing::listed_refusals()) {
    if (entry.from == "dispatcher") {
      EXPECT_TRUE(seen.count(entry.text)) << "listed but not produced: " << entry.text;
    }
  }
}

TEST_F(DispatchTest, EveryCallIsAnsweredExactlyOnce) {
  std::vector<std::shared_ptr<RecordingReply>> replies;
  for (int i = 0; i < 300; ++i) {
    // Three commands in turn, with the payload switching between an object and an array, make a
    // pattern of six. config succeeds with both. set_badge succeeds at i = 1 and is refused at 4;
    // download succeeds at 5 and is refused at 2. Of the 300 calls 100 end in a refusal, so
    // successes and refusals, at once and from tasks, are all counted.
    const char* name = i % 3 == 0 ? "config" : i % 3 == 1 ? "set_badge" : "download";
    auto sent = send(echo, name, i % 2 ? json{{"count", i}, {"id", "x"}} : json::array());
    ASSERT_TRUE(sent.dispatched);
    replies.push_back(sent.reply);
  }
  // Waits only after everything has been sent, so that tasks can overlap with each other and with
  // the commands that run at once.
  for (const auto& reply : replies) ASSERT_TRUE(reply->wait().has_value());
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // room for a stray second answer
  for (const auto& reply : replies) EXPECT_EQ(reply->answer_count(), 1);
}

// The window commands' bodies are the real ones: they only forward to the shell.
TEST_F(DispatchTest, WindowCommandsForwardToTheShell) {
  struct Case {
    std::string name;
    json payload;
    std::string window_call;
  };
  // A count above zero is shown as it is, 12 as "badge:12", while 0 and -3 both clear the badge.
  const std::vector<Case> cases = {
      {"set_badge", {{"count", 12}}, "badge:12"},
      {"set_badge", {{"count", 1}}, "badge:1"},
      {"set_badge", {{"count", 0}}, "badge:none"},
      {"set_badge", {{"count", -3}}, "badge:none"},
      {"attention", json::object(), "attention"},
      {"show_window", nullptr, "show"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + c.payload.dump());
    // All cases share the fixture's app and its record of calls grows, so each case is measured
    // against the length before it.
    const auto before = app->window_calls().size();
    auto reply = std::make_shared<RecordingReply>();
    ASSERT_TRUE(invoke_dispatch({c.name, c.payload, {}, app, reply}));
    // No waiting: the three commands used here all answer before dispatch returns.
    const auto answer = reply->answer();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->kind, Answer::Kind::json);
    // These commands have nothing to report, yet the page still gets an answer, the JSON null.
    EXPECT_EQ(answer->text, "null");
    const auto window_calls = app->window_calls();
    // Exactly one more call, so forwarding a command twice would fail even if the last call were
    // the right one.
    ASSERT_EQ(window_calls.size(), before + 1);
    EXPECT_EQ(window_calls.back(), c.window_call);
  }
  // Refused before the body: nothing reaches the shell.
  auto reply = std::make_shared<RecordingReply>();
  const auto before = app->window_calls().size();
  ASSERT_TRUE(invoke_dispatch({"set_badge", json::parse(R"({"count":2.5})"), {}, app, reply}));
  ASSERT_TRUE(reply->answer().has_value());
  EXPECT_EQ(reply->answer()->kind, Answer::Kind::rejected);
  EXPECT_EQ(app->window_calls().size(), before);
}

}  // namespace
}  // namespace lumra::chat
