// Server rediscovery against a loopback base server: which answers move the current server,
// which change nothing, and that the request is anonymous and bounded.
#include "chat/rediscover.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "chat/api_call.hpp"
#include "chat/server_address.hpp"
#include "support/http_server.hpp"
#include "support/scratch_dir.hpp"

namespace lumra::chat {
namespace {

using testing::Scripted;
using testing::TestHttpServer;

struct Client {
  explicit Client(const std::string& base) : state(*normalize_base_url(base), dir.path(), Session{"secret", "d1", 1}) {}
  testing::ScratchDir dir;
  ChatState state;
};

TEST(Rediscover, AdoptsANewOriginOnceAndSendsNoToken) {
  TestHttpServer base;
  base.always(Scripted::json(200, R"({"origin":"https://localhost:8443/anything?q=1","other":[1,2]})"));
  Client client(base.url());
  EXPECT_TRUE(rediscover_server(client.state));
  EXPECT_EQ(current_server(client.state).href(), "https://localhost:8443/");
  EXPECT_FALSE(rediscover_server(client.state)) << "the same answer again changes nothing";
  EXPECT_EQ(current_server(client.state).href(), "https://localhost:8443/");
  EXPECT_EQ(client.state.base.href(), base.url()) << "the base never moves";

  const auto requests = base.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/api/chat/v1/server");
  EXPECT_FALSE(requests[0].has_header("authorization"));
  EXPECT_EQ(requests[0].header("user-agent"), std::string(CLIENT_USER_AGENT));
}

// Many rediscoveries finishing together: the comparison and the replacement are one step,
// so exactly one of them reports the move.
TEST(Rediscover, ConcurrentRediscoveriesReportOneMove) {
  TestHttpServer base;
  Scripted answer = Scripted::json(200, R"({"origin":"http://127.0.0.1:9/"})");
  answer.delay = std::chrono::milliseconds(200);
  base.always(answer);
  for (int round = 0; round < 5; ++round) {
    Client client(base.url());
    std::atomic<int> moved{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 16; ++i) {
      threads.emplace_back([&] { moved += rediscover_server(client.state) ? 1 : 0; });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(moved.load(), 1) << "round " << round;
    EXPECT_EQ(current_server(client.state).href(), "http://127.0.0.1:9/");
  }
}

TEST(Rediscover, WhatNormalisationRemovesCountsAsUnchanged) {
  TestHttpServer base;
  Client client(base.url());
  client.state.set_server(*normalize_base_url("http://localhost/"));
  for (const char* origin : {"http://localhost/some/path", "http://localhost/?q=1", "http://localhost/#frag",
                             "http://LOCALHOST/", "http://localhost:80/", "  http://localhost  "}) {
    base.always(Scripted::json(200, std::string(R"({"origin":")") + origin + R"("})"));
    EXPECT_FALSE(rediscover_server(client.state)) << origin;
    EXPECT_EQ(current_server(client.state).href(), "http://localhost/") << origin;
  }
}

TEST(Rediscover, FailuresChangeNothing) {
  const std::string moved = R"({"origin":"http://127.0.0.1:9/"})";
  Scripted late = Scripted::json(200, moved);
  late.delay = std::chrono::milliseconds(3000);
  Scripted stalled_body = Scripted::json(200, moved);
  stalled_body.stall_after = 5;
  Scripted garbage;
  garbage.raw = "nonsense\r\n\r\n";
  const struct {
    const char* what;
    Scripted answer;
  } cases[] = {
      {"404", Scripted::json(404, moved)},
      {"500", Scripted::json(500, moved)},
      {"302 without a JSON object", Scripted::json(302, "see elsewhere")},
      {"origin a number", Scripted::json(200, R"({"origin":42})")},
      {"origin ftp", Scripted::json(200, R"({"origin":"ftp://127.0.0.1/"})")},
      {"origin without a host", Scripted::json(200, R"({"origin":"http:///"})")},
      {"no origin", Scripted::json(200, R"({"server":"http://127.0.0.1:9/"})")},
      {"a JSON array", Scripted::json(200, R"(["http://127.0.0.1:9/"])")},
      {"an empty body", Scripted::json(200, "")},
      {"text after the value", Scripted::json(200, moved + " trailing")},
      {"a body over 10 MiB", Scripted::json(200, R"({"origin":"http://127.0.0.1:9/","pad":")" +
                                                     std::string(10 * 1024 * 1024, 'p') + "\"}")},
      {"no complete answer in time", late},
      {"a body that stops", stalled_body},
      {"not HTTP", garbage},
  };
  for (const auto& c : cases) {
    TestHttpServer base;
    base.always(c.answer);
    Client client(base.url());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(rediscover_server(client.state, std::chrono::milliseconds(1000))) << c.what;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500)) << c.what;
    EXPECT_EQ(current_server(client.state).href(), base.url()) << c.what;
  }
}

TEST(Rediscover, A302WithAnOriginIsTheAnswerItselfAndIsNotFollowed) {
  TestHttpServer base;
  TestHttpServer elsewhere;
  elsewhere.always(Scripted::json(200, R"({"origin":"http://127.0.0.1:1/"})"));
  Scripted redirect = Scripted::json(302, R"({"origin":"http://127.0.0.1:2/"})");
  redirect.headers.emplace_back("Location", elsewhere.url() + "api/chat/v1/server");
  base.always(redirect);
  Client client(base.url());
  EXPECT_TRUE(rediscover_server(client.state));
  EXPECT_EQ(current_server(client.state).href(), "http://127.0.0.1:2/");
  EXPECT_EQ(elsewhere.request_count(), 0u);
}

TEST(Rediscover, AnUnreachableBaseServerChangesNothing) {
  TestHttpServer gone;
  const std::string url = gone.url();
  gone.stop();
  Client client(url);
  EXPECT_FALSE(rediscover_server(client.state));
  EXPECT_EQ(current_server(client.state).href(), url);
}

TEST(DiscoveredServer, RefusesAMoveFromHttpsToPlainHttp) {
  const auto https_base = *normalize_base_url("https://chat.example.test/");
  const auto http_base = *normalize_base_url("http://127.0.0.1:8787/");
  const struct {
    const base::Url* base;
    const char* origin;
    const char* result;  // "" for refused
  } cases[] = {
      {&https_base, "https://other.example.test:8443/x", "https://other.example.test:8443/"},
      {&https_base, "http://other.example.test/", ""},
      {&https_base, "http://chat.example.test/", ""},
      {&http_base, "http://127.0.0.1:8788", "http://127.0.0.1:8788/"},
      {&http_base, "https://127.0.0.1:8443", "https://127.0.0.1:8443/"},
      {&http_base, "ws://127.0.0.1:8788", ""},
      {&http_base, "not a url", ""},
  };
  for (const auto& c : cases) {
    const auto found = discovered_server(*c.base, c.origin);
    EXPECT_EQ(found ? found->href() : std::string(), c.result) << c.origin;
  }
}

TEST(DiscoveredServer, DropsUserInformation) {
  const auto base = *normalize_base_url("https://chat.example.test/");
  const struct {
    const char* origin;
    const char* result;
  } cases[] = {
      {"https://user:pw@other.example.test/", "https://other.example.test/"},
      {"https://user@other.example.test:8443/x", "https://other.example.test:8443/"},
      {"https://:pw@other.example.test", "https://other.example.test/"},
      {"https://%41:%42@other.example.test/", "https://other.example.test/"},
  };
  for (const auto& c : cases) {
    const auto found = discovered_server(base, c.origin);
    ASSERT_TRUE(found) << c.origin;
    EXPECT_EQ(found->href(), c.result) << c.origin;
    EXPECT_TRUE(found->username.empty() && found->password.empty()) << c.origin;
  }
}

}  // namespace
}  // namespace lumra::chat
