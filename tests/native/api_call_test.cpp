// The API request routine against a loopback server: the URL it builds and guards, the
// headers it sends, the answers it hands back, the body cap, stalls, and the single repeat
// after a 421 that moved the server.
#include "chat/api_call.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "chat/http_client.hpp"
#include "chat/server_address.hpp"
#include "chat/state.hpp"
#include "support/http_server.hpp"
#include "support/scratch_dir.hpp"

namespace lumra::chat {
namespace {

using testing::CapturedRequest;
using testing::Scripted;
using testing::TestHttpServer;

// Drives `api_call` and the exchange below it against scripted servers on the loopback interface.
// A test typically scripts a `TestHttpServer`, builds a `Client` on its URL, makes calls and then
// checks both sides: the reply the caller got, and the requests or connections the server
// recorded. The recorded side proves what was not sent, such as a repeat, a token or a followed
// redirect. Tests of a moved server use two servers, where the base one also answers discovery.
// Script a server before the first call, since a call runs against whatever answer is set at that
// moment.
std::string text(const base::Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// One client with its own state folder. The default session's token "tok-1" is what the header
// checks expect as "Bearer tok-1"; pass `std::nullopt` for a signed-out client. The URL must be
// one that `normalize_base_url` accepts, as its result is used unchecked.
struct Client {
  explicit Client(const std::string& base, std::optional<Session> session = Session{"tok-1", "d1", 7})
      : state(*normalize_base_url(base), dir.path(), std::move(session)) {}
  // Declared before `state`, which is built from its path; members are made in this order and
  // destroyed in reverse, so the folder outlasts the state.
  testing::ScratchDir dir;
  ChatState state;
};

TEST(ValidApiPath, AdmitsOnlyTheAllowList) {
  const std::string letters299(299, 'a');
  const std::string letters300(300, 'a');
  // The lengths 299 and 300 pin the bound from both sides. A lone dot segment passes, while two
  // dots in a row fail even inside a name. The NUL case gives its length 3 explicitly; otherwise
  // the string would end after "a" and be a valid path.
  const struct {
    std::string path;
    bool valid;
  } cases[] = {
      {"channels", true},
      {"messages?before=42&limit=50", true},
      {"a/./b", true},
      {"a_b-c.d/e", true},
      {letters299, true},
      {letters300, false},
      {"", false},
      {"/channels", false},
      {"channels//x", false},
      {"a..b", false},
      {"..", false},
      {"a%2Fb", false},
      {"a b", false},
      {"a#b", false},
      {"a+b", false},
      {"a:b", false},
      {"a,b", false},
      {"caf\xC3\xA9", false},
      {std::string("a\0b", 3), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(valid_api_path(c.path), c.valid) << c.path;
  }
}

TEST(ApiRequest, BuildsTheUrlUnderThePrefixAndSendsTheHeaders) {
  TestHttpServer server;
  server.always(Scripted::json(200, R"({"ok":true})"));
  Client client(server.url());
  // The third path is valid, but its dot segment is resolved when the URL is built, so the server
  // sees "a/b".
  const struct {
    std::string path;
    std::string target;
  } cases[] = {
      {"channels", "/api/chat/v1/channels"},
      {"messages?before=42&limit=50", "/api/chat/v1/messages?before=42&limit=50"},
      {"a/./b", "/api/chat/v1/a/b"},
  };
  for (const auto& c : cases) {
    auto reply = api_call(client.state, "GET", c.path, std::nullopt, "application/json", true);
    ASSERT_TRUE(reply.ok()) << reply.error();
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(text(reply->body), R"({"ok":true})");
  }
  const auto requests = server.requests();
  // The calls run one after another, so request `i` belongs to case `i`.
  ASSERT_EQ(requests.size(), 3u);
  for (std::size_t i = 0; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i].method, "GET");
    EXPECT_EQ(requests[i].target, cases[i].target);
    EXPECT_EQ(requests[i].header("authorization"), "Bearer tok-1");
    EXPECT_EQ(requests[i].header("user-agent"), std::string(CLIENT_USER_AGENT));
    EXPECT_FALSE(requests[i].has_header("content-type")) << "no body, so no content type";
    EXPECT_EQ(requests[i].body, "");
  }
  // Pins the exact length of the User-Agent, so any edit to that text has to be made here too.
  EXPECT_EQ(CLIENT_USER_AGENT.size(), 117u);
}

TEST(ApiRequest, SendsTheBodyWithItsContentTypeAndMethodUnchanged) {
  TestHttpServer server;
  server.always(Scripted::json(201, "{}"));
  Client client(server.url());
  for (const char* method : {"POST", "PUT", "PATCH", "DELETE"}) {
    auto reply = api_call(client.state, method, "x", std::string(R"({"a":1})"), "application/json", true);
    ASSERT_TRUE(reply.ok()) << reply.error();
    EXPECT_EQ(reply->status, 201);
  }
  // A present but empty body is still a body.
  auto empty = api_call(client.state, "POST", "x", std::string(), "application/octet-stream", true);
  ASSERT_TRUE(empty.ok());
  // A body-less POST carries no content type, whatever the caller named.
  auto none = api_call(client.state, "POST", "x", std::nullopt, "application/json", true);
  ASSERT_TRUE(none.ok());

  const auto requests = server.requests();
  // Four methods, then the empty body at index 4 and the missing body at index 5.
  ASSERT_EQ(requests.size(), 6u);
  const char* methods[] = {"POST", "PUT", "PATCH", "DELETE"};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(requests[i].method, methods[i]);
    EXPECT_EQ(requests[i].body, R"({"a":1})");
    EXPECT_EQ(requests[i].header("content-type"), "application/json");
    // An Expect header would announce that the client holds its body back for an interim answer.
    EXPECT_FALSE(requests[i].has_header("expect"));
  }
  EXPECT_EQ(requests[4].header("content-type"), "application/octet-stream");
  // An explicit length of 0 is how the server can tell an empty body from none.
  EXPECT_EQ(requests[4].header("content-length"), "0");
  EXPECT_EQ(requests[5].method, "POST");
  EXPECT_FALSE(requests[5].has_header("content-type"));
}

TEST(ApiRequest, RefusesUrlsOutsideThePrefixBeforeAnythingIsSent) {
  TestHttpServer server;
  server.always(Scripted::json(200, "{}"));
  Client client(server.url(), std::nullopt);
  // A refused URL wins over the missing session.
  for (const char* path : {"devices/../../x", "../x", "a/../../../etc", "%2e%2e/%2e%2e/x"}) {
    // The client has no session, so `kNotAllowed` instead of `kSignedOut` shows that the URL is
    // judged first. In the last path "%2e%2e" has to count as a parent segment although it holds
    // no literal dots.
    auto reply = api_call(client.state, "GET", path, std::nullopt, "", true);
    ASSERT_FALSE(reply.ok()) << path;
    EXPECT_EQ(reply.error(), kNotAllowed) << path;
  }
  // Connections are counted, not requests, so even a connection opened and left unused would show.
  EXPECT_EQ(server.connection_count(), 0u);
}

TEST(ApiRequest, WithoutASessionNothingIsSentAndAnonymousCallsCarryNoToken) {
  TestHttpServer server;
  server.always(Scripted::json(200, "{}"));
  Client signed_out(server.url(), std::nullopt);
  auto refused = api_call(signed_out.state, "GET", "channels", std::nullopt, "", true);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), kSignedOut);
  EXPECT_EQ(server.connection_count(), 0u);

  Client signed_in(server.url());
  // The final `false` asks for a call without a token. The client does have a session, so the
  // missing header below comes from that argument alone.
  auto anonymous = api_call(signed_in.state, "POST", "link/exchange", std::string("{}"), "application/json", false);
  ASSERT_TRUE(anonymous.ok());
  ASSERT_EQ(server.request_count(), 1u);
  EXPECT_FALSE(server.requests()[0].has_header("authorization"));
}

TEST(ApiRequest, ATokenThatWouldBreakTheHeaderIsNeverSent) {
  TestHttpServer server;
  server.always(Scripted::json(200, "{}"));
  // A line break, a NUL and DEL, none of which a header value may hold. The NUL token needs its
  // length of 5 spelled out, or it would be cut to a valid "tok".
  for (const std::string& token : std::vector<std::string>{"tok\r\nX-Injected: 1", "tok\nx", std::string("tok\0x", 5), "tok\x7f"}) {
    Client client(server.url(), Session{token, "d1", 1});
    auto reply = api_call(client.state, "GET", "channels", std::nullopt, "", true);
    ASSERT_FALSE(reply.ok());
    // Such a token is treated like a missing session, so the caller gets the same answer as when
    // signed out.
    EXPECT_EQ(reply.error(), kSignedOut);
  }
  EXPECT_EQ(server.connection_count(), 0u);
  // Tabs, spaces and bytes above 0x7f are valid in a header value.
  Client fine(server.url(), Session{"a b\tc\xC3\xA9", "d1", 1});
  ASSERT_TRUE(api_call(fine.state, "GET", "channels", std::nullopt, "", true).ok());
}

TEST(ApiRequest, EveryStatusIsAnAnswerAndRedirectsAreNotFollowed) {
  TestHttpServer server;
  // Any target but the two named ones is answered with a redirect, so a client that followed it
  // would show up as additional requests.
  server.on([](const CapturedRequest& r) {
    if (r.target == "/api/chat/v1/missing") return Scripted::json(404, R"({"error":{"code":"not_found"}})");
    if (r.target == "/api/chat/v1/boom") return Scripted::json(500, "<html>oops</html>");
    Scripted moved;
    moved.status = 302;
    moved.headers.emplace_back("Location", "/api/chat/v1/elsewhere");
    return moved;
  });
  Client client(server.url());
  auto missing = api_call(client.state, "GET", "missing", std::nullopt, "", true);
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(text(missing->body), R"({"error":{"code":"not_found"}})");
  auto boom = api_call(client.state, "GET", "boom", std::nullopt, "", true);
  ASSERT_TRUE(boom.ok());
  EXPECT_EQ(boom->status, 500);
  auto moved = api_call(client.state, "GET", "redirect", std::nullopt, "", true);
  ASSERT_TRUE(moved.ok());
  EXPECT_EQ(moved->status, 302);
  // One request for each of the three calls; following the 302 would add a fourth.
  EXPECT_EQ(server.request_count(), 3u) << "the location is not requested";
}

// The base server answers discovery with `origin`; its API answers `base_status`.
void serve_base(TestHttpServer& base, std::string origin, int base_status) {
  // `origin` is captured by value, because the handler runs long after this function has returned.
  base.on([origin, base_status](const CapturedRequest& r) {
    if (r.target == "/api/chat/v1/server") return Scripted::json(200, R"({"origin":")" + origin + R"("})");
    return Scripted::json(base_status, R"({"from":"base"})");
  });
}

std::size_t count_target(const TestHttpServer& server, const std::string& target) {
  std::size_t n = 0;
  // Compares the whole target including the query, so "channels?n=0" does not count as "channels".
  for (const auto& r : server.requests()) n += r.target == target ? 1 : 0;
  return n;
}

TEST(ApiCall, A421ThatMovedTheServerIsRepeatedOnceAtTheNewServer) {
  TestHttpServer base;
  TestHttpServer moved;
  moved.always(Scripted::json(200, R"({"from":"moved"})"));
  // The announced origin carries a path on purpose. The last check expects the current server to
  // be `moved.url()`, so that path must be dropped.
  serve_base(base, moved.origin() + "/ignored/path", 421);
  Client client(base.url());
  auto reply = api_call(client.state, "POST", "channels", std::string("{}"), "application/json", true);
  ASSERT_TRUE(reply.ok()) << reply.error();
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(text(reply->body), R"({"from":"moved"})");
  // The base server sees the call once and the discovery once; the repeat goes to the new server
  // and not back here.
  EXPECT_EQ(count_target(base, "/api/chat/v1/channels"), 1u);
  EXPECT_EQ(count_target(base, "/api/chat/v1/server"), 1u);
  ASSERT_EQ(moved.request_count(), 1u);
  EXPECT_EQ(moved.requests()[0].body, "{}") << "the repeat carries the same body";
  EXPECT_EQ(moved.requests()[0].header("authorization"), "Bearer tok-1");
  EXPECT_EQ(current_server(client.state).href(), moved.url());
}

TEST(ApiCall, A421WithoutAMoveIsReturnedAfterOneRequest) {
  TestHttpServer base;
  Client client(base.url());
  // Discovery names the server already in use, so nothing has moved and the 421 itself is the
  // answer.
  serve_base(base, base.origin(), 421);
  auto reply = api_call(client.state, "GET", "channels", std::nullopt, "", true);
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(reply->status, 421);
  EXPECT_EQ(text(reply->body), R"({"from":"base"})");
  EXPECT_EQ(count_target(base, "/api/chat/v1/channels"), 1u);
  EXPECT_EQ(count_target(base, "/api/chat/v1/server"), 1u);
}

TEST(ApiCall, TwoAnswers421GiveTheSecondAndAskRediscoveryOnce) {
  TestHttpServer base;
  TestHttpServer moved;
  // The new server answers 421 as well. The caller gets this second answer, recognisable by its
  // body, instead of another round of discovery and repeat.
  moved.always(Scripted::json(421, R"({"from":"moved"})"));
  serve_base(base, moved.origin(), 421);
  Client client(base.url());
  auto reply = api_call(client.state, "GET", "channels", std::nullopt, "", true);
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(reply->status, 421);
  EXPECT_EQ(text(reply->body), R"({"from":"moved"})");
  EXPECT_EQ(count_target(base, "/api/chat/v1/server"), 1u);
  EXPECT_EQ(moved.request_count(), 1u);
}

// A silent move while several requests are in flight: every one of them meets 421, but only
// one rediscovery can be the one that changes the server. The first answer comes at once;
// the others only after that rediscovery has moved the server, so each of their own
// rediscoveries finds nothing new. Every call is still repeated at the new server.
TEST(ApiCall, RequestsInFlightDuringAMoveAreAllRepeatedAtTheNewServer) {
  TestHttpServer base;
  TestHttpServer moved;
  moved.always(Scripted::json(200, R"({"from":"moved"})"));
  const std::string origin = moved.origin();
  base.on([origin](const CapturedRequest& r) {
    if (r.target == "/api/chat/v1/server") return Scripted::json(200, R"({"origin":")" + origin + R"("})");
    Scripted gone = Scripted::json(421, R"({"from":"base"})");
    // Call 0 is answered at once and moves the server. The others get their 421 after 700 ms,
    // which leaves time for that move to be complete.
    if (r.target != "/api/chat/v1/channels?n=0") gone.delay = std::chrono::milliseconds(700);
    return gone;
  });
  Client client(base.url());
  constexpr int kCalls = 6;
  // Sized before the threads start: each thread writes its own element, so no lock is needed and
  // nothing is reallocated. An element left empty marks a failed call and does not equal 200
  // below.
  std::vector<std::optional<int>> statuses(kCalls);
  std::vector<std::thread> threads;
  for (int i = 0; i < kCalls; ++i) {
    threads.emplace_back([&, i] {
      auto reply = api_call(client.state, "GET", "channels?n=" + std::to_string(i), std::nullopt, "", true);
      if (reply.ok()) statuses[i] = reply->status;
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kCalls; ++i) EXPECT_EQ(statuses[i], 200) << "call " << i;
  // Six calls make exactly six requests here: none is lost and none is repeated twice.
  EXPECT_EQ(moved.request_count(), static_cast<std::size_t>(kCalls)) << "each call repeated once";
  EXPECT_EQ(current_server(client.state).href(), moved.url());
  // At most one rediscovery per call.
  EXPECT_LE(count_target(base, "/api/chat/v1/server"), static_cast<std::size_t>(kCalls));
}

// A 421 from a server that was already replaced before the answer came: the request goes to
// the current server without asking for rediscovery again.
TEST(ApiCall, A421FromAServerMovedMeanwhileIsRepeatedWithoutRediscovery) {
  TestHttpServer base;
  TestHttpServer moved;
  moved.always(Scripted::json(200, R"({"from":"moved"})"));
  Client client(base.url());
  const std::string next = moved.url();
  base.on([&client, next](const CapturedRequest& r) {
    // A trap: a client that did ask for discovery would be sent to another address instead of
    // `moved`.
    if (r.target == "/api/chat/v1/server") return Scripted::json(200, R"({"origin":"http://127.0.0.1:9"})");
    // Runs before the 421 is returned, so by the time the client reads the answer the server it
    // had asked is no longer the current one.
    client.state.set_server(*normalize_base_url(next));  // someone else moved it while we waited
    return Scripted::json(421, R"({"from":"base"})");
  });
  auto reply = api_call(client.state, "GET", "channels", std::nullopt, "", true);
  ASSERT_TRUE(reply.ok()) << reply.error();
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(count_target(base, "/api/chat/v1/server"), 0u);
  // Together with the zero discoveries above, this shows that the repeat went straight to the
  // server already set.
  EXPECT_EQ(moved.request_count(), 1u);
}

TEST(ApiCall, AnUnreachableServerFailsAtOnceWithoutRepeatOrRediscovery) {
  TestHttpServer base;
  // The base server stays up and would answer, so its request count of 0 proves that no discovery
  // was tried.
  base.always(Scripted::json(200, "{}"));
  Client client(base.url());
  TestHttpServer gone;
  // The URL is taken while the server still runs; stopping it then leaves an address where nothing
  // listens.
  const std::string gone_url = gone.url();
  gone.stop();
  client.state.set_server(*normalize_base_url(gone_url));
  const auto start = std::chrono::steady_clock::now();
  auto reply = api_call(client.state, "GET", "channels", std::nullopt, "", true);
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error(), kUnreachable);
  // Pins the message's length, so a change to its text has to be made here too.
  EXPECT_EQ(kUnreachable.size(), 58u);
  // The bound is generous for slow machines, yet it would catch a client that waits for a time-out
  // before giving up.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(base.request_count(), 0u) << "no rediscovery";
}

TEST(ApiRequest, BrokenAnswersAreTransportFailures) {
  Scripted garbage;
  garbage.raw = "this is not HTTP at all\r\n\r\n";
  Scripted cut = Scripted::json(200, std::string(1000, 'x'));
  cut.close_early = true;
  Scripted bad_status;
  bad_status.raw = "HTTP/1.1 abc Nope\r\nContent-Length: 0\r\n\r\n";
  // Three different breaks: no status line at all, a body that ends early, and a status that is
  // not a number. Each gets a server of its own, and all must end in the same error, not in a
  // partial reply.
  for (const Scripted& s : {garbage, cut, bad_status}) {
    TestHttpServer server;
    server.always(s);
    Client client(server.url());
    auto reply = api_call(client.state, "GET", "channels", std::nullopt, "", true);
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.error(), kUnreachable);
  }
}

TEST(ApiRequest, ABodyOverTheLimitIsCutAtTheLimit) {
  TestHttpServer server;
  // One byte more than the limit is enough to show the cut. The call still succeeds here, unlike a
  // body asked for whole, which is refused when it is too long.
  server.always(Scripted::json(200, std::string(API_BODY_LIMIT + 1, 'b')));
  Client client(server.url());
  auto reply = api_call(client.state, "GET", "big", std::nullopt, "", true);
  ASSERT_TRUE(reply.ok()) << reply.error();
  EXPECT_EQ(reply->body.size(), API_BODY_LIMIT);

  // An endless body ends the same way and never holds the caller.
  Scripted endless;
  endless.endless = true;
  // Replaces the earlier script on the same server. If the limit did not end the transfer, this
  // call would go on without end.
  server.always(endless);
  auto endless_reply = api_call(client.state, "GET", "endless", std::nullopt, "", true);
  ASSERT_TRUE(endless_reply.ok()) << endless_reply.error();
  EXPECT_EQ(endless_reply->body.size(), API_BODY_LIMIT);
}

// The room taken for a body follows the length its head announces, but only a plain decimal
// length counts, and never more room than the bound: the head is the server's word.
TEST(ReserveAnnounced, TakesTheAnnouncedLengthWithinTheBoundOnly) {
  const std::size_t bound = 1000;
  // A length above the bound is lowered to it: 4000000000 takes 1000. One too large for an integer
  // takes nothing at all. "0x258" is 600 in hexadecimal and still takes nothing, since the text
  // must be plain decimal digits.
  const struct {
    const char* label;
    std::optional<std::string> length;
    std::size_t limit;
    std::size_t room;  // the capacity taken (a fresh buffer gets exactly what it reserves)
  } cases[] = {
      {"an honest length", "600", bound, 600},
      {"exactly the bound", "1000", bound, 1000},
      {"a length past the bound: the bound", "4000000000", bound, bound},
      {"a length past any integer", "99999999999999999999999", bound, 0},
      {"no bound: nothing taken", "600", 0, 0},
      {"no length", std::nullopt, bound, 0},
      {"empty", "", bound, 0},
      {"zero", "0", bound, 0},
      {"negative", "-600", bound, 0},
      {"signed", "+600", bound, 0},
      {"with a space", "600 ", bound, 0},
      {"not decimal", "0x258", bound, 0},
      {"two lengths in one", "600, 600", bound, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    base::HttpHeaders headers{{"Content-Type", "application/octet-stream"}};
    if (c.length) headers.emplace_back("content-length", *c.length);
    // A new buffer for each case, since capacity taken in an earlier one would carry over and hide
    // a missing reservation.
    base::Bytes body;
    reserve_announced(body, headers, c.limit);
    EXPECT_EQ(body.capacity(), c.room);
    // Room is only reserved; the size stays 0, so arriving bytes are appended from the start.
    EXPECT_TRUE(body.empty());
  }
}

// A head may announce far more than its body brings (a chunked body beside a length): the body
// arrives as it is, and the room it left empty is given back rather than held with the answer.
TEST(HttpExchange, AHeadThatOverstatesItsBodyHoldsNoRoomBeyondIt) {
  Scripted lying;
  // The head announces 30,000,000 bytes and the chunks bring 5. With both headers present the
  // chunked framing decides where the body ends.
  lying.raw =
      "HTTP/1.1 200 OK\r\nContent-Length: 30000000\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
      "5\r\nhello\r\n0\r\n\r\n";
  TestHttpServer server;
  server.always(lying);
  Client client(server.url());
  auto reply = api_call(client.state, "GET", "attachments/x", std::nullopt, "", true, {},
                        std::optional<std::size_t>(std::size_t{64} << 20));
  ASSERT_TRUE(reply.ok()) << reply.error();
  EXPECT_EQ(text(reply->body), "hello");
  // The call's bound of 64 MiB lies above the announced length, so the bound alone would not
  // prevent a large reservation. Less than 1 MiB may remain with the reply.
  EXPECT_LT(reply->body.capacity(), std::size_t{1} << 20);
}

// A body held whole: a chunked one over the bound is refused, never cut; with a memory
// budget, a body waits for room until its request's deadline, and is never held beside
// others past the budget's total.
TEST(WholeBody, ABodyTakesItsRoomFromTheBudgetAndWaitsForIt) {
  const std::size_t kib = 1024;
  TestHttpServer server;
  server.on([&](const CapturedRequest& r) {
    Scripted s;
    s.body = std::string(r.target.ends_with("long") ? 300 * kib : 500 * kib, 'w');
    // "long" and "chunked" come without a length, so their size is known only as they arrive,
    // while "announced" states its 500 KiB in the head. Both ways must keep to the same budget.
    s.chunked = r.target.ends_with("chunked") || r.target.ends_with("long");
    return s;
  });
  Client client(server.url());
  MemoryBudget budget(kib * kib);
  // Holds a pointer to `budget`, not a copy, so the budget must outlive every call made with it.
  const std::optional<WholeBody> whole = WholeBody{&budget, client.dir.path()};
  // The deadline covers the whole request, including the time a body spends waiting for room in
  // the budget.
  auto fetch = [&](const char* path, std::size_t bound, std::chrono::milliseconds deadline) {
    ApiTimeouts timeouts;
    timeouts.total = deadline;
    return api_call(client.state, "GET", path, std::nullopt, "", true, timeouts, std::optional<std::size_t>(bound),
                    whole);
  };
  const std::size_t bound = 512 * kib;

  // 300 KiB against a bound of 256 KiB. This runs while the budget is still free, so the refusal
  // comes from the bound and not from a lack of room.
  auto over = fetch("long", 256 * kib, std::chrono::seconds(60));
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error(), kAnswerTooLong);

  // Holding 600 of the 1024 KiB leaves 424, too little for a body of 500 KiB, so the calls below
  // must wait.
  auto held = budget.take(600 * kib, std::chrono::steady_clock::time_point::max(), nullptr);
  ASSERT_TRUE(held.has_value());
  // No room before the deadline: no answer.
  for (const char* path : {"announced", "chunked"}) {
    auto late = fetch(path, bound, std::chrono::milliseconds(300));
    ASSERT_FALSE(late.ok()) << path;
    // Waiting in vain looks to the caller like an unreachable server, not like an answer that is
    // too long.
    EXPECT_EQ(late.error(), kUnreachable) << path;
  }
  held.reset();
  // Room given back while the body waits: it goes on and arrives whole.
  for (const char* path : {"announced", "chunked"}) {
    SCOPED_TRACE(path);
    auto again = budget.take(600 * kib, std::chrono::steady_clock::time_point::max(), nullptr);
    ASSERT_TRUE(again.has_value());
    std::optional<base::Result<HttpReply>> outcome;
    // The call needs a thread of its own, because it blocks until this thread gives the room back.
    std::thread call([&] { outcome.emplace(fetch(path, bound, std::chrono::seconds(60))); });
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The room is released only after the call is seen waiting; released earlier, the call might
    // never have had to wait. The time limit keeps a client that does not wait from hanging the
    // test.
    while (budget.waiting() == 0 && std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Deliberately not an ASSERT: that would leave the function before the join, and destroying a
    // joinable thread ends the program.
    EXPECT_EQ(budget.waiting(), 1u);
    again->release();
    // `outcome` is written by the other thread and may be read only after this join.
    call.join();
    ASSERT_TRUE(outcome && outcome->ok()) << (outcome ? outcome->error() : "no outcome");
    EXPECT_EQ((*outcome)->body.size(), 500 * kib);
    // Capacity and booked room both equal the body's 500 KiB, for the chunked body too, so no
    // spare room stays with the reply.
    EXPECT_EQ((*outcome)->body.capacity(), 500 * kib);
    EXPECT_EQ((*outcome)->room.bytes(), 500 * kib);
  }
  // Holding the 600 and the 500 KiB together would make 1100, more than the total of 1024, and the
  // peak would show it.
  EXPECT_LE(budget.peak(), budget.total());
  // The replies have gone out of scope by now, and the room each one held has returned with them.
  EXPECT_EQ(budget.in_use(), 0u);
  // More than the whole budget can ever hold.
  MemoryBudget small(100 * kib);
  const std::optional<WholeBody> tight = WholeBody{&small, client.dir.path()};
  auto too_big = api_call(client.state, "GET", "announced", std::nullopt, "", true, {},
                          std::optional<std::size_t>(bound), tight);
  ASSERT_FALSE(too_big.ok());
  EXPECT_EQ(too_big.error(), kAnswerTooLong);
}

TEST(ApiRequest, AStalledServerEndsTheRequestAfterTheStallTimeOut) {
  Scripted silent;
  silent.stall = true;
  // Stops after 10 of 100 body bytes, so the stall is also tested after the head has arrived, not
  // just before it.
  Scripted half = Scripted::json(200, std::string(100, 'x'));
  half.stall_after = 10;
  // The second value, 300 ms, is the stall time-out that the lower bound on `took` checks; the
  // first is much longer, so the two are easy to tell apart.
  const ApiTimeouts quick{std::chrono::milliseconds(2000), std::chrono::milliseconds(300)};
  for (const Scripted& s : {silent, half}) {
    TestHttpServer server;
    server.always(s);
    Client client(server.url());
    const auto start = std::chrono::steady_clock::now();
    auto reply = api_call(client.state, "GET", "slow", std::nullopt, "", true, quick);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.error(), kUnreachable);
    // The lower bound shows that the client really waited for the stall time-out and did not fail
    // for another reason at once.
    EXPECT_GE(took, std::chrono::milliseconds(300));
    EXPECT_LT(took, std::chrono::seconds(4));
  }
  // A slow answer that keeps moving is not a stall: the time-out is per wait, not overall.
  TestHttpServer server;
  Scripted late = Scripted::json(200, "{}");
  // 150 ms is half the stall time-out, so the answer arrives in time.
  late.delay = std::chrono::milliseconds(150);
  server.always(late);
  Client client(server.url());
  auto reply = api_call(client.state, "GET", "slow", std::nullopt, "", true, quick);
  ASSERT_TRUE(reply.ok()) << reply.error();
}

TEST(ApiRequest, TakesNoProxyFromTheEnvironment) {
  TestHttpServer server;
  server.always(Scripted::json(200, R"({"direct":true})"));
  // A working server in the proxy's place: if a variable were obeyed, its 502 body would come back
  // and its request count would rise.
  TestHttpServer proxy;
  proxy.always(Scripted::json(502, R"({"proxy":true})"));
  for (const char* name : {"http_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) {
    ::setenv(name, proxy.url().c_str(), 1);
  }
  Client client(server.url());
  auto reply = api_call(client.state, "GET", "channels", std::nullopt, "", true);
  // Removed before the first ASSERT, which may leave the function and would let the variables leak
  // into later tests.
  for (const char* name : {"http_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) ::unsetenv(name);
  ASSERT_TRUE(reply.ok()) << reply.error();
  EXPECT_EQ(text(reply->body), R"({"direct":true})");
  EXPECT_EQ(proxy.request_count(), 0u);
}

TEST(HttpExchange, SpeaksOnlyHttpAndHttps) {
  testing::ScratchDir dir;
  const std::string local_file = "file://" + (dir.path() / "secret").string();
  // The file really exists and has content, so a failure to fetch it comes from its scheme and not
  // from a missing file.
  std::FILE* f = std::fopen((dir.path() / "secret").c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fputs("local secret", f);
  std::fclose(f);
  TestHttpServer server;
  server.always(Scripted::json(200, "{}"));
  // The other URLs point at a live server, so a client that accepted their schemes would reach it
  // and be counted.
  const std::string port = std::to_string(server.port());
  for (const std::string& url : {local_file, "ftp://127.0.0.1:" + port + "/", "gopher://127.0.0.1:" + port + "/",
                                 "dict://127.0.0.1:" + port + "/x"}) {
    HttpRequest request;
    request.method = "GET";
    request.url = url;
    request.connect_timeout = std::chrono::seconds(2);
    request.total_timeout = std::chrono::seconds(5);
    const HttpOutcome outcome = http_exchange(request);
    EXPECT_FALSE(outcome.response) << url;
  }
  // No connection at all: the schemes are refused before the client connects, not after the
  // server's answer fails to make sense.
  EXPECT_EQ(server.connection_count(), 0u);
}

}  // namespace
}  // namespace lumra::chat
