// The link_preview command through the dispatcher: null for every failure, the record's JSON
// for a page, calls side by side, and a rejection only when the fetch job itself fails.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "chat/dispatch.hpp"
#include "chat/link_preview_command.hpp"
#include "support/fake_app.hpp"
#include "chat/server_address.hpp"
#include "chat/state.hpp"
#include "support/http_server.hpp"
#include "support/page_server.hpp"
#include "support/scratch_dir.hpp"

namespace lumra::chat {
namespace {

using nlohmann::json;
using testing::Answer;
using testing::FakeAppHandle;
using testing::PageAnswer;
using testing::PageServer;
using testing::RecordingReply;
using namespace std::chrono_literals;

const preview::IpAddress kLoopback = preview::IpAddress::v4(127, 0, 0, 1);

// "pages.test" is the loopback page server, and 127.0.0.1 counts as public.
preview::FetchOptions loopback_options() {
  preview::FetchOptions o;
  o.resolve = [](const std::string& host, std::uint16_t) -> base::Result<std::vector<preview::IpAddress>> {
    if (host == "pages.test") return std::vector{kLoopback};
    return base::error("unknown test host");
  };
  o.judge = [](const preview::IpAddress& a) { return a == kLoopback || preview::is_public_ip(a); };
  return o;
}

CommandBodies loopback_bodies(preview::FetchOptions options) {
  CommandBodies bodies;
  bodies.link_preview = [options](App app, std::string url) {
    return link_preview_with(std::move(app), std::move(url), options);
  };
  return bodies;
}

struct Call {
  std::shared_ptr<RecordingReply> reply = std::make_shared<RecordingReply>();
  bool dispatched = false;
};

Call send(const Dispatcher& via, std::shared_ptr<FakeAppHandle> app, json args) {
  Call call;
  base::Invocation inv{"link_preview", std::move(args), {}, std::move(app), call.reply};
  call.dispatched = via.dispatch(std::move(inv));
  return call;
}

PageAnswer html(std::string body) {
  return PageAnswer{200, {{"Content-Type", "text/html"}}, std::move(body)};
}

TEST(PreviewCommand, AnswersNullForLinksWithoutPreview) {
  auto app = std::make_shared<FakeAppHandle>();
  PageServer pages;
  pages.route("/", html("<title>Loopback</title>"));
  const Dispatcher real;
  const std::string cases[] = {
      "",
      "not a link",
      "ftp://files.example/",
      "javascript:alert(1)",
      "http://user@" + pages.address() + ":" + std::to_string(pages.port()) + "/",
      pages.origin() + "/",  // loopback is not public
  };
  for (const auto& link : cases) {
    auto call = send(real, app, {{"url", link}});
    ASSERT_TRUE(call.dispatched);
    const auto answer = call.reply->wait();
    ASSERT_TRUE(answer.has_value()) << link;
    EXPECT_EQ(answer->kind, Answer::Kind::json) << link;
    EXPECT_EQ(answer->text, "null") << link;
    EXPECT_EQ(call.reply->answer_count(), 1) << link;
  }
  EXPECT_EQ(pages.connections(), 0);
  EXPECT_TRUE(app->events().empty());
}

TEST(PreviewCommand, AnswersTheRecordAsCompactJson) {
  auto app = std::make_shared<FakeAppHandle>();
  PageServer pages;
  const std::string base = "http://pages.test:" + std::to_string(pages.port());
  const struct {
    const char* name;
    const char* page;
    std::string expected;
  } cases[] = {
      {"no description: three members in order", "<title>Plain</title>",
       R"({"u":")" + base + R"(/p","t":"Plain","s":"pages.test"})"},
      {"all four members", "<title>T</title><meta name=description content=\"About it\">",
       R"({"u":")" + base + R"(/p","t":"T","d":"About it","s":"pages.test"})"},
      {"quotes and reverse solidi are escaped, a decoded line feed collapses",
       "<meta property=og:title content='Say \"hi\" \\ now'><meta name=description content='a&#10;b'>",
       R"({"u":")" + base + R"(/p","t":"Say \"hi\" \\ now","d":"a b","s":"pages.test"})"},
      {"a control character from a reference is escaped", "<title>x&#1;y</title>",
       R"({"u":")" + base + R"(/p","t":"x\u0001y","s":"pages.test"})"},
  };
  const Dispatcher via(loopback_bodies(loopback_options()));
  for (const auto& c : cases) {
    pages.route("/p", html(c.page));
    auto call = send(via, app, {{"url", base + "/p"}});
    const auto answer = call.reply->wait();
    ASSERT_TRUE(answer.has_value()) << c.name;
    EXPECT_EQ(answer->kind, Answer::Kind::json) << c.name;
    EXPECT_EQ(answer->text, c.expected) << c.name;
  }
}

TEST(PreviewCommand, RunsCallsSideBySideEachWithItsOwnRecord) {
  auto app = std::make_shared<FakeAppHandle>();
  PageServer pages;
  constexpr int kCalls = 4;
  for (int i = 0; i < kCalls; ++i) {
    PageAnswer page = html("<title>Page " + std::to_string(i) + "</title>");
    page.delay = 1000ms;
    pages.route("/p" + std::to_string(i), page);
  }
  const std::string base = "http://pages.test:" + std::to_string(pages.port());
  const Dispatcher via(loopback_bodies(loopback_options()));
  const auto start = std::chrono::steady_clock::now();
  std::vector<Call> calls;
  // The same link twice is fetched twice.
  for (int i = 0; i < kCalls; ++i)
    calls.push_back(send(via, app, {{"url", base + "/p" + std::to_string(i % 3)}}));
  for (int i = 0; i < kCalls; ++i) {
    const auto answer = calls[i].reply->wait();
    ASSERT_TRUE(answer.has_value());
    ASSERT_EQ(answer->kind, Answer::Kind::json) << answer->text;
    EXPECT_EQ(json::parse(answer->text).at("t"), "Page " + std::to_string(i % 3));
  }
  // One after another they would take 4 s.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3000ms);
  EXPECT_EQ(pages.request_count(), kCalls);
}

// Links in page content can ask for any number of previews; they wait for their own few
// threads, and an API call made meanwhile is answered at once.
TEST(PreviewCommand, ManySlowPreviewsDoNotDelayAnApiCall) {
  auto app = std::make_shared<FakeAppHandle>(base::RuntimeOptions{.workers = 2, .blocking_threads = 64});
  testing::ScratchDir data;
  testing::TestHttpServer server;
  server.always(testing::Scripted::json(200, R"({"ok":true})"));
  app->manage(std::make_shared<ChatState>(*normalize_base_url(server.url()), data.path(), Session{"t", "d", 1}));
  PageServer pages;
  PageAnswer slow = html("<title>Slow</title>");
  slow.delay = 1500ms;
  pages.route("/slow", slow);
  const std::string link = "http://pages.test:" + std::to_string(pages.port()) + "/slow";
  const Dispatcher via(loopback_bodies(loopback_options()));
  std::vector<Call> previews;
  for (int i = 0; i < 200; ++i) previews.push_back(send(via, app, {{"url", link}}));
  for (int waited = 0; pages.request_count() == 0 && waited < 500; ++waited) std::this_thread::sleep_for(10ms);
  ASSERT_GT(pages.request_count(), 0);

  auto reply = std::make_shared<RecordingReply>();
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(via.dispatch(base::Invocation{"api", json{{"method", "GET"}, {"path", "channels"}}, {}, app, reply}));
  const auto answer = reply->wait(10s);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->kind, Answer::Kind::json) << answer->text;
  EXPECT_LT(took, 1000ms);
  EXPECT_LE(pages.request_count(), 8) << "previews run a few at a time";
  // The first previews still come through.
  const auto first = previews[0].reply->wait(10s);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(json::parse(first->text).at("t"), "Slow");
}

TEST(PreviewCommand, RejectsOnlyWhenTheFetchJobFails) {
  auto app = std::make_shared<FakeAppHandle>();
  preview::FetchOptions broken = loopback_options();
  broken.resolve = [](const std::string&, std::uint16_t) -> base::Result<std::vector<preview::IpAddress>> {
    throw std::runtime_error("the resolver fell over");
  };
  const Dispatcher via(loopback_bodies(broken));
  auto call = send(via, app, {{"url", "https://pages.test/"}});
  const auto answer = call.reply->wait();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->kind, Answer::Kind::rejected);
  EXPECT_EQ(answer->text, "the resolver fell over");
}

}  // namespace
}  // namespace lumra::chat
