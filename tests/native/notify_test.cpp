// Notifications: the identifiers, what reaches the desktop's service, the permission answers
// and the way into the notification settings.
#include "chat/notify.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include "base/files.hpp"
#include "support/chat_harness.hpp"

namespace lumra::chat {
namespace {

using testing::Answer;
using testing::ChatHarness;

class NotifyingApp : public testing::FakeAppHandle {
 public:
  bool notifications_available() override { return available; }
  void show_notification(base::DesktopNotification note) override {
    std::lock_guard lock(mutex_);
    shown_.push_back(std::move(note));
  }
  std::vector<base::DesktopNotification> shown() {
    std::lock_guard lock(mutex_);
    return shown_;
  }
  bool available = true;

 private:
  std::mutex mutex_;
  std::vector<base::DesktopNotification> shown_;
};

struct NotifyTest : ::testing::Test {
  NotifyTest() { use_notifications_of(service); }
  ~NotifyTest() override { use_notifications_of({}); }
  ChatHarness h{"http://127.0.0.1:9/"};
  std::shared_ptr<NotifyingApp> service = std::make_shared<NotifyingApp>();
};

TEST(NotificationIds, TemplateDigitsAndSigns) {
  const std::array<std::uint8_t, 8> bytes{0x00, 0x0f, 0x10, 0xab, 0xff, 0x01, 0x9c, 0x7e};
  EXPECT_EQ(notification_id(0, bytes), "lumrachat.0.000f10abff019c7e");
  EXPECT_EQ(notification_id(0, bytes).size(), 28u);
  EXPECT_EQ(notification_id(-42, bytes), "lumrachat.-42.000f10abff019c7e");
  EXPECT_EQ(notification_id(INT64_MAX, bytes), "lumrachat.9223372036854775807.000f10abff019c7e");
  EXPECT_EQ(notification_group(0), "channel-0");
  EXPECT_EQ(notification_group(-42),
            "channel-"
            "-42");
}

TEST_F(NotifyTest, NotifyHandsPlainTextAndFreshIdentifiersToTheService) {
  const std::vector<nlohmann::json> calls{
      nlohmann::json::parse(
          R"({"title":"<b>Ann</b>","body":"hi & bye","channel":7,"sound":true,"kind":"message"})"),
      nlohmann::json::parse(R"({"title":"T","body":"B","channel":7})"),
      nlohmann::json::parse(R"({"title":"T","body":"B","channel":-3,"sound":null})"),
      nlohmann::json::parse(R"({"title":"T","body":"B","channel":7,"kind":"call"})"),
      nlohmann::json::parse(R"({"title":"T","body":"B","channel":7,"kind":"Call"})"),
      nlohmann::json::parse(R"({"title":"T","body":"B","channel":7,"kind":["call"]})"),
  };
  // Each answer is the identifier of the notification handed over, which its actions name.
  std::vector<std::string> answers;
  for (const auto& args : calls) answers.push_back(h.call("notify", args).text);
  const auto shown = service->shown();
  ASSERT_EQ(shown.size(), 6u);
  for (std::size_t i = 0; i < shown.size(); ++i) EXPECT_EQ(answers[i], nlohmann::json(shown[i].id).dump()) << i;
  // Only the exact kind "call" makes a call's notification (Answer and Decline).
  EXPECT_EQ(std::vector<bool>({shown[0].call, shown[1].call, shown[2].call, shown[3].call, shown[4].call, shown[5].call}),
            std::vector<bool>({false, false, false, true, false, false}));
  EXPECT_EQ(shown[0].title, "<b>Ann</b>");
  EXPECT_EQ(shown[0].body, "hi & bye");
  EXPECT_EQ(std::vector<bool>({shown[0].sound, shown[1].sound, shown[2].sound}),
            std::vector<bool>({true, false, false}));
  const std::regex id7("lumrachat\\.7\\.[0-9a-f]{16}");
  EXPECT_TRUE(std::regex_match(shown[0].id, id7)) << shown[0].id;
  EXPECT_TRUE(std::regex_match(shown[1].id, id7)) << shown[1].id;
  EXPECT_NE(shown[0].id, shown[1].id);
  EXPECT_TRUE(std::regex_match(shown[2].id, std::regex("lumrachat\\.-3\\.[0-9a-f]{16}"))) << shown[2].id;
  EXPECT_EQ(std::vector<std::string>({shown[0].group, shown[1].group, shown[2].group}),
            std::vector<std::string>({"channel-7", "channel-7", "channel--3"}));
}

TEST_F(NotifyTest, BadArgumentsAreRefusedBeforeAnythingIsShown) {
  for (const char* bad :
       {R"({"title":"t","body":"b","channel":1.5})", R"({"title":"t","body":"b","channel":"7"})",
        R"({"body":"b","channel":1})", R"({"title":"t","channel":1})",
        R"({"title":"t","body":"b","channel":1,"sound":"yes"})"}) {
    EXPECT_EQ(h.call("notify", nlohmann::json::parse(bad)).kind, Answer::Kind::rejected) << bad;
  }
  EXPECT_TRUE(service->shown().empty());
}

TEST_F(NotifyTest, PermissionFollowsTheService) {
  for (const char* command : {"notification_permission", "notification_request", "notification_permission"}) {
    EXPECT_EQ(h.call(command).text, R"("granted")") << command;
  }
  service->available = false;
  for (const char* command : {"notification_permission", "notification_request"}) {
    EXPECT_EQ(h.call(command).text, R"("unsupported")") << command;
  }
  service->available = true;
  use_notifications_of({});
  EXPECT_EQ(h.call("notification_permission").text, R"("unsupported")");
  // Without a service nothing is shown, and notify still answers the identifier it made.
  EXPECT_TRUE(std::regex_match(h.call("notify", nlohmann::json::parse(R"({"title":"t","body":"b","channel":1})")).text,
                               std::regex("\"lumrachat\\.1\\.[0-9a-f]{16}\"")));
  EXPECT_TRUE(service->shown().empty());
}

TEST(NotificationSettings, KnownDesktopsAndTheRefusal) {
  using Program = std::optional<std::vector<std::string>>;
  const Program gnome = std::vector<std::string>{"gnome-control-center", "notifications"};
  const Program kde = std::vector<std::string>{"systemsettings", "kcm_notifications"};
  const std::vector<std::pair<const char*, Program>> cases{
      {"GNOME", gnome},
      {"ubuntu:GNOME", gnome},
      {"KDE", kde},
      {"XFCE", std::nullopt},
      {"", std::nullopt},
      {"gnome", std::nullopt},
      {"GNOME-Flashback", std::nullopt},
  };
  for (const auto& [desktop, program] : cases)
    EXPECT_EQ(notification_settings_program(desktop), program) << desktop;

  ChatHarness h("http://127.0.0.1:9/");
  const char* saved = std::getenv("XDG_CURRENT_DESKTOP");
  const std::string kept = saved ? saved : "";
  ::setenv("XDG_CURRENT_DESKTOP", "XFCE", 1);
  const Answer answer = h.call("notification_settings");
  if (saved)
    ::setenv("XDG_CURRENT_DESKTOP", kept.c_str(), 1);
  else
    ::unsetenv("XDG_CURRENT_DESKTOP");
  EXPECT_EQ(answer.kind, Answer::Kind::rejected);
  EXPECT_EQ(answer.text, kNoNotificationSettings);
}

TEST(NotificationSettings, StartsTheDesktopsSettingsProgramWithoutWaiting) {
  testing::ScratchDir bin;
  const auto program = bin.path() / "gnome-control-center";
  const auto record = bin.path() / "args";
  std::ofstream(program) << "#!/bin/sh\nsleep 1\nprintf '%s\\n' \"$@\" > \"" << record.string() << ".tmp\"\n"
                         << "mv \"" << record.string() << ".tmp\" \"" << record.string() << "\"\n";
  ::chmod(program.c_str(), 0700);
  const std::string saved_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  const char* saved_desktop = std::getenv("XDG_CURRENT_DESKTOP");
  const std::string kept_desktop = saved_desktop ? saved_desktop : "";
  ::setenv("PATH", (bin.path().string() + ":" + saved_path).c_str(), 1);
  ::setenv("XDG_CURRENT_DESKTOP", "ubuntu:GNOME", 1);

  ChatHarness h("http://127.0.0.1:9/");
  const auto started = std::chrono::steady_clock::now();
  const Answer answer = h.call("notification_settings");
  const auto took = std::chrono::steady_clock::now() - started;
  ::setenv("PATH", saved_path.c_str(), 1);
  if (saved_desktop) {
    ::setenv("XDG_CURRENT_DESKTOP", kept_desktop.c_str(), 1);
  } else {
    ::unsetenv("XDG_CURRENT_DESKTOP");
  }
  EXPECT_EQ(answer.text, "null");
  EXPECT_LT(took, std::chrono::milliseconds(900)) << "the command waited for the program";
  std::optional<std::string> args;
  for (int i = 0; i < 300 && !args; ++i) {
    if (auto text = base::read_file(record)) args = *text;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(args, "notifications\n");
}

}  // namespace
}  // namespace lumra::chat
