// The window commands through the dispatcher: the theme and its file, the badge, and
// open_external's refusals and the address the desktop's opener receives.
#include "chat/window_commands.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/files.hpp"
#include "support/chat_harness.hpp"

namespace lumra::chat {
namespace {

using testing::Answer;
using testing::ChatHarness;

// Puts a stand-in opener first on PATH that writes its arguments, one a line, to a file.
class FakeOpener {
 public:
  // saved_path_ is a copy taken before PATH changes, since a later setenv may replace the storage
  // getenv pointed to. The old PATH stays behind the new folder because the script itself has to
  // find mv through it.
  FakeOpener() : saved_path_(std::getenv("PATH") ? std::getenv("PATH") : "") {
    const auto script = dir_.path() / std::string(kOpenerProgram);
    // The unnamed stream closes at the end of this statement, so the script is complete before it
    // is made executable and run. The script writes to a temporary name and renames it, so a
    // reader finds either no file or all the arguments.
    std::ofstream(script) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$0.args.tmp\"\n"
                          << "mv \"$0.args.tmp\" \"$0.args\"\n";
    ::chmod(script.c_str(), 0700);
    args_ = script.string() + ".args";
    ::setenv("PATH", (dir_.path().string() + ":" + saved_path_).c_str(), 1);
  }
  // Runs before the members are destroyed, so PATH stops naming the folder while dir_ still
  // exists.
  ~FakeOpener() { ::setenv("PATH", saved_path_.c_str(), 1); }

  // Looks once without waiting: false can also mean that a started opener has not finished, so a
  // caller must pause first.
  bool ran() const { return base::read_file(args_).ok(); }

  // The arguments of the one run, waiting for it to finish writing them.
  std::optional<std::string> arguments() const {
    // 500 tries 10 ms apart wait about five seconds; after that the empty result fails the
    // comparison instead of hanging the test.
    for (int i = 0; i < 500; ++i) {
      if (auto text = base::read_file(args_)) return *text;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
  }

 private:
  testing::ScratchDir dir_;
  std::string saved_path_;
  std::string args_;
};

TEST(WindowCommands, ThemeChoicesAreExactWords) {
  const std::vector<std::pair<const char*, std::optional<base::Theme>>> cases{
      {"dark", base::Theme::dark}, {"light", base::Theme::light}, {"system", base::Theme::system},
      {"Dark", std::nullopt},      {" dark", std::nullopt},       {"light ", std::nullopt},
      {"", std::nullopt},          {"dark\n", std::nullopt},      {"SYSTEM", std::nullopt},
  };
  for (const auto& [choice, theme] : cases) EXPECT_EQ(theme_choice(choice), theme) << '"' << choice << '"';
}

TEST(WindowCommands, SetThemeAppliesAndRemembersOnlyKnownChoices) {
  ChatHarness h("http://127.0.0.1:9/");
  const auto file = h.data.path() / "theme";
  struct Step {
    const char* choice;
    const char* file_after;
    // The whole history of window calls, not just this step's: a refused choice shows as a list
    // that did not grow.
    std::vector<std::string> calls_after;
  };
  const std::vector<Step> steps{
      {"dark", "dark", {"theme:dark"}},
      {"Light", "dark", {"theme:dark"}},
      {"", "dark", {"theme:dark"}},
      {"system", "system", {"theme:dark", "theme:system"}},
      {"light", "light", {"theme:dark", "theme:system", "theme:light"}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.choice);
    const Answer answer = h.call("set_theme", nlohmann::json{{"choice", step.choice}});
    EXPECT_EQ(answer.kind, Answer::Kind::json);
    // An unknown word is ignored, not rejected: after "dark", the choice "Light" also answers
    // null, while the file and the list of calls stay as they were.
    EXPECT_EQ(answer.text, "null");
    EXPECT_EQ(base::read_file(file).value(), step.file_after);
    EXPECT_EQ(h.app->window_calls(), step.calls_after);
  }
}

TEST(WindowCommands, SetThemeStillAppliesWhenTheFileCannotBeWritten) {
  ChatHarness h("http://127.0.0.1:9/");
  // Without its folder the theme file has nowhere to go, yet the window must still get the theme
  // and the page a normal answer.
  std::filesystem::remove_all(h.data.path());
  const Answer answer = h.call("set_theme", nlohmann::json{{"choice", "dark"}});
  EXPECT_EQ(answer.text, "null");
  EXPECT_EQ(h.app->window_calls(), std::vector<std::string>{"theme:dark"});
}

TEST(WindowCommands, BadgeCountsAboveZeroShowOthersRemove) {
  ChatHarness h("http://127.0.0.1:9/");
  for (const char* count : {"12", "0", "-3"}) {
    EXPECT_EQ(h.call("set_badge", nlohmann::json::parse(std::string(R"({"count":)") + count + "}")).text,
              "null");
  }
  for (const char* bad : {R"({"count":2.5})", R"({"count":"12"})", R"({})"}) {
    EXPECT_EQ(h.call("set_badge", nlohmann::json::parse(bad)).kind, Answer::Kind::rejected) << bad;
  }
  // Checked after both loops, so it also proves that the fraction, the text and the missing count
  // never reached the window.
  EXPECT_EQ(h.app->window_calls(), (std::vector<std::string>{"badge:12", "badge:none", "badge:none"}));
}

TEST(WindowCommands, OpenExternalRefusesWhatIsNotAWebLink) {
  ChatHarness h("http://127.0.0.1:9/");
  FakeOpener opener;
  // Two refusals are told apart: text that does not parse as an address, such as one without a
  // scheme or with a space in its host, and a well-formed address whose scheme is not a web one.
  const std::vector<std::pair<const char*, std::string_view>> cases{
      {"example.com", kNotAWebAddress},
      {"", kNotAWebAddress},
      {"http://exa mple.com/", kNotAWebAddress},
      {"ftp://example.com/file", kOnlyWebLinks},
      {"file:///etc/passwd", kOnlyWebLinks},
      {"javascript:alert(1)", kOnlyWebLinks},
      {"mailto:someone@example.com", kOnlyWebLinks},
      {"lumra://app/index.html", kOnlyWebLinks},
  };
  for (const auto& [url, refusal] : cases) {
    const Answer answer = h.call("open_external", nlohmann::json{{"url", url}});
    EXPECT_EQ(answer.kind, Answer::Kind::rejected) << url;
    EXPECT_EQ(answer.text, refusal) << url;
  }
  // Gives an opener started by mistake time to write its file, as ran() does not wait.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(opener.ran());
}

TEST(WindowCommands, OpenExternalHandsTheNormalizedAddressToTheOpener) {
  ChatHarness h("http://127.0.0.1:9/");
  FakeOpener opener;
  const Answer answer =
      h.call("open_external", nlohmann::json{{"url", "HTTPS://Example.COM/a b?q=\"x\"; rm -rf ~"}});
  // Stops here on a refusal, which would otherwise leave arguments() waiting its full time for a
  // run that never comes.
  ASSERT_EQ(answer.kind, Answer::Kind::json) << answer.text;
  EXPECT_EQ(answer.text, "null");
  // Scheme and host come out in lower case, spaces as %20 and quotes as %22. The single line end
  // shows that everything, "; rm" included, arrived as one argument and no shell split it.
  EXPECT_EQ(opener.arguments(), "https://example.com/a%20b?q=%22x%22;%20rm%20-rf%20~\n");
}

TEST(WindowCommands, OpenExternalReportsAnOpenerThatCannotStart) {
  ChatHarness h("http://127.0.0.1:9/");
  const std::string saved = std::getenv("PATH") ? std::getenv("PATH") : "";
  testing::ScratchDir empty;
  ::setenv("PATH", empty.path().c_str(), 1);
  // PATH names only an empty folder during this call, so the lookup of the opener fails and the
  // system's error text becomes the refusal.
  const Answer answer = h.call("open_external", nlohmann::json{{"url", "https://example.com/"}});
  ::setenv("PATH", saved.c_str(), 1);
  EXPECT_EQ(answer.kind, Answer::Kind::rejected);
  EXPECT_EQ(answer.text, "No such file or directory");
}

}  // namespace
}  // namespace lumra::chat
