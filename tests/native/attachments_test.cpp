// `upload` and `download` through the dispatcher: the header and id rules, the bytes both
// ways, and the answers for every outcome.
#include "chat/attachments.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "chat/api_call.hpp"
#include "chat/dispatch.hpp"
#include "chat/request_lanes.hpp"
#include "support/chat_harness.hpp"
#include "support/http_server.hpp"

namespace lumra::chat {
namespace {

using nlohmann::json;
using testing::Answer;
using testing::bytes_of;
using testing::ChatHarness;
using testing::Scripted;
using testing::TestHttpServer;
using testing::text_of;

const Session kSession{"tok-a", "d2", 2};

TEST(ChannelHeader, AcceptsOnlySigned64BitDecimals) {
  const struct {
    std::string value;
    std::optional<std::int64_t> channel;
  } cases[] = {
      {"42", 42},
      {"+42", 42},
      {"042", 42},
      {"-7", -7},
      {"0", 0},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"", std::nullopt},
      {" 42", std::nullopt},
      {"42 ", std::nullopt},
      {"\t42", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+-1", std::nullopt},
      {"--1", std::nullopt},
      {"1e3", std::nullopt},
      {"1_000", std::nullopt},
      {"4\xC2\xB2", std::nullopt},
      {"\xD9\xA4", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_channel_header(c.value), c.channel) << c.value;
  }
}

TEST(AttachmentId, IsThirtySixHexDigitsOrDashes) {
  const struct {
    std::string id;
    bool valid;
  } cases[] = {
      {"0f8c6a1e-2b3d-4c5e-8f90-a1b2c3d4e5f6", true},
      {"0F8C6A1E-2B3D-4C5E-8F90-A1B2C3D4E5F6", true},
      {std::string(36, '-'), true},
      {std::string(36, 'a'), true},
      {std::string(35, 'a'), false},
      {std::string(37, 'a'), false},
      {"0f8c6a1e-2b3d-4c5e-8f90-a1b2c3d4e5fg", false},
      {"0f8c6a1e-2b3d-4c5e-8f90-a1b2c3d4e5/.", false},
      {"0f8c6a1e-2b3d-4c5e-8f90-a1b2c3d4e\xC3\xA9", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(valid_attachment_id(c.id), c.valid) << c.id;
  }
}

TEST(Upload, PostsTheRawBytesToTheConversation) {
  TestHttpServer server;
  server.always(Scripted::json(201, R"({"size":5,"id":"0f8c6a1e-2b3d-4c5e-8f90-a1b2c3d4e5f6"})"));
  ChatHarness h(server.url(), kSession);
  const std::string binary("\x00\xff\x01 bytes\r\n", 10);
  const struct {
    const char* channel;
    std::string body;
    const char* target;
  } cases[] = {
      {"42", binary, "/api/chat/v1/channels/42/attachments"},
      {"+42", "x", "/api/chat/v1/channels/42/attachments"},
      {"042", "x", "/api/chat/v1/channels/42/attachments"},
      {"-7", "x", "/api/chat/v1/channels/-7/attachments"},
      {"1", "", "/api/chat/v1/channels/1/attachments"},
  };
  for (const auto& c : cases) {
    const Answer a = h.call("upload", bytes_of(c.body), {{"x-channel", c.channel}});
    ASSERT_EQ(a.kind, Answer::Kind::json) << a.text;
    EXPECT_EQ(a.text, R"({"status":201,"body":{"size":5,"id":"0f8c6a1e-2b3d-4c5e-8f90-a1b2c3d4e5f6"}})");
  }
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), std::size(cases));
  for (std::size_t i = 0; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i].method, "POST");
    EXPECT_EQ(requests[i].target, cases[i].target);
    EXPECT_EQ(requests[i].body, cases[i].body);
    EXPECT_EQ(requests[i].header("content-type"), "application/octet-stream");
    EXPECT_EQ(requests[i].header("authorization"), "Bearer tok-a");
  }
  EXPECT_EQ(requests.back().header("content-length"), "0");
}

TEST(Upload, RefusesJsonBodiesAndBadChannelsBeforeAnyRequest) {
  TestHttpServer server;
  server.always(Scripted::json(201, "{}"));
  ChatHarness h(server.url(), kSession);
  for (const json& payload : {json(nullptr), json::object(), json{{"x-channel", "1"}}}) {
    const Answer a = h.call("upload", payload, {{"x-channel", "1"}});
    EXPECT_EQ(a.kind, Answer::Kind::rejected);
    EXPECT_EQ(a.text, "Expected the encrypted file.");
  }
  // The body is looked at before the header.
  EXPECT_EQ(h.call("upload", json::object()).text, "Expected the encrypted file.");
  for (const char* channel : {"", " 1", "1e3", "+", "9223372036854775808", "\x01"}) {
    const Answer a = h.call("upload", bytes_of("x"), {{"x-channel", channel}});
    EXPECT_EQ(a.kind, Answer::Kind::rejected) << channel;
    EXPECT_EQ(a.text, "Missing the conversation.") << channel;
  }
  EXPECT_EQ(h.call("upload", bytes_of("x")).text, "Missing the conversation.");
  EXPECT_EQ(server.connection_count(), 0u);
}

TEST(Upload, SignedOutAndOfflineAreReplies) {
  TestHttpServer server;
  ChatHarness signed_out(server.url());
  const Answer a = signed_out.call("upload", bytes_of("x"), {{"x-channel", "5"}});
  ASSERT_EQ(a.kind, Answer::Kind::json);
  EXPECT_EQ(a.text, R"({"status":401,"body":{"error":{"code":"unauthorized","message":"Sign in to Lumra Chat again."}}})");
  server.stop();
  ChatHarness offline(server.url(), kSession);
  const Answer b = offline.call("upload", bytes_of("x"), {{"x-channel", "5"}});
  ASSERT_EQ(b.kind, Answer::Kind::json);
  EXPECT_NE(b.text.find(R"("status":0,"body":{"error":{"code":"offline")"), std::string::npos) << b.text;
}

TEST(Download, AnswersTheBytesOfA200AndRefusesEverythingElse) {
  const std::string binary("\x00\x01\xfe\xff encrypted", 14);
  TestHttpServer server;
  server.on([&](const testing::CapturedRequest& r) {
    const std::string id = r.target.substr(std::string("/api/chat/v1/attachments/").size());
    if (id == std::string(36, '-')) {
      Scripted s;
      s.body = binary;
      return s;
    }
    if (id == std::string(36, 'e')) return Scripted::json(200, "");
    if (id == std::string(36, 'c')) return Scripted::json(204, "");
    if (id == std::string(36, 'd')) return Scripted::json(206, "partial");
    if (id == std::string(36, 'f')) return Scripted::json(403, R"({"error":{}})");
    return Scripted::json(404, R"({"error":{}})");
  });
  ChatHarness h(server.url(), kSession);
  const Answer a = h.call("download", json{{"id", std::string(36, '-')}});
  ASSERT_EQ(a.kind, Answer::Kind::bytes) << a.text;
  EXPECT_EQ(text_of(a.bytes), binary);
  const Answer empty = h.call("download", json{{"id", std::string(36, 'e')}});
  ASSERT_EQ(empty.kind, Answer::Kind::bytes);
  EXPECT_TRUE(empty.bytes.empty());
  for (char c : {'c', 'd', 'f', 'a'}) {
    const Answer gone = h.call("download", json{{"id", std::string(36, c)}});
    EXPECT_EQ(gone.kind, Answer::Kind::rejected) << c;
    EXPECT_EQ(gone.text, "That file is no longer available.") << c;
  }
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 6u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].header("authorization"), "Bearer tok-a");
  EXPECT_FALSE(requests[0].has_header("content-type"));
}

TEST(Download, RefusesBadIdsAndReportsSignedOutAndOfflineAsRejections) {
  TestHttpServer server;
  server.always(Scripted::json(200, "x"));
  ChatHarness h(server.url(), kSession);
  for (const std::string& id : {std::string(35, 'a'), std::string(37, 'a'), std::string(35, 'a') + "g",
                                std::string(34, 'a') + "\xC3\xA9", std::string("../../../../../../../../../../../x")}) {
    const Answer a = h.call("download", json{{"id", id}});
    EXPECT_EQ(a.kind, Answer::Kind::rejected) << id;
    EXPECT_EQ(a.text, "Unknown file.") << id;
  }
  EXPECT_EQ(server.connection_count(), 0u);

  ChatHarness signed_out(server.url());
  EXPECT_EQ(signed_out.call("download", json{{"id", std::string(36, 'a')}}).text, "signed-out");
  server.stop();
  const Answer offline = h.call("download", json{{"id", std::string(36, 'a')}});
  EXPECT_EQ(offline.kind, Answer::Kind::rejected);
  EXPECT_EQ(offline.text, "Lumra Chat cannot reach its server. Check your connection.");
}

// A file over the general answer bound arrives whole when the server announced room for it. An
// answer longer than the bound (the announced limit and the encryption's overhead, never less
// than the general bound, never more than the ceiling) is refused outright, never cut.
TEST(Download, TheBoundFollowsTheAnnouncedAttachmentLimit) {
  const std::size_t mib = 1024 * 1024;
  const std::size_t big = API_BODY_LIMIT + 3 * mib;
  TestHttpServer server;
  server.on([&](const testing::CapturedRequest& r) {
    const char c = r.target.back();
    Scripted s;
    s.body = std::string(c == 'b'   ? big
                         : c == 'c' ? 50 * mib + kFileOverhead
                         : c == 'd' ? 50 * mib + kFileOverhead + 1
                                    : API_BODY_LIMIT,
                         'x');
    return s;
  });
  ChatHarness h(server.url(), kSession);
  const auto id = [](char c) { return std::string(35, '0') + c; };
  const std::string refused(kFileTooLarge);
  const struct {
    std::string label;
    char file;
    json limit;
    std::size_t whole;  // the bytes answered; 0: refused
  } cases[] = {
      {"100 MiB announced, 43 MiB file", 'b', 100 * mib, big},
      {"50 MiB announced, limit plus overhead", 'c', 50 * mib, 50 * mib + kFileOverhead},
      {"50 MiB announced, one byte more", 'd', 50 * mib, 0},
      {"nothing announced: the general bound", 'b', nullptr, 0},
      {"nothing announced, a file of exactly the general bound", 'e', nullptr, API_BODY_LIMIT},
      {"25 MiB announced: still the general bound", 'e', 25 * mib, API_BODY_LIMIT},
      {"25 MiB announced, over the general bound", 'b', 25 * mib, 0},
      {"a negative limit counts as none", 'b', -5, 0},
      {"a fraction counts as none", 'b', 1.5e8, 0},
      {"a text counts as none", 'b', "104857600", 0},
      {"a limit past any integer type is held to the ceiling", 'b', json(std::uint64_t{18446744073709551615u}), big},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    json args{{"id", id(c.file)}};
    if (!c.limit.is_null()) args["limit"] = c.limit;
    const Answer a = h.call("download", args);
    if (c.whole != 0) {
      ASSERT_EQ(a.kind, Answer::Kind::bytes) << a.text;
      EXPECT_EQ(a.bytes.size(), c.whole);
    } else {
      EXPECT_EQ(a.kind, Answer::Kind::rejected);
      EXPECT_EQ(a.text, refused);
    }
  }
  // What no test server can send in reasonable time: the ceiling and the floor themselves.
  const struct {
    json limit;
    std::size_t bound;
  } bounds[] = {
      {json(std::int64_t{1} << 40), kDownloadCeiling + kFileOverhead},
      {json(std::uint64_t{18446744073709551615u}), kDownloadCeiling + kFileOverhead},
      {json(kDownloadCeiling), kDownloadCeiling + kFileOverhead},
      {json(kDownloadCeiling - 1), kDownloadCeiling - 1 + kFileOverhead},
      {json(1000), API_BODY_LIMIT},
      {json(API_BODY_LIMIT - kFileOverhead + 1), API_BODY_LIMIT + 1},
      {json(0), API_BODY_LIMIT},
  };
  for (const auto& b : bounds) EXPECT_EQ(download_bound(b.limit), b.bound) << b.limit.dump();
  EXPECT_EQ(download_bound(std::nullopt), API_BODY_LIMIT);
}

// A file lands in one buffer of its own length, whether the head announces the length or the
// body comes in chunks without one: no buffer grown by doubling, none held beyond the file.
TEST(Download, HoldsTheFileInOneBufferOfItsLength) {
  const std::size_t size = std::size_t{24} << 20;
  TestHttpServer server;
  server.on([&](const testing::CapturedRequest& r) {
    Scripted s;
    s.body = std::string(size, 'z');
    s.chunked = r.target.back() == 'c';
    return s;
  });
  ChatHarness h(server.url(), kSession);
  for (const char kind : {'c', 'a'}) {
    SCOPED_TRACE(kind);
    const Answer a = h.call("download", json{{"id", std::string(35, '0') + kind}});
    ASSERT_EQ(a.kind, Answer::Kind::bytes) << a.text;
    EXPECT_EQ(a.bytes.size(), size);
    EXPECT_EQ(a.bytes.capacity(), size);
  }
  EXPECT_EQ(download_memory().in_use(), 0u) << "each file's room is given back with it";
}

// A server whose answer breaks its own length: too short is a broken answer, too long keeps
// only what was announced, a length over the bound is refused at the first bytes, and a length
// that is not a number is no answer.
TEST(Download, AnswersThatBreakTheirLengthAreRefusedOrBounded) {
  const std::string file(6000, 'q');
  TestHttpServer server;
  server.on([&](const testing::CapturedRequest& r) {
    Scripted s;
    s.body = file;
    switch (r.target.back()) {
      case '1':  // announces more than it sends
        s.announced = file.size() + 1000;
        break;
      case '2':  // announces less than it sends
        s.announced = 100;
        break;
      case '3':  // announces more than any download may hold, then goes silent
        s.announced = API_BODY_LIMIT + 1;
        s.stall_after = 10;
        break;
      case '4':
        s.raw = "HTTP/1.1 200 OK\r\nContent-Length: 12x\r\nConnection: close\r\n\r\n" + file;
        break;
      default:
        break;
    }
    return s;
  });
  ChatHarness h(server.url(), kSession);
  const auto id = [](char c) { return std::string(35, '0') + c; };
  const std::string offline(kUnreachable);
  const struct {
    char file;
    Answer::Kind kind;
    std::string text;    // of a refusal
    std::size_t length;  // of an answer
  } cases[] = {
      {'1', Answer::Kind::rejected, offline, 0},
      {'2', Answer::Kind::bytes, "", 100},
      {'3', Answer::Kind::rejected, std::string(kFileTooLarge), 0},
      {'4', Answer::Kind::rejected, offline, 0},
      {'0', Answer::Kind::bytes, "", 6000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const Answer a = h.call("download", json{{"id", id(c.file)}});
    ASSERT_EQ(a.kind, c.kind) << a.text;
    if (c.kind == Answer::Kind::rejected) {
      EXPECT_EQ(a.text, c.text);
    } else {
      EXPECT_EQ(text_of(a.bytes), file.substr(0, c.length));
      EXPECT_EQ(a.bytes.capacity(), c.length);
    }
  }
  EXPECT_EQ(download_memory().in_use(), 0u);
}

// Downloads share one memory total: ten files at once that together pass it take their room
// in turn, every one arrives whole, and no more than the total is ever held. (The total is the
// program's own; the files announce near a third of it each.)
TEST(Download, DownloadsAtOnceShareOneTotal) {
  const std::size_t mib = 1024 * 1024;
  TestHttpServer server;
  // Announces a third of the total less a little, sends one byte, and waits for the client
  // to go: nothing more is needed to take the room.
  Scripted big;
  big.announced = DOWNLOAD_MEMORY_TOTAL / 3 - mib;
  big.body = "x";
  big.stall_after = 1;
  server.on([&](const testing::CapturedRequest& r) {
    if (r.target.back() == 'b') return big;
    Scripted small;
    small.body = std::string(mib, 's');
    return small;
  });
  ChatHarness h(server.url(), kSession);
  h.chat->deadlines.transfer = std::chrono::milliseconds(3000);
  const auto limit = json(DOWNLOAD_MEMORY_TOTAL);
  // Four downloads announce a third each; three fit, the fourth waits and ends at the
  // request's deadline, refused as no answer in time; the small one still comes.
  std::vector<std::shared_ptr<testing::RecordingReply>> pending;
  for (int i = 0; i < 4; ++i) {
    auto reply = std::make_shared<testing::RecordingReply>();
    base::Invocation inv{"download", json{{"id", std::string(35, '0') + 'b'}, {"limit", limit}}, {}, h.app, reply};
    ASSERT_TRUE(invoke_dispatch(std::move(inv)));
    pending.push_back(reply);
  }
  ASSERT_TRUE(server.wait_for_requests(4, std::chrono::seconds(60)));
  for (const auto& reply : pending) {
    const auto a = reply->wait(std::chrono::seconds(60));
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->kind, Answer::Kind::rejected);
    EXPECT_EQ(a->text, kUnreachable);
  }
  EXPECT_LE(download_memory().peak(), DOWNLOAD_MEMORY_TOTAL);
  EXPECT_GE(download_memory().peak(), 3 * big.announced.value());
  EXPECT_EQ(download_memory().in_use(), 0u);
  const Answer small = h.call("download", json{{"id", std::string(35, '0') + 'a'}});
  ASSERT_EQ(small.kind, Answer::Kind::bytes) << small.text;
  EXPECT_EQ(small.bytes.size(), mib);
}

// Downloads that a server holds open wait on their own lane: more of them than the blocking
// pool has threads still leave `api` and `sign_out` their answers.
TEST(Download, SlowDownloadsLeaveOtherCallsAThread) {
  TestHttpServer server;
  server.on([](const testing::CapturedRequest& r) {
    if (!r.target.starts_with("/api/chat/v1/attachments/")) return Scripted::json(200, "{}");
    Scripted s;
    s.body = std::string(100'000, 'z');
    s.trickle = std::chrono::seconds(1);
    return s;
  });
  ChatHarness h(server.url(), kSession);
  std::vector<std::shared_ptr<testing::RecordingReply>> slow;
  for (int i = 0; i < 10; ++i) {
    auto reply = std::make_shared<testing::RecordingReply>();
    base::Invocation inv{"download", json{{"id", std::string(36, 'a')}}, {}, h.app, reply};
    ASSERT_TRUE(invoke_dispatch(std::move(inv)));
    slow.push_back(reply);
  }
  // As many as the transfer lane runs at once are on the wire.
  ASSERT_TRUE(server.wait_for_requests(TRANSFER_LANE_THREADS, std::chrono::seconds(60)));
  EXPECT_EQ(h.call("api", json{{"method", "GET"}, {"path", "channels"}}).text, R"({"status":200,"body":{}})");
  EXPECT_EQ(h.call("sign_out").text, "null");
  for (const auto& reply : slow) EXPECT_FALSE(reply->answer().has_value());
}

}  // namespace
}  // namespace lumra::chat
