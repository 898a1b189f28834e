// The live socket against a loopback WebSocket server: socket_connect, socket_send, the
// socket task's frames, keep-alive and endings, TLS verification, and the generation rule
// with sign-out and a second connect.
#include "chat/socket.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/url.hpp"
#include "chat/api_call.hpp"
#include "chat/commands.hpp"
#include "chat/state.hpp"
#include "support/fake_app.hpp"
#include "support/http_server.hpp"
#include "support/scratch_dir.hpp"
#include "support/ws_server.hpp"

namespace lumra::chat {
namespace {

using namespace std::chrono_literals;
using testing::ClientMessage;
using testing::FakeAppHandle;
using testing::WsConnection;
using testing::WsServer;

constexpr auto kWait = 10s;

// Short intervals: ticks every 40 ms, a generous silence limit unless a test wants it.
SocketOptions quick() {
  SocketOptions options;
  options.ping = 40ms;
  options.silence = 5s;
  options.handshake = 5s;
  options.close_wait = 500ms;
  return options;
}

base::Url url_of(const std::string& text) {
  auto url = base::parse_url(text);
  EXPECT_TRUE(url.has_value()) << text;
  return url.value_or(base::Url{});
}

template <class T>
boost::asio::awaitable<void> settle(boost::asio::awaitable<base::Result<T>> task,
                                    std::promise<base::Result<T>>* out) {
  out->set_value(co_await std::move(task));
}

// Runs a command task on the runtime and waits for its answer.
template <class T>
base::Result<T> run(FakeAppHandle& app, boost::asio::awaitable<base::Result<T>> task) {
  std::promise<base::Result<T>> answer;
  auto future = answer.get_future();
  boost::asio::co_spawn(app.runtime().io(), settle(std::move(task), &answer), boost::asio::detached);
  return future.get();
}

// Requests the server saw, for the tests that look at them.
struct Seen {
  std::mutex mutex;
  std::vector<testing::SeenRequest> requests;
  std::vector<ClientMessage> messages;  // every message read by `read_texts`

  void add(const testing::SeenRequest& request) {
    std::lock_guard lock(mutex);
    requests.push_back(request);
  }
  std::vector<testing::SeenRequest> all() {
    std::lock_guard lock(mutex);
    return requests;
  }
};

// A script that completes the socket handshake and then runs `then`; other paths get 404.
WsServer::Script socket_script(std::function<void(WsConnection&)> then,
                               std::shared_ptr<Seen> seen = nullptr) {
  return [then = std::move(then), seen](WsConnection& c) {
    if (!c.read_request()) return;
    if (seen) seen->add(c.request());
    if (c.request().target != SOCKET_PATH) {
      c.respond(404, "{}");
      return;
    }
    if (!c.accept()) return;
    then(c);
  };
}

bool is_ping(const ClientMessage& m) {
  return m.kind == ClientMessage::Kind::text && m.data == kSocketPingFrame;
}

// Reads client messages until `count` texts other than pings came, or the connection ended.
std::vector<std::string> read_texts(WsConnection& c, std::size_t count, int* pings = nullptr) {
  std::vector<std::string> texts;
  while (texts.size() < count) {
    const ClientMessage m = c.read();
    if (m.kind == ClientMessage::Kind::close || m.kind == ClientMessage::Kind::failure) break;
    if (is_ping(m)) {
      if (pings) ++*pings;
      continue;
    }
    texts.push_back(m.data);
  }
  return texts;
}

struct Closed {
  int code = -1;
  std::string reason;
};

class SocketTest : public ::testing::Test {
 protected:
  void make_chat(const std::string& server_url, std::optional<std::string> token = "token-1") {
    std::optional<Session> session;
    if (token) session = Session{*token, "device-7", 42};
    chat = std::make_shared<ChatState>(url_of(server_url), scratch.path(), session);
    // The page's bridge: acknowledges every batch as it is handed over, unless the test holds
    // the acknowledgements back.
    // The hook holds what it reads: a connection's work can outlive the test that started it.
    app->set_on_emit([acknowledges = page_acknowledges, weak = std::weak_ptr<ChatState>(chat)](
                         const testing::EmittedEvent& e) {
      if (e.event != "chat" || !acknowledges->load()) return;
      if (auto held = weak.lock()) held->page_flow.acknowledge(batch_of(e.json_payload));
    });
  }

  // The number of a `chat` batch.
  static std::uint64_t batch_of(const std::string& payload) {
    return nlohmann::json::parse(payload).at("batch").get<std::uint64_t>();
  }

  base::Result<nlohmann::ordered_json> connect(SocketOptions options = quick()) {
    return run(*app, socket_connect(app, chat, std::move(options)));
  }

  std::vector<std::string> payloads(std::string_view event) const {
    std::vector<std::string> out;
    for (const auto& e : app->events()) {
      if (e.event == event) out.push_back(e.json_payload);
    }
    return out;
  }

  // Waits until `pred` holds for the events so far.
  bool wait_events(const std::function<bool()>& pred, std::chrono::milliseconds limit = kWait) const {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }

  std::size_t count_open() const {
    std::size_t n = 0;
    for (const auto& p : payloads("socket")) n += p == socket_open_payload() ? 1 : 0;
    return n;
  }

  std::vector<Closed> closes() const {
    std::vector<Closed> out;
    for (const auto& p : payloads("socket")) {
      const auto json = nlohmann::json::parse(p);
      if (json.at("state") == "closed")
        out.push_back({json.at("code").get<int>(), json.at("reason").get<std::string>()});
    }
    return out;
  }

  std::optional<Closed> wait_closed(std::chrono::milliseconds limit = kWait) const {
    if (!wait_events([&] { return !closes().empty(); }, limit)) return std::nullopt;
    return closes().front();
  }

  // The texts of every `chat` event so far, in order; each event is a batch
  // ({"frames":[texts…],"batch":n}).
  std::vector<std::string> chats() const {
    std::vector<std::string> out;
    for (const auto& p : payloads("chat")) {
      const auto batch = nlohmann::json::parse(p);
      for (const auto& text : batch.at("frames")) out.push_back(text.get<std::string>());
    }
    return out;
  }

  bool slot_filled() {
    return chat->with_socket([](std::optional<SocketSender>& slot) { return slot.has_value(); });
  }

  // An application whose main thread runs every posted call at once, on the poster's thread.
  static std::shared_ptr<FakeAppHandle> inline_app() {
    auto made = std::make_shared<FakeAppHandle>();
    made->set_run_main_inline(true);
    return made;
  }

  testing::ScratchDir scratch;
  std::shared_ptr<std::atomic<bool>> page_acknowledges = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<FakeAppHandle> app = inline_app();
  std::shared_ptr<ChatState> chat;
};

// ---- pure pieces -------------------------------------------------------------------------

TEST(SocketAddress, SchemeFollowsTheServerAndOnlyThePathChanges) {
  struct Row {
    const char* server;
    const char* expected;
  } rows[] = {
      {"https://chat.example.org/", "wss://chat.example.org/api/chat/v1/ws"},
      {"http://localhost:8080/", "ws://localhost:8080/api/chat/v1/ws"},
      {"https://chat.example.org:8443/", "wss://chat.example.org:8443/api/chat/v1/ws"},
      {"http://127.0.0.1/", "ws://127.0.0.1/api/chat/v1/ws"},
      {"http://[::1]:9000/", "ws://[::1]:9000/api/chat/v1/ws"},
      {"https://user:pw@chat.example.org/", "wss://user:pw@chat.example.org/api/chat/v1/ws"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(websocket_url(url_of(row.server)).href(), row.expected) << row.server;
  }
}

TEST(SocketPayloads, ClosedListsCodeReasonStateInOrder) {
  EXPECT_EQ(socket_open_payload(), R"({"state":"open"})");
  EXPECT_EQ(socket_closed_payload(1000, ""), R"({"code":1000,"reason":"","state":"closed"})");
  EXPECT_EQ(socket_closed_payload(4421, "moved \"away\"\n"),
            R"({"code":4421,"reason":"moved \"away\"\n","state":"closed"})");
  EXPECT_EQ(socket_closed_payload(65535, "é"), "{\"code\":65535,\"reason\":\"é\",\"state\":\"closed\"}");
}

// Batches in flight to the page: an acknowledgement covers every batch up to its number, a
// repeated or a late one changes nothing, a number beyond the last sent counts as the last,
// and a fresh start forgets everything in flight. Every change that frees room wakes.
TEST(PageFlow, AcknowledgementsCoverEarlierBatchesAndAFreshStartForgetsAll) {
  PageFlow flow;
  int woken = 0;
  auto room = flow.on_room([&] { ++woken; });
  EXPECT_EQ(flow.send(10), 1u);
  EXPECT_EQ(flow.send(20), 2u);
  EXPECT_EQ(flow.send(30), 3u);
  EXPECT_TRUE(flow.behind(3, 1000));
  EXPECT_TRUE(flow.behind(10, 60));
  EXPECT_FALSE(flow.behind(4, 61));
  flow.acknowledge(2);
  EXPECT_EQ(flow.batches_in_flight(), 1u);
  EXPECT_EQ(flow.bytes_in_flight(), 30u);
  EXPECT_EQ(woken, 1);
  flow.acknowledge(1);  // late: nothing left to free
  flow.acknowledge(2);  // repeated
  EXPECT_EQ(flow.batches_in_flight(), 1u);
  EXPECT_EQ(woken, 1);
  flow.acknowledge(1'000);  // beyond the last sent
  EXPECT_EQ(flow.batches_in_flight(), 0u);
  EXPECT_EQ(woken, 2);
  EXPECT_EQ(flow.send(5), 4u);  // numbers go on
  flow.start_afresh();
  EXPECT_EQ(flow.batches_in_flight(), 0u);
  EXPECT_EQ(flow.bytes_in_flight(), 0u);
  EXPECT_EQ(woken, 3);
  room.reset();  // a dropped waker is not run again
  flow.send(1);
  flow.acknowledge(5);
  EXPECT_EQ(woken, 3);
  // A reader that asks and is held is counted.
  EXPECT_FALSE(flow.hold_reader(2, 100));
  flow.send(1);
  flow.send(1);
  EXPECT_TRUE(flow.hold_reader(2, 100));
  EXPECT_EQ(flow.holds(), 1u);
}

// Every byte below 0x80, quotes and backslashes among them, and text beyond ASCII: the same
// JSON value as the JSON library writes.
TEST(SocketPayloads, TextsAreEscapedAsTheJsonLibraryReadsThem) {
  std::string every_ascii;
  for (int c = 0; c < 0x80; ++c) every_ascii.push_back(static_cast<char>(c));
  const std::string rows[] = {"", "plain", every_ascii, "ünïcødé ✓ 𝄞", std::string(100'000, '\x01'),
                              "\"quoted\" \\ end\\"};
  for (const auto& text : rows) {
    std::string out = "prefix";
    append_json_string(out, text);
    ASSERT_EQ(out.substr(0, 6), "prefix");
    EXPECT_EQ(nlohmann::json::parse(out.substr(6)).get<std::string>(), text);
  }
  std::string out;
  append_json_string(out, std::string("a\x01\n\"", 4));
  EXPECT_EQ(out, R"("a\u0001\n\"")");
}

TEST(SocketPayloads, CloseCodesFromFiveThousandOnAreProtocolErrors) {
  struct Row {
    std::uint16_t code;
    std::uint16_t reported;
  } rows[] = {{1000, 1000}, {1012, 1012}, {4000, 4000}, {4421, 4421}, {4999, 4999},
              {5000, 1002}, {5001, 1002}, {40000, 1002}, {65535, 1002}};
  for (const auto& row : rows) EXPECT_EQ(reported_close_code(row.code), row.reported) << row.code;
}

TEST(SocketPayloads, RefusalNamesTheStatusAndItsPhrase) {
  struct Row {
    unsigned status;
    const char* reason;
  } rows[] = {
      {401, "the server refused the socket (HTTP 401 Unauthorized)"},
      {404, "the server refused the socket (HTTP 404 Not Found)"},
      {200, "the server refused the socket (HTTP 200 OK)"},
      {503, "the server refused the socket (HTTP 503 Service Unavailable)"},
      {421, "the server refused the socket (HTTP 421 Misdirected Request)"},
      {299, "the server refused the socket (HTTP 299 <unknown status code>)"},
      {499, "the server refused the socket (HTTP 499 <unknown status code>)"},
      {999, "the server refused the socket (HTTP 999 <unknown status code>)"},
  };
  for (const auto& row : rows) EXPECT_EQ(socket_refused_reason(row.status), row.reason) << row.status;
}

// ---- commands without a connection -------------------------------------------------------

TEST_F(SocketTest, ConnectWithoutSessionRejectsAndChangesNothing) {
  make_chat("http://127.0.0.1:9/", std::nullopt);
  const auto answer = connect();
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error(), kSocketSignInAgain);
  EXPECT_EQ(chat->socket_generation.load(), 0u);
  EXPECT_FALSE(slot_filled());
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(app->events().empty());
}

TEST_F(SocketTest, SendWithoutQueueRejects) {
  make_chat("http://127.0.0.1:9/");
  const auto answer = socket_send(chat, "{}");
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error(), kSocketReconnecting);
}

// A token that would end the header is refused before anything is sent; a tab is allowed.
TEST_F(SocketTest, TokenMustBeAValidHeaderValue) {
  struct Row {
    const char* name;
    std::string token;
    bool opens;
  } rows[] = {
      {"line break", "abc\r\nX-Injected: 1", false},
      {"line feed", "abc\nX-Injected: 1", false},
      {"nul", std::string("ab\0c", 4), false},
      {"delete", "abc\x7f", false},
      {"tab", "ab\tc", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    app = inline_app();
    auto seen = std::make_shared<Seen>();
    WsServer server(socket_script([](WsConnection& c) { c.send_close(1000, "done"); }, seen));
    make_chat(server.server_url(), row.token);
    ASSERT_TRUE(connect().ok());
    const auto closed = wait_closed();
    ASSERT_TRUE(closed);
    if (row.opens) {
      EXPECT_EQ(closed->code, 1000);
      ASSERT_EQ(seen->all().size(), 1u);
      EXPECT_EQ(seen->all()[0].headers.at("authorization"), "Bearer " + row.token);
    } else {
      EXPECT_EQ(closed->code, 1006);
      EXPECT_EQ(closed->reason, kSocketBadHeader);
      EXPECT_EQ(count_open(), 0u);
      EXPECT_EQ(server.connections(), 0);
    }
  }
}

// ---- an open connection ------------------------------------------------------------------

TEST_F(SocketTest, HandshakeCarriesTokenAndUserAgentAndFramesPassUnchanged) {
  auto seen = std::make_shared<Seen>();
  const std::vector<std::string> frames = {R"({"type":"message","channel":1})", "  { \"type\" : \"x\" }  ",
                                           "not json at all", "ünïcødé ✓", std::string(70'000, 'z'),
                                           std::string("\x01\x1f\t\n\r\b\f \"\\ \x7f")};
  WsServer server(socket_script(
      [&frames](WsConnection& c) {
        for (const auto& f : frames) c.send_text(f);
        c.send_binary("\x01\x02");
        c.send_text("last");
        c.send_close(1000, "");
      },
      seen));
  make_chat(server.server_url());
  ASSERT_TRUE(connect().ok());
  const auto closed = wait_closed();
  ASSERT_TRUE(closed);

  const auto requests = seen->all();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/api/chat/v1/ws");
  EXPECT_EQ(requests[0].headers.at("authorization"), "Bearer token-1");
  EXPECT_EQ(requests[0].headers.at("user-agent"), CLIENT_USER_AGENT);
  EXPECT_EQ(requests[0].headers.at("host"), "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(requests[0].headers.at("upgrade"), "websocket");
  EXPECT_EQ(requests[0].headers.at("sec-websocket-version"), "13");

  auto expected = frames;
  expected.push_back("last");
  EXPECT_EQ(chats(), expected);  // in order, unchanged, the binary frame not passed on
  // "open" first, then the chat frames, then "closed".
  const auto events = app->events();
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events.front().event, "socket");
  EXPECT_EQ(events.front().json_payload, socket_open_payload());
  EXPECT_EQ(events.back().json_payload, socket_closed_payload(1000, ""));
  EXPECT_EQ(closes().size(), 1u);
  EXPECT_FALSE(slot_filled());
}

TEST_F(SocketTest, QueuedTextsGoOutInOrderAfterOpenAlongsidePings) {
  std::vector<std::string> received;
  int pings = 0;
  WsServer server([&](WsConnection& c) {
    if (!c.read_request()) return;
    std::this_thread::sleep_for(150ms);  // the page queues while the socket is connecting
    if (!c.accept()) return;
    received = read_texts(c, 4, &pings);
    // The first ping is due at once, but a busy machine may run the socket's tick after the
    // texts it had queued by then: it is waited for, not expected before the last text.
    while (pings == 0) {
      const ClientMessage m = c.read();
      if (!is_ping(m)) break;
      ++pings;
    }
    c.send_close(1000, "");
  });
  make_chat(server.server_url());
  ASSERT_TRUE(connect().ok());
  for (const char* text : {"one", "two", "three"}) EXPECT_TRUE(socket_send(chat, text).ok());
  ASSERT_TRUE(wait_events([&] { return count_open() == 1; }));
  EXPECT_TRUE(socket_send(chat, std::string(100'000, 'q')).ok());
  ASSERT_TRUE(wait_closed());
  ASSERT_EQ(received.size(), 4u);
  EXPECT_EQ(received[0], "one");
  EXPECT_EQ(received[1], "two");
  EXPECT_EQ(received[2], "three");
  EXPECT_EQ(received[3], std::string(100'000, 'q'));
  EXPECT_GE(pings, 1);  // the first tick is due at once
}

TEST_F(SocketTest, PingsFollowEveryPeriodWhileTheServerIsHeard) {
  std::vector<std::chrono::steady_clock::time_point> at;
  WsServer server(socket_script([&](WsConnection& c) {
    const auto start = std::chrono::steady_clock::now();
    while (at.size() < 5) {
      const ClientMessage m = c.read();
      if (!is_ping(m)) break;
      at.push_back(std::chrono::steady_clock::now());
      c.send_text(R"({"type":"pong"})");
    }
    (void)start;
    c.send_close(1000, "");
  }));
  make_chat(server.server_url());
  ASSERT_TRUE(connect().ok());
  ASSERT_TRUE(wait_closed());
  ASSERT_EQ(at.size(), 5u);
  // Four periods of 40 ms lie between the first ping and the fifth.
  EXPECT_GE(at[4] - at[0], 4 * 40ms - 10ms);
  EXPECT_EQ(chats().size(), 5u);
}

// A long queue does not hold the keep-alive back: ticks that fall due while texts are being
// written go out between them.
TEST_F(SocketTest, BusyQueueDoesNotStarveTheTimer) {
  constexpr int kTexts = 5000;
  std::vector<int> ping_positions;  // how many texts had arrived before each ping
  int texts = 0;
  std::promise<void> all_queued;
  auto queued = all_queued.get_future().share();
  WsServer server([&](WsConnection& c) {
    if (!c.read_request()) return;
    queued.wait_for(kWait);  // every text is queued before the socket opens
    if (!c.accept()) return;
    while (texts < kTexts) {
      const ClientMessage m = c.read();
      if (m.kind == ClientMessage::Kind::close || m.kind == ClientMessage::Kind::failure) break;
      if (is_ping(m)) {
        ping_positions.push_back(texts);
      } else {
        ++texts;
      }
    }
    c.send_close(1000, "");
  });
  make_chat(server.server_url());
  SocketOptions options = quick();
  options.ping = 1ms;
  options.handshake = 60s;  // the server answers once the test has queued everything
  ASSERT_TRUE(connect(options).ok());
  const std::string text(1024, 't');
  for (int i = 0; i < kTexts; ++i) ASSERT_TRUE(socket_send(chat, text).ok());
  EXPECT_EQ(count_open(), 0u);
  all_queued.set_value();
  ASSERT_TRUE(wait_closed());
  ASSERT_EQ(texts, kTexts);
  int between = 0;
  for (const int at : ping_positions) between += at > 0 && at < kTexts ? 1 : 0;
  EXPECT_GT(between, 0) << "every ping came before the first text or after the last";
}

// Frames other than text renew the server's sign of life; silence ends the connection.
TEST_F(SocketTest, SilenceEndsWith4000UnlessAnyFrameArrives) {
  struct Row {
    const char* name;
    std::function<void(WsConnection&)> server;
    int code;
  } rows[] = {
      {"silent", [](WsConnection& c) { c.hold(3s); }, 4000},
      {"only pings",
       [](WsConnection& c) {
         for (int i = 0; i < 20; ++i) {
           c.send_ping();
           std::this_thread::sleep_for(30ms);
         }
         c.send_close(4100, "");
       },
       4100},
      {"only binary",
       [](WsConnection& c) {
         for (int i = 0; i < 20; ++i) {
           c.send_binary("b");
           std::this_thread::sleep_for(30ms);
         }
         c.send_close(4100, "");
       },
       4100},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    app = inline_app();
    WsServer server(socket_script(row.server));
    make_chat(server.server_url());
    SocketOptions options = quick();
    options.ping = 30ms;
    options.silence = 150ms;  // the server's 600 ms of pings outlast it several times
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(connect(options).ok());
    const auto closed = wait_closed();
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->code, row.code);
    EXPECT_EQ(closed->reason, "");
    if (row.code == 4000) {
      // Given up at the first tick after more than 150 ms of silence.
      EXPECT_GE(std::chrono::steady_clock::now() - started, 150ms);
      EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    }
    EXPECT_TRUE(chats().empty());
  }
}

// ---- the endings ---------------------------------------------------------------------------

TEST_F(SocketTest, EveryEndingReportsItsCodeAndReasonOnce) {
  // A hostile frame: 16 MiB of control characters, each six bytes once escaped.
  const std::string too_big(16 * 1024 * 1024, '\x01');
  const std::string at_limit_plus_one(kSocketFrameLimit + 1, 'x');
  struct Row {
    const char* name;
    WsServer::Script script;
    int code;
    std::optional<std::string> reason;  // none: any non-empty library text
    std::vector<std::string> chats;
    bool opens = true;
  } rows[] = {
      {"close with code and reason",
       socket_script([](WsConnection& c) { c.send_close(4001, "going away now"); }),
       4001,
       "going away now",
       {}},
      {"service restart", socket_script([](WsConnection& c) { c.send_close(1012, ""); }), 1012, "", {}},
      {"close without payload",
       socket_script([](WsConnection& c) {
         c.send_text("a");
         c.send_empty_close();
       }),
       1000,
       "",
       {"a"}},
      {"stream ends",
       socket_script([](WsConnection& c) {
         c.send_text("b");
         c.drop();
       }),
       1006,
       "",
       {"b"}},
      {"refused 401",
       [](WsConnection& c) {
         if (c.read_request()) c.refuse(401);
       },
       1006,
       "the server refused the socket (HTTP 401 Unauthorized)",
       {},
       false},
      {"refused unknown status",
       [](WsConnection& c) {
         if (c.read_request()) c.refuse(299);
       },
       1006,
       "the server refused the socket (HTTP 299 <unknown status code>)",
       {},
       false},
      {"handshake never answered",
       [](WsConnection& c) {
         if (c.read_request()) c.hold();
       },
       1006,
       std::string(kSocketNoAnswer),
       {},
       false},
      {"TCP accepted, nothing read",
       [](WsConnection& c) { c.hold(); },
       1006,
       std::string(kSocketNoAnswer),
       {},
       false},
      {"closed mid-handshake",
       [](WsConnection& c) {
         if (c.read_request()) c.drop();
       },
       1006,
       std::nullopt,
       {},
       false},
      {"oversized frame, the server holding on",
       socket_script([&too_big](WsConnection& c) {
         c.send_text("before");
         c.send_text(too_big);
         c.send_text(too_big);
         c.hold();
       }),
       1009,
       std::string(kSocketFrameTooLarge),
       {"before"}},
      {"one byte over the limit",
       socket_script([&at_limit_plus_one](WsConnection& c) {
         c.send_text(at_limit_plus_one);
         c.hold();
       }),
       1009,
       std::string(kSocketFrameTooLarge),
       {}},
      // Close frames the protocol does not allow are the server's protocol error; each server
      // then keeps TCP open and reads nothing.
      {"close code 5000",
       socket_script([](WsConnection& c) {
         c.send_raw(testing::raw_close_frame(5000, "odd"));
         c.hold();
       }),
       1002,
       "odd",
       {}},
      {"close code 65535",
       socket_script([](WsConnection& c) {
         c.send_raw(testing::raw_close_frame(65535));
         c.hold();
       }),
       1002,
       "",
       {}},
      {"close code 1005, never sent on the wire",
       socket_script([](WsConnection& c) {
         c.send_raw(testing::raw_close_frame(1005));
         c.hold();
       }),
       1002,
       std::nullopt,
       {}},
      {"close code 999",
       socket_script([](WsConnection& c) {
         c.send_raw(testing::raw_close_frame(999));
         c.hold();
       }),
       1002,
       std::nullopt,
       {}},
      {"close code 4999 passes",
       socket_script([](WsConnection& c) {
         c.send_raw(testing::raw_close_frame(4999, "private"));
         c.hold();
       }),
       4999,
       "private",
       {}},
      {"invalid UTF-8 in a text frame",
       socket_script([](WsConnection& c) {
         c.send_text("fine");
         c.send_text("bad \xc3\x28 bytes");
         c.send_text("never");
         c.hold(3s);
       }),
       1006,
       std::nullopt,
       {"fine"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    app = inline_app();
    WsServer server(row.script);
    make_chat(server.server_url());
    SocketOptions options = quick();
    options.handshake = 300ms;
    ASSERT_TRUE(connect(options).ok());
    const auto closed = wait_closed();
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->code, row.code);
    if (row.reason) {
      EXPECT_EQ(closed->reason, *row.reason);
    } else {
      EXPECT_FALSE(closed->reason.empty());
    }
    EXPECT_EQ(chats(), row.chats);
    EXPECT_EQ(count_open(), row.opens ? 1u : 0u);
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(closes().size(), 1u);  // reported once
    EXPECT_FALSE(slot_filled());
    // After the report the queue is gone.
    EXPECT_EQ(socket_send(chat, "late").error(), kSocketReconnecting);
  }
}

// A close frame from a server that then neither ends TCP nor reads: the connection still ends
// within the closing bound, the page is told the server's code, and sending is refused.
TEST_F(SocketTest, ServerThatClosesButHoldsTheConnectionIsLeftWithinTheBound) {
  struct Row {
    const char* name;
    std::function<void(WsConnection&)> server;
    int code;
    std::string reason;
  } rows[] = {
      {"close frame, then nothing",
       [](WsConnection& c) {
         c.send_raw(testing::raw_close_frame(4001, "bye"));
         c.hold();
       },
       4001, "bye"},
      {"close frame, then more frames and pings",
       [](WsConnection& c) {
         c.send_raw(testing::raw_close_frame(4002, "still here"));
         for (int i = 0; i < 2000; ++i) {
           c.send_raw(testing::raw_frame(1, "after the close"));
           c.send_raw(testing::raw_frame(9, ""));
           c.hold(5ms);
         }
         c.hold();
       },
       4002, "still here"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    app = inline_app();
    WsServer server(socket_script(row.server));
    make_chat(server.server_url());
    SocketOptions options = quick();
    options.close_wait = 200ms;
    options.silence = 60s;
    ASSERT_TRUE(connect(options).ok());
    // The server never ends the connection; only the task's own bound can.
    const auto closed = wait_closed();
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->code, row.code);
    EXPECT_EQ(closed->reason, row.reason);
    EXPECT_TRUE(chats().empty());
    EXPECT_EQ(socket_send(chat, "late").error(), kSocketReconnecting);
  }
}

// The page's main thread takes frames in batches; while it has not taken them, the socket
// reads no further than the backlog bound, and the report of the close comes after the last
// frame.
TEST_F(SocketTest, FramesReachThePageInBoundedBatches) {
  app = std::make_shared<FakeAppHandle>();  // its main thread runs only when the test drains it
  constexpr int kFrames = 5000;
  std::atomic<bool> all_sent{false};
  WsServer server(socket_script([&](WsConnection& c) {
    for (int i = 0; i < kFrames; ++i) c.send_text(std::to_string(i));
    all_sent = true;
    c.send_close(4003, "done");
  }));
  make_chat(server.server_url());
  ASSERT_TRUE(connect().ok());
  // Every frame is on its way (they fit the connection's buffers), and none reached the page.
  ASSERT_TRUE(wait_events([&] { return all_sent.load(); }));
  EXPECT_TRUE(payloads("chat").empty());
  EXPECT_TRUE(closes().empty());
  // Main-thread turns until the close is reported.
  ASSERT_TRUE(wait_events([&] {
    app->drain_main();
    return !closes().empty();
  }));
  std::vector<std::string> texts;
  std::size_t batches = 0;
  for (const auto& payload : payloads("chat")) {
    const auto batch = nlohmann::json::parse(payload);
    ASSERT_TRUE(batch.at("frames").is_array());
    EXPECT_LE(batch.at("frames").size(), kSocketBacklogFrames);
    ++batches;
    EXPECT_EQ(batch.at("batch"), batches);  // numbered in the order handed over
    for (const auto& text : batch.at("frames")) texts.push_back(text.get<std::string>());
  }
  ASSERT_EQ(texts.size(), static_cast<std::size_t>(kFrames));
  for (int i = 0; i < kFrames; ++i) ASSERT_EQ(texts[static_cast<std::size_t>(i)], std::to_string(i));
  EXPECT_GE(batches, static_cast<std::size_t>(kFrames) / kSocketBacklogFrames);
  // The close comes last.
  const auto events = app->events();
  EXPECT_EQ(events.back().json_payload, socket_closed_payload(4003, "done"));
}

// The page's bridge acknowledges each batch once it dispatched its frames. While it does not,
// the socket reads no further than a few batches ahead of it: however many frames the server
// sends, the frames handed over stay bounded and no close is reported. Once the page
// acknowledges, every frame arrives, in order and once, and the close last.
TEST_F(SocketTest, APageThatDoesNotAcknowledgeHoldsTheSocketBack) {
  app = std::make_shared<FakeAppHandle>();  // its main thread runs only when the test drains it
  *page_acknowledges = false;
  constexpr int kFrames = 20'000;
  std::atomic<int> written{0};
  WsServer server(socket_script([&](WsConnection& c) {
    for (int i = 0; i < kFrames; ++i) {
      c.send_text(std::to_string(i));
      written = i + 1;
    }
    c.send_close(4003, "done");
  }));
  make_chat(server.server_url());
  ASSERT_TRUE(connect().ok());
  // The main thread keeps turning; the page acknowledges nothing, and the reader is held.
  ASSERT_TRUE(wait_events([&] {
    app->drain_main();
    return chat->page_flow.holds() > 0;
  }));
  // Whatever the reader had taken in before the page fell behind goes too, and then nothing:
  // the reader goes on only when the page acknowledges or starts afresh.
  app->drain_main();
  const std::size_t held = chats().size();
  EXPECT_LE(payloads("chat").size(), kSocketUnackedBatches + 1);
  EXPECT_LE(held, (kSocketUnackedBatches + 1) * kSocketBacklogFrames);
  EXPECT_LT(held, static_cast<std::size_t>(kFrames));
  EXPECT_TRUE(closes().empty());
  std::printf("the page acknowledged nothing: %zu of %d frames handed over, the server had written %d\n", held,
              kFrames, written.load());

  // The page catches up: it acknowledges what it had, and every batch from then on.
  *page_acknowledges = true;
  chat->page_flow.acknowledge(batch_of(payloads("chat").back()));
  ASSERT_TRUE(wait_events([&] {
    app->drain_main();
    return !closes().empty();
  }));
  const auto texts = chats();
  ASSERT_EQ(texts.size(), static_cast<std::size_t>(kFrames));
  for (int i = 0; i < kFrames; ++i) ASSERT_EQ(texts[static_cast<std::size_t>(i)], std::to_string(i));
  EXPECT_EQ(app->events().back().json_payload, socket_closed_payload(4003, "done"));
  EXPECT_EQ(chat->page_flow.batches_in_flight(), 0u);
}

// What an old page or an old connection was sent is not waited for: a new page (its bridge
// says so when its channel is up) and a new connection start with nothing in flight.
TEST_F(SocketTest, ANewPageOrANewConnectionStartsFresh) {
  for (const bool new_page : {true, false}) {
    SCOPED_TRACE(new_page ? "a new page" : "a new connection");
    app = inline_app();
    *page_acknowledges = false;
    std::atomic<int> accepted{0};
    WsServer server(socket_script([&](WsConnection& c) {
      const int connection = ++accepted;
      for (int i = 0; i < 100; ++i) c.send_text("c" + std::to_string(connection) + "-" + std::to_string(i));
      c.hold();
    }));
    make_chat(server.server_url());
    ASSERT_TRUE(connect().ok());
    ASSERT_TRUE(wait_events([&] { return chat->page_flow.holds() > 0; }));
    const std::size_t held = chats().size();
    EXPECT_LT(held, 100u);
    if (new_page) {
      // What the bridge's taken(0) does.
      chat->page_flow.start_afresh();
      ASSERT_TRUE(wait_events([&] { return chats().size() > held; }));
      EXPECT_EQ(chats()[held], "c1-" + std::to_string(held));
    } else {
      // The old connection is let go (as at a sign-out) and a new one opens while the old
      // batches are still unacknowledged.
      chat->retire_socket();
      ASSERT_TRUE(connect().ok());
      ASSERT_TRUE(wait_events([&] {
        const auto texts = chats();
        return std::find(texts.begin(), texts.end(), "c2-0") != texts.end();
      }));
    }
    server.stop();
  }
}

TEST_F(SocketTest, NameThatDoesNotResolveEndsWith1006AndTheResolverText) {
  make_chat("http://name-that-does-not-exist.invalid:9/");
  ASSERT_TRUE(connect().ok());
  const auto closed = wait_closed();
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->code, 1006);
  EXPECT_FALSE(closed->reason.empty());
  EXPECT_EQ(count_open(), 0u);
}

// ---- the generation rule --------------------------------------------------------------------

TEST_F(SocketTest, SecondConnectWhileConnectingConfirmsAndStartsNothing) {
  WsServer server([](WsConnection& c) {
    if (c.read_request()) c.hold();
  });
  make_chat(server.server_url());
  SocketOptions options = quick();
  options.handshake = 400ms;
  ASSERT_TRUE(connect(options).ok());
  ASSERT_TRUE(server.wait_connections(1));
  ASSERT_TRUE(connect(options).ok());
  EXPECT_EQ(count_open(), 1u);  // the confirmation, at once
  EXPECT_EQ(chat->socket_generation.load(), 1u);
  EXPECT_TRUE(socket_send(chat, "queued while connecting").ok());
  const auto closed = wait_closed();
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->code, 1006);
  EXPECT_EQ(closed->reason, kSocketNoAnswer);
  EXPECT_EQ(server.connections(), 1);
  EXPECT_EQ(count_open(), 1u);
}

// A 4421 close: the report waits for rediscovery; meanwhile the queue is already closed, and
// a new socket_connect supersedes the old task, which then reports nothing.
TEST_F(SocketTest, MovedServerRediscoversBeforeReporting) {
  struct Row {
    const char* name;
    bool reconnect_during_rediscovery;
  } rows[] = {{"reported", false}, {"superseded", true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    app = inline_app();
    WsServer moved_to(socket_script([](WsConnection& c) { c.hold(3s); }));
    std::atomic<bool> discovery_asked{false};
    std::atomic<int> sockets{0};
    const std::string origin = "http://127.0.0.1:" + std::to_string(moved_to.port());
    WsServer server([&](WsConnection& c) {
      if (!c.read_request()) return;
      if (c.request().target == "/api/chat/v1/server") {
        discovery_asked = true;
        std::this_thread::sleep_for(400ms);
        c.respond(200, R"({"origin":")" + origin + R"("})");
        return;
      }
      if (!c.accept()) return;
      // The first socket is told the server moved; a later one stays open.
      if (++sockets == 1) {
        c.send_close(4421, "moved");
      } else {
        c.hold(3s);
      }
    });
    make_chat(server.server_url());
    ASSERT_TRUE(connect().ok());
    ASSERT_TRUE(wait_events([&] { return discovery_asked.load(); }));
    // Ended but not reported yet.
    EXPECT_TRUE(closes().empty());
    EXPECT_EQ(socket_send(chat, "x").error(), kSocketReconnecting);
    if (row.reconnect_during_rediscovery) {
      ASSERT_TRUE(connect().ok());
      EXPECT_EQ(chat->socket_generation.load(), 2u);
      ASSERT_TRUE(wait_events([&] { return sockets.load() == 2; }));
      std::this_thread::sleep_for(700ms);  // the old task's rediscovery has finished
      EXPECT_TRUE(closes().empty());
      EXPECT_TRUE(slot_filled());  // the old task left the new task's sender alone
      EXPECT_EQ(count_open(), 2u);
    } else {
      const auto closed = wait_closed();
      ASSERT_TRUE(closed);
      EXPECT_EQ(closed->code, 4421);
      EXPECT_EQ(closed->reason, "moved");
      // The next connection goes to the rediscovered server.
      EXPECT_EQ(current_server(*chat).href(), origin + "/");
      EXPECT_EQ(websocket_url(current_server(*chat)).port, moved_to.port());
    }
  }
}

// A socket closed with 4421 and an API request meeting 421 at the same move: the socket's
// rediscovery wins the move, and the request, whose own rediscovery then finds nothing new,
// is still repeated at the server the socket moved to.
TEST_F(SocketTest, AnApiCallRacingThe4421RediscoveryIsRepeatedAtTheNewServer) {
  testing::TestHttpServer moved_to;
  moved_to.always(testing::Scripted::json(200, R"({"from":"moved"})"));
  const std::string origin = moved_to.origin();
  WsServer server([&](WsConnection& c) {
    if (!c.read_request()) return;
    if (c.request().target == "/api/chat/v1/server") {
      c.respond(200, R"({"origin":")" + origin + R"("})");
      return;
    }
    if (c.request().target == "/api/chat/v1/channels") {
      // The 421 comes only after the socket's rediscovery has moved the server.
      wait_events([&] { return current_server(*chat).href() != server.server_url(); });
      c.respond(421, R"({"from":"old"})");
      return;
    }
    if (!c.accept()) return;
    c.send_close(4421, "moved");
  });
  make_chat(server.server_url());
  auto call = std::async(std::launch::async, [&] {
    return api_call(*chat, "GET", "channels", std::nullopt, "", true);
  });
  ASSERT_TRUE(connect().ok());
  const auto reply = call.get();
  ASSERT_TRUE(reply.ok()) << reply.error();
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(moved_to.request_count(), 1u);
  const auto closed = wait_closed();
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->code, 4421);
}

// Sign-out while connected: the task sends a close frame without payload and ends silently.
TEST_F(SocketTest, SignOutClosesTheSocketWithoutReport) {
  std::atomic<int> close_code{-1};
  std::atomic<bool> removal_asked{false};
  WsServer server([&](WsConnection& c) {
    if (!c.read_request()) return;
    if (c.request().method == "DELETE") {
      removal_asked = c.request().target == "/api/chat/v1/devices/device-7";
      c.respond(204, "");
      return;
    }
    if (!c.accept()) return;
    c.send_text("hello");
    for (;;) {
      const ClientMessage m = c.read();
      if (m.kind == ClientMessage::Kind::close) {
        close_code = m.close_code;
        return;
      }
      if (m.kind == ClientMessage::Kind::failure) return;
    }
  });
  make_chat(server.server_url());
  ASSERT_TRUE(connect().ok());
  ASSERT_TRUE(wait_events([&] { return chats().size() == 1; }));
  const std::uint64_t before = chat->socket_generation.load();

  const auto answer = run(*app, sign_out(chat));
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_TRUE(removal_asked.load());
  EXPECT_EQ(chat->socket_generation.load(), before + 1);
  EXPECT_FALSE(slot_filled());
  ASSERT_TRUE(wait_events([&] { return close_code.load() != -1; }));
  EXPECT_EQ(close_code.load(), 0);  // a close frame without code or reason
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(closes().empty());
  EXPECT_EQ(socket_send(chat, "x").error(), kSocketReconnecting);
  // Signed out: a new connect is refused.
  EXPECT_EQ(connect().error(), kSocketSignInAgain);
}

// Sign-out while the task is still connecting: it still opens, then ends at once, silently.
TEST_F(SocketTest, SignOutWhileConnectingEndsAfterOpenWithoutReport) {
  std::atomic<int> close_code{-1};
  WsServer server(socket_script([&](WsConnection& c) {
    for (;;) {
      const ClientMessage m = c.read();
      if (m.kind == ClientMessage::Kind::close) {
        close_code = m.close_code;
        return;
      }
      if (m.kind == ClientMessage::Kind::failure) return;
    }
  }));
  make_chat(server.server_url());
  ASSERT_TRUE(connect().ok());
  chat->retire_socket();  // what sign-out does to the socket, before the handshake is through
  ASSERT_TRUE(wait_events([&] { return close_code.load() != -1; }));
  EXPECT_EQ(close_code.load(), 0);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(count_open(), 1u);
  EXPECT_TRUE(closes().empty());
}

// ---- TLS -----------------------------------------------------------------------------------

TEST_F(SocketTest, TlsVerifiesTheCertificateAndTheHostName) {
  const auto trusted = testing::make_test_certificates({"localhost", "127.0.0.1"});
  const auto other_name = testing::make_test_certificates({"other.test"});
  struct Row {
    const char* name;
    const testing::TestCertificates* served;
    bool trust_test_ca;
    const char* host;
    bool opens;
    const char* server_name;
  } rows[] = {
      {"trusted, by name", &trusted, true, "localhost", true, "localhost"},
      {"trusted, by address (no server name sent)", &trusted, true, "127.0.0.1", true, ""},
      {"authority not trusted (system store)", &trusted, false, "localhost", false, ""},
      {"certificate for another name", &other_name, true, "localhost", false, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    app = inline_app();
    auto seen = std::make_shared<Seen>();
    WsServer server(socket_script(
                        [](WsConnection& c) {
                          c.send_text("over tls");
                          c.send_close(4002, "bye");
                        },
                        seen),
                    *row.served);
    make_chat(server.server_url(row.host));
    SocketOptions options = quick();
    if (row.trust_test_ca) options.trust_pem = row.served->ca_pem;
    ASSERT_TRUE(connect(options).ok());
    const auto closed = wait_closed();
    ASSERT_TRUE(closed);
    if (row.opens) {
      EXPECT_EQ(closed->code, 4002);
      EXPECT_EQ(closed->reason, "bye");
      EXPECT_EQ(chats(), std::vector<std::string>{"over tls"});
      ASSERT_EQ(seen->all().size(), 1u);
      EXPECT_EQ(seen->all()[0].server_name, row.server_name);
      EXPECT_EQ(seen->all()[0].headers.at("authorization"), "Bearer token-1");
    } else {
      EXPECT_EQ(closed->code, 1006);
      EXPECT_NE(closed->reason.find("certificate verify failed"), std::string::npos) << closed->reason;
      EXPECT_EQ(count_open(), 0u);
      EXPECT_TRUE(seen->all().empty());  // the token never went out
    }
  }
}

// Over TLS too, a stream that simply ends (no closing alert, no close frame) is 1006 with no
// reason, and a close frame is the server's close.
TEST_F(SocketTest, TlsEndingsMatchThePlainOnes) {
  const auto certificates = testing::make_test_certificates({"localhost"});
  struct Row {
    const char* name;
    WsServer::Script server;
    int code;
    std::string reason;
    bool opens = true;
  } rows[] = {
      {"dropped", socket_script([](WsConnection& c) { c.drop(); }), 1006, ""},
      {"close frame", socket_script([](WsConnection& c) { c.send_close(4420, "r"); }), 4420, "r"},
      {"empty close frame", socket_script([](WsConnection& c) { c.send_empty_close(); }), 1000, ""},
      // The server neither ends TCP nor its TLS session.
      {"close frame, connection held",
       socket_script([](WsConnection& c) {
         c.send_raw(testing::raw_close_frame(4420, "r"));
         c.hold();
       }),
       4420, "r"},
      // The deadline covers the TLS handshake too.
      {"TLS handshake never answered", [](WsConnection& c) { c.hold(); }, 1006, std::string(kSocketNoAnswer),
       false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    app = inline_app();
    WsServer server(row.server, certificates);
    make_chat(server.server_url("localhost"));
    SocketOptions options = quick();
    options.trust_pem = certificates.ca_pem;
    options.handshake = 300ms;
    ASSERT_TRUE(connect(options).ok());
    const auto closed = wait_closed();
    ASSERT_TRUE(closed);
    EXPECT_EQ(count_open(), row.opens ? 1u : 0u);
    EXPECT_EQ(closed->code, row.code);
    EXPECT_EQ(closed->reason, row.reason);
  }
}

}  // namespace
}  // namespace lumra::chat
