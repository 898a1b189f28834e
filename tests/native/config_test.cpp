// The `config` command through the dispatcher: the answer's members and their order, and the
// rediscovery it runs before answering.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "base/json.hpp"
#include "chat/session_store.hpp"
#include "support/chat_harness.hpp"
#include "support/http_server.hpp"

namespace lumra::chat {
namespace {

using testing::Answer;
using testing::ChatHarness;
using testing::Scripted;
using testing::TestHttpServer;

std::string expected(const std::string& api, const std::string& base, const std::string& environment,
                     const std::string& origin, bool signed_in) {
  return R"({"api":")" + api + R"(","base":")" + base + R"(","device_kind":"computer","environment":")" + environment +
         R"(","origin":")" + origin + R"(","platform":"linux","signed_in":)" + (signed_in ? "true" : "false") +
         R"(,"updates":true,"version":"0.17.0-build.23"})";
}

TEST(Config, AnswersTheBaseAndTheCurrentServerInKeyOrder) {
  TestHttpServer base;
  base.always(Scripted::json(200, R"({"origin":")" + base.origin() + R"("})"));
  ChatHarness h(base.url());
  const Answer a = h.call("config");
  ASSERT_EQ(a.kind, Answer::Kind::json) << a.text;
  EXPECT_EQ(a.text, expected(base.url(), base.url(), "Local", base.origin(), false));
  ASSERT_EQ(base.request_count(), 1u);
  EXPECT_EQ(base.requests()[0].target, "/api/chat/v1/server");
}

TEST(Config, ReportsAMoveInTheSameAnswerAndRediscoversOnEveryCall) {
  TestHttpServer base;
  base.always(Scripted::json(200, R"({"origin":"http://127.0.0.1:8788/chat?x"})"));
  ChatHarness h(base.url(), Session{"t", "d", 3});
  const Answer a = h.call("config");
  ASSERT_EQ(a.kind, Answer::Kind::json);
  EXPECT_EQ(a.text, expected("http://127.0.0.1:8788/", base.url(), "Local", base.origin(), true));
  // Moved back: the next call sees it.
  base.always(Scripted::json(200, R"({"origin":")" + base.origin() + R"("})"));
  const Answer b = h.call("config");
  EXPECT_EQ(b.text, expected(base.url(), base.url(), "Local", base.origin(), true));
  EXPECT_EQ(base.request_count(), 2u);
}

TEST(Config, AnswersWhenTheBaseServerIsDownOrSilent) {
  TestHttpServer gone;
  const std::string url = gone.url();
  const std::string origin = gone.origin();
  gone.stop();
  ChatHarness down(url);
  const Answer a = down.call("config");
  ASSERT_EQ(a.kind, Answer::Kind::json);
  EXPECT_EQ(a.text, expected(url, url, "Local", origin, false));

  // A base server that never answers holds the answer for the rediscovery's bound only.
  TestHttpServer silent;
  Scripted stall;
  stall.stall = true;
  silent.always(stall);
  ChatHarness waiting(silent.url());
  const auto start = std::chrono::steady_clock::now();
  const Answer b = waiting.call("config");
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(b.kind, Answer::Kind::json);
  EXPECT_EQ(b.text, expected(silent.url(), silent.url(), "Local", silent.origin(), false));
  EXPECT_GE(took, std::chrono::milliseconds(5500));
  EXPECT_LT(took, std::chrono::milliseconds(9000));
}

TEST(Config, OriginLeavesOutUserNameAndDefaultPort) {
  const struct {
    const char* base;
    const char* api;
    const char* environment;
    const char* origin;
  } cases[] = {
      // Nothing listens at these; the rediscovery fails at once and changes nothing.
      {"https://localhost/", "https://localhost/", "Local", "https://localhost"},
      {"http://user@127.0.0.1:9/", "http://user@127.0.0.1:9/", "Local", "http://127.0.0.1:9"},
  };
  for (const auto& c : cases) {
    ChatHarness h(c.base);
    const Answer a = h.call("config");
    ASSERT_EQ(a.kind, Answer::Kind::json) << c.base;
    EXPECT_EQ(a.text, expected(c.api, c.base, c.environment, c.origin, false)) << c.base;
  }
}

TEST(Config, SignedInFollowsTheSession) {
  TestHttpServer base;
  base.always(Scripted::json(404, "{}"));
  ChatHarness h(base.url(), Session{"tok", "d1", 1});
  EXPECT_NE(h.call("config").text.find(R"("signed_in":true)"), std::string::npos);
  h.chat->set_session(std::nullopt);
  EXPECT_NE(h.call("config").text.find(R"("signed_in":false)"), std::string::npos);
}

// After the keyring lost the key of the saved sign-in, the device starts signed out and the
// answer says why, right after `signed_in`; once a session is set it says nothing more, even
// after a later sign-out.
TEST(Config, SaysWhyTheDeviceStartedSignedOutUntilASessionIsSet) {
  TestHttpServer base;
  base.always(Scripted::json(404, "{}"));
  ChatHarness h(base.url());
  h.chat->set_signed_out_reason(std::string(kSignInLostText));
  const std::string said = h.call("config").text;
  EXPECT_NE(said.find(R"("signed_in":false,"signed_out_reason":")" + std::string(kSignInLostText) +
                      R"(","updates":true)"),
            std::string::npos)
      << said;
  h.chat->set_session(Session{"tok", "d1", 1});
  EXPECT_EQ(h.call("config").text.find("signed_out_reason"), std::string::npos);
  h.chat->set_session(std::nullopt);
  EXPECT_EQ(h.call("config").text.find("signed_out_reason"), std::string::npos);
}

}  // namespace
}  // namespace lumra::chat
