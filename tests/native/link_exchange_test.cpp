// `link_finish` and `sign_out` through the dispatcher against a loopback server, with the
// session store in a scratch folder under an in-memory keyring; and the computer's name.
#include "chat/link_exchange.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/secrets.hpp"
#include "chat/computer_name.hpp"
#include "chat/session_store.hpp"
#include "support/chat_harness.hpp"
#include "support/fake_secrets.hpp"
#include "support/http_server.hpp"

namespace lumra::chat {
namespace {

using nlohmann::json;
using testing::Answer;
using testing::bytes_of;
using testing::ChatHarness;
using testing::Scripted;
using testing::TestHttpServer;

// Drives `link_finish` and `sign_out` through ChatHarness::call and checks the outcome in three
// places: the request the TestHttpServer recorded, the session in memory, and the one load_session
// reads back. The helpers that build the exchange body, read its reply and pick the computer's
// name are fed tables of inputs with no server. The fixture installs a new FakeSecrets as the
// default protector before each of its tests, because the saves and loads here name no protector
// of their own.
class LinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    secrets_ = std::make_shared<testing::FakeSecrets>();
    base::set_default_protector(secrets_);
  }
  // The default protector is set outside the fixture, so it is taken back here; otherwise it would
  // stay in place for whatever test runs next.
  void TearDown() override { base::set_default_protector(nullptr); }
  // Kept under its concrete type so that a test can change the keyring's state midway with
  // set_keyring, on the same object the default protector points to.
  std::shared_ptr<testing::FakeSecrets> secrets_;
};

// Whole strings are compared, which pins member order, spacing and the escaping of quotes at once.
// Empty values are still written as members, not left out.
TEST(LinkExchangeBody, ListsTheMembersInOrderWithoutWhiteSpace) {
  EXPECT_EQ(link_exchange_body("c0de", "Desk \"one\"", "v3r"),
            R"({"code":"c0de","device_name":"Desk \"one\"","verifier":"v3r"})");
  EXPECT_EQ(link_exchange_body("", "", ""), R"({"code":"","device_name":"","verifier":""})");
}

// Only the token is required. A missing or mistyped device becomes "", and a user that is no
// fitting integer becomes 0: 1.5, "12" and 9223372036854775808 (one above the signed 64-bit
// maximum) all do, while -4 is kept. A status of 201 is rejected even with a complete body. An
// error message that is a string is passed on as it stands, even when empty; other shapes give the
// general text.
TEST(SessionFromExchange, ReadsTokenDeviceAndUser) {
  const struct {
    int status;
    std::string body;
    std::string result;  // "token|device|user" or "!" + rejection
  } cases[] = {
      {200, R"({"token":"t","device":"d5","user":12})", "t|d5|12"},
      {200, R"({"token":"t"})", "t||0"},
      {200, R"({"token":"t","user":1.5})", "t||0"},
      {200, R"({"token":"t","user":9223372036854775808})", "t||0"},
      {200, R"({"token":"t","user":"12"})", "t||0"},
      {200, R"({"token":"t","user":-4})", "t||-4"},
      {200, R"({"token":"t","device":7})", "t||0"},
      {200, R"({"token":""})", "!Sign-in did not finish. Try again."},
      {200, R"({"token":5})", "!Sign-in did not finish. Try again."},
      {200, R"([])", "!Sign-in did not finish. Try again."},
      {200, "", "!Sign-in did not finish. Try again."},
      {201, R"({"token":"t","device":"d","user":1})", "!Sign-in did not finish. Try again."},
      {400, R"({"error":{"code":"bad_code","message":"That code has expired."}})", "!That code has expired."},
      {400, R"({"error":{"message":""}})", "!"},
      {400, R"({"error":{"message":3}})", "!Sign-in did not finish. Try again."},
      {400, R"({"error":"message"})", "!Sign-in did not finish. Try again."},
      {500, "<html>down</html>", "!Sign-in did not finish. Try again."},
  };
  for (const auto& c : cases) {
    const auto session = session_from_exchange(HttpReply{static_cast<std::uint16_t>(c.status), bytes_of(c.body), {}});
    // Both outcomes are folded into one string so that a single column can state them: a token "t"
    // with no device and user -4 reads "t||-4", and a rejection starts with "!".
    const std::string got = session.ok() ? session->token + "|" + session->device + "|" + std::to_string(session->user)
                                         : "!" + session.error();
    EXPECT_EQ(got, c.result) << c.status << " " << c.body;
  }
}

// The harness starts with another user's session, so the test shows that the exchange replaces it
// in memory as well as in the store, and that the old token is not sent along.
TEST_F(LinkTest, LinkFinishExchangesTheCodeAndStoresTheSession) {
  TestHttpServer server;
  server.always(Scripted::json(200, R"({"token":"new-token","device":"d7","user":42})"));
  ChatHarness h(server.url(), Session{"old-token", "d1", 1});
  const Answer a = h.call("link_finish", json{{"code", "abc"}, {"verifier", "xyz"}});
  ASSERT_EQ(a.kind, Answer::Kind::json) << a.text;
  EXPECT_EQ(a.text, R"({"user":42})");

  ASSERT_EQ(server.request_count(), 1u);
  const auto request = server.requests()[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/api/chat/v1/link/exchange");
  EXPECT_FALSE(request.has_header("authorization")) << "no token, even with a session present";
  EXPECT_EQ(request.header("content-type"), "application/json");
  // The expected body is built with computer_name() because the name depends on the machine
  // running the test.
  EXPECT_EQ(request.body, link_exchange_body("abc", computer_name(), "xyz"));

  const Session expected{"new-token", "d7", 42};
  EXPECT_EQ(h.chat->session(), expected);
  EXPECT_EQ(load_session(h.data.path(), server.origin()), expected);
}

// Two servers tell the address that is called from the origin the session is filed under: after
// set_server the request goes to `moved`, but the store's entry stays keyed by the URL the harness
// began with.
TEST_F(LinkTest, LinkFinishStoresUnderTheBaseOriginAfterAMove) {
  TestHttpServer base;
  TestHttpServer moved;
  moved.always(Scripted::json(200, R"({"token":"t2","device":"d2","user":2})"));
  ChatHarness h(base.url());
  h.chat->set_server(*normalize_base_url(moved.url()));
  ASSERT_EQ(h.call("link_finish", json{{"code", "c"}, {"verifier", "v"}}).text, R"({"user":2})");
  EXPECT_EQ(moved.request_count(), 1u);
  EXPECT_EQ(load_session(h.data.path(), base.origin()), (Session{"t2", "d2", 2}));
  // Rules out an entry under both origins, which the check above alone would let through.
  EXPECT_EQ(load_session(h.data.path(), moved.origin()), std::nullopt);
}

// Each step fails at a later or different point: the server refuses, the reply lacks a token, the
// store cannot be written, the server is gone. The old session must outlast them all, so memory
// may change only after the save has succeeded.
TEST_F(LinkTest, LinkFinishRejectionsLeaveTheSessionAlone) {
  TestHttpServer server;
  ChatHarness h(server.url(), Session{"old", "d1", 1});
  server.always(Scripted::json(400, R"({"error":{"code":"x","message":"Nope."}})"));
  EXPECT_EQ(h.call("link_finish", json{{"code", "c"}, {"verifier", "v"}}).text, "Nope.");
  server.always(Scripted::json(200, R"({"device":"d"})"));
  EXPECT_EQ(h.call("link_finish", json{{"code", "c"}, {"verifier", "v"}}).text, "Sign-in did not finish. Try again.");
  EXPECT_EQ(h.chat->session(), (Session{"old", "d1", 1}));

  // A store that cannot be written (its name is taken by a folder): the save's failure text
  // is the rejection, and memory keeps the old session.
  server.always(Scripted::json(200, R"({"token":"t","device":"d","user":1})"));
  std::filesystem::create_directory(h.data.path() / "sessions.json");
  const Answer a = h.call("link_finish", json{{"code", "c"}, {"verifier", "v"}});
  EXPECT_EQ(a.kind, Answer::Kind::rejected);
  EXPECT_FALSE(a.text.empty());
  // The exact text of a failed save is not pinned; it only has to differ from the general text,
  // which shows that the failure came from the save and not from reading the reply.
  EXPECT_NE(a.text, "Sign-in did not finish. Try again.");
  EXPECT_EQ(h.chat->session(), (Session{"old", "d1", 1}));
  // With the folder gone the store can be written again, so the last call can fail only for want
  // of a server.
  std::filesystem::remove(h.data.path() / "sessions.json");

  server.stop();
  EXPECT_EQ(h.call("link_finish", json{{"code", "c"}, {"verifier", "v"}}).text,
            "Lumra Chat cannot reach its server. Check your connection.");
}

TEST_F(LinkTest, SignOutRemovesTheDeviceThenForgetsEverything) {
  TestHttpServer server;
  server.always(Scripted::json(204, ""));
  const Session session{"tok", "d9", 9};
  ChatHarness h(server.url(), session);
  ASSERT_TRUE(save_session(h.data.path(), server.origin(), session).ok());
  // A second origin's entry lets the later reads tell removing one entry from emptying the whole
  // store.
  ASSERT_TRUE(save_session(h.data.path(), "https://other.example", session).ok());
  // Stands in for a running socket task: the sender is handed to the chat state, and the receiver
  // stays here to show whether sign-out closes the queue.
  auto [sender, receiver] = make_socket_queue(h.app->runtime().io().get_executor());
  const auto generation = h.chat->begin_socket_generation(std::move(sender));

  const Answer a = h.call("sign_out");
  ASSERT_EQ(a.kind, Answer::Kind::json) << a.text;
  EXPECT_EQ(a.text, "null");
  ASSERT_EQ(server.request_count(), 1u);
  EXPECT_EQ(server.requests()[0].method, "DELETE");
  EXPECT_EQ(server.requests()[0].target, "/api/chat/v1/devices/d9");
  EXPECT_EQ(server.requests()[0].header("authorization"), "Bearer tok");

  EXPECT_EQ(h.chat->session(), std::nullopt);
  EXPECT_EQ(load_session(h.data.path(), server.origin()), std::nullopt);
  EXPECT_EQ(load_session(h.data.path(), "https://other.example"), session) << "other origins stay";
  // Sign-out moves the generation on, so a task still holding the old number no longer counts as
  // current; that is why end_socket_task returns false for it below.
  EXPECT_GT(h.chat->socket_generation.load(), generation);
  EXPECT_FALSE(h.chat->with_socket([](auto& slot) { return slot.has_value(); }));
  EXPECT_TRUE(receiver.finished()) << "the queue is closed";
  EXPECT_FALSE(h.chat->end_socket_task(generation)) << "the ending task stays silent";
}

TEST_F(LinkTest, SignOutGoesOnWithoutSessionOrServer) {
  TestHttpServer server;
  server.always(Scripted::json(500, "{}"));
  ChatHarness none(server.url());
  const auto before = none.chat->socket_generation.load();
  // Without a keyring the store is written unsealed, so its text can be compared directly. The
  // keyring is unlocked again before the remaining cases.
  secrets_->set_keyring(testing::FakeSecrets::Keyring::absent);  // a plain store, to read back
  EXPECT_EQ(none.call("sign_out").text, "null");
  EXPECT_EQ(server.request_count(), 0u) << "no session, no request";
  EXPECT_GT(none.chat->socket_generation.load(), before);
  auto stored = base::read_file(none.data.path() / "sessions.json");
  ASSERT_TRUE(stored.ok()) << "the store is rewritten";
  EXPECT_EQ(*stored, "{}");
  secrets_->set_keyring(testing::FakeSecrets::Keyring::unlocked);

  // An empty device id does not skip the request; the path just ends in a slash. The server
  // answers 500 here, and the sign-out still succeeds.
  ChatHarness empty_device(server.url(), Session{"t", "", 1});
  EXPECT_EQ(empty_device.call("sign_out").text, "null");
  ASSERT_EQ(server.request_count(), 1u);
  EXPECT_EQ(server.requests()[0].target, "/api/chat/v1/devices/");

  server.stop();
  ChatHarness offline(server.url(), Session{"t", "d", 1});
  EXPECT_EQ(offline.call("sign_out").text, "null");
  EXPECT_EQ(offline.chat->session(), std::nullopt);

  // Only a store that cannot be written fails the sign-out, after memory was cleared.
  ChatHarness stuck(server.url(), Session{"t", "d", 1});
  std::filesystem::create_directory(stuck.data.path() / "sessions.json");
  const Answer failed = stuck.call("sign_out");
  EXPECT_EQ(failed.kind, Answer::Kind::rejected);
  EXPECT_FALSE(failed.text.empty());
  // The opposite order to `link_finish`: there a failed save keeps the old session in memory,
  // while here memory is cleared first and stays cleared when the save fails.
  EXPECT_EQ(stuck.chat->session(), std::nullopt);
}

// Each source is used only if it yields a name, otherwise the next is tried: PRETTY_HOSTNAME, the
// host name, then the fixed fallback. Quotes, escapes, outer spaces and a trailing carriage return
// are removed first, so `'  Work PC  '` gives "Work PC". An empty or blank value counts as none,
// and so does "\xff", which is not valid UTF-8.
TEST(ComputerName, PrettyNameThenHostNameThenFallback) {
  const struct {
    std::optional<std::string> info;
    std::optional<std::string> host;
    std::string name;
  } cases[] = {
      {"PRETTY_HOSTNAME=\"Ada's Laptop\"\nCHASSIS=laptop\n", "ada-x1", "Ada's Laptop"},
      {"PRETTY_HOSTNAME='  Work PC  '\n", "h", "Work PC"},
      {"PRETTY_HOSTNAME=Plain\r\n", "h", "Plain"},
      {"PRETTY_HOSTNAME=\"Say \\\"hi\\\"\"\n", "h", "Say \"hi\""},
      {"PRETTY_HOSTNAME=\"\"\n", "  host-1\n", "host-1"},
      {"CHASSIS=desktop\n", "host-2", "host-2"},
      {std::nullopt, "host-3", "host-3"},
      {"PRETTY_HOSTNAME=\"\xff\"\n", "host-4", "host-4"},
      {std::nullopt, "\xff", "Mac"},
      {std::nullopt, " \t ", "Mac"},
      {std::nullopt, std::nullopt, "Mac"},
  };
  for (const auto& c : cases) {
    // The views borrow the table's strings, which outlive the call; an absent source stays nullopt
    // and is not turned into an empty view.
    const auto info = c.info ? std::optional<std::string_view>(*c.info) : std::nullopt;
    const auto host = c.host ? std::optional<std::string_view>(*c.host) : std::nullopt;
    EXPECT_EQ(computer_name_from(info, host), c.name) << c.info.value_or("(none)");
  }
  // The real name differs by machine, so only the promise that there is one can be checked.
  EXPECT_FALSE(computer_name().empty());
}

}  // namespace
}  // namespace lumra::chat
