// The triggers: the background loop's timing with scaled delays (a long check moves every later
// one), the check_for_updates command's null answer, and two commands at the same time.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <thread>

#include "chat/commands.hpp"
#include "support/fake_app.hpp"
#include "support/updates.hpp"
#include "updates/state.hpp"

namespace lumra::updates {
namespace {

using namespace std::chrono_literals;
using testing::FakeDialogs;
using testing::HttpsServer;
using testing::TestCa;
using testing::UpdateReply;
using testing::UpdateRequest;

// Tests that call server.route serve their canned reply at exactly this path. The timing test
// installs a handler with server.on instead.
const std::string kPath = "/api/updates/lumra-chat/linux/x86_64/0.17.0-build.23";

// The member order matters: server is constructed from ca, so ca has to be declared first.
struct Harness {
  TestCa ca;
  HttpsServer server{ca};
  std::shared_ptr<testing::FakeAppHandle> app = std::make_shared<testing::FakeAppHandle>();
  std::shared_ptr<FakeDialogs> dialogs = std::make_shared<FakeDialogs>();

  // The environment variable is process-wide and stays set after a test, so the overwrite flag of
  // 1 lets each new Harness replace the previous server's origin. The ca_file and pubkey passed in
  // are overwritten too; other overrides, such as the delays, are kept.
  explicit Harness(UpdaterTestOverrides overrides = {}) {
    ::setenv("LUMRA_UPDATES_URL", server.origin().c_str(), 1);
    overrides.ca_file = ca.ca_file();
    overrides.pubkey = "unused";
    app->manage<MessageDialogs>(dialogs);
    app->manage(std::make_shared<Updates>(std::move(overrides)));
  }
};

// The app is taken by value so the coroutine holds its own reference, while done refers to the
// promise on the stack of call_command, which blocks until the value arrives.
boost::asio::awaitable<void> answer_of(std::shared_ptr<testing::FakeAppHandle> app,
                                       std::promise<std::string>& done) {
  base::Result<nlohmann::ordered_json> r = co_await chat::check_for_updates(app);
  // A null answer travels as the text "null" and parses back to null. The "rejected: " text is not
  // valid JSON, so the parse in call_command throws and an error can't pass for a null answer.
  done.set_value(r.ok() ? r->dump() : "rejected: " + r.error());
}

nlohmann::ordered_json call_command(const std::shared_ptr<testing::FakeAppHandle>& app) {
  std::promise<std::string> done;
  auto answer = done.get_future();
  // The caller blocks on the future, so another thread has to be running this io context.
  boost::asio::co_spawn(app->runtime().io(), answer_of(app, done), boost::asio::detached);
  return nlohmann::ordered_json::parse(answer.get());
}

TEST(UpdateTriggers, CommandAnswersNullOnEveryPath) {
  Harness h;
  struct Case {
    const char* name;
    UpdateReply reply;
    const char* title;
  };
  const Case cases[] = {
      {"no update", UpdateReply::status_only(204), "You're up to date"},
      {"failure", UpdateReply::status_only(503), "Update check failed"},
  };
  std::size_t shown = 0;
  for (const Case& c : cases) {
    h.server.route(kPath, c.reply);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(call_command(h.app), nlohmann::ordered_json(nullptr)) << c.name;
    ::testing::internal::GetCapturedStderr();
    // Dialogs accumulate across cases: one after the 204, two after the 503. The assert also keeps
    // back() from being called on an empty list.
    ASSERT_EQ(h.dialogs->shown().size(), ++shown) << c.name;
    EXPECT_EQ(h.dialogs->shown().back().dialog.title, c.title) << c.name;
  }
}

TEST(UpdateTriggers, SecondCommandDuringACheckAnswersAtOnce) {
  Harness h;
  UpdateReply slow = UpdateReply::status_only(204);
  // The delay exceeds the 1500 ms limit below, so a second command that waited for the first check
  // would fail the test.
  slow.delay = 2000ms;
  h.server.route(kPath, slow);
  auto first = std::async(std::launch::async, [&] { return call_command(h.app); });
  // Waiting for the request ensures the first check is in flight before the second command starts.
  ASSERT_TRUE(h.server.wait_for_requests(1, 5s));
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(call_command(h.app), nlohmann::ordered_json(nullptr));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1500ms);
  EXPECT_TRUE(h.dialogs->shown().empty());
  EXPECT_EQ(first.get(), nlohmann::ordered_json(nullptr));
  // A count of one shows that the second command sent no request of its own.
  EXPECT_EQ(h.server.request_count(), 1u);
  ASSERT_EQ(h.dialogs->shown().size(), 1u);
  EXPECT_EQ(h.dialogs->shown()[0].dialog.title, "You're up to date");
}

TEST(UpdateTriggers, BackgroundLoopTiming) {
  UpdaterTestOverrides overrides;
  overrides.first_delay = 300ms;
  overrides.interval = 600ms;
  Harness h(std::move(overrides));
  // The first check takes 500 ms; later ones answer at once.
  std::atomic<int> answered{0};
  h.server.on([&answered](const UpdateRequest&) {
    UpdateReply r = UpdateReply::status_only(204);
    // The post-increment yields 0 only for the first request.
    if (answered++ == 0) r.delay = 500ms;
    return r;
  });
  ::testing::internal::CaptureStderr();
  const auto started = std::chrono::steady_clock::now();
  start_update_thread(h.app);
  // The three requests are due at about 300, 1400 and 2000 ms, well inside the limit.
  ASSERT_TRUE(h.server.wait_for_requests(3, 10s));
  ::testing::internal::GetCapturedStderr();
  const auto seen = h.server.requests();
  auto ms = [](auto d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
  const auto first = ms(seen[0].at - started);
  const auto second = ms(seen[1].at - seen[0].at);
  const auto third = ms(seen[2].at - seen[1].at);
  EXPECT_GE(first, 300);
  // Lower bounds are the exact delays; upper bounds add 1500 ms of slack for slow machines.
  EXPECT_LT(first, 300 + 1500);
  // The 500 ms answer of the first check delays the second by as much: 500 + 600.
  EXPECT_GE(second, 1100);
  EXPECT_LT(second, 1100 + 1500);
  // The second check was answered at once, so the gap falls back to the plain interval.
  EXPECT_GE(third, 600);
  EXPECT_LT(third, 600 + 1500);
  // Background checks that find nothing show nothing.
  EXPECT_TRUE(h.dialogs->shown().empty());
}

}  // namespace
}  // namespace lumra::updates
