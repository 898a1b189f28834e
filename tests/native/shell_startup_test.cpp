// Start-up pieces of the shell that need no window: the 8 MiB start-up thread and its failure
// exit, where the application's data, settings and cache folders are, and the settings and
// update packages of older versions moving out of the data folder.
#include <gtest/gtest.h>
#include <pthread.h>

#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <filesystem>

#include "base/files.hpp"
#include "context/context.hpp"
#include "shell/app_main.hpp"
#include "support/scratch_dir.hpp"

namespace lumra::shell {
namespace {

// The lambda runs on the start-up thread and measures that thread from inside, writing through
// references into this test's locals. They can be read without a lock only because the call hands
// back the built context after the lambda has finished.
TEST(ShellStartup, TheContextIsBuiltOnAThreadWithAnEightMiBStack) {
  std::size_t stack = 0;
  bool other_thread = false;
  const pthread_t caller = pthread_self();
  context::AppContext built = build_context_on_startup_thread([&] {
    pthread_attr_t attributes;
    // Fills the attributes from the running thread, so the size read next is the stack it really
    // has. The call initialises the object, which is why it is destroyed afterwards.
    pthread_getattr_np(pthread_self(), &attributes);
    pthread_attr_getstacksize(&attributes, &stack);
    pthread_attr_destroy(&attributes);
    other_thread = !pthread_equal(caller, pthread_self());
    return context::build_app_context(context::page_assets());
  });
  EXPECT_TRUE(other_thread);
  // The size must lie from 8388608 up to but not including 9437184 bytes: a little rounding up
  // passes, while a larger default stack does not.
  EXPECT_GE(stack, 8u * 1024 * 1024);
  EXPECT_LT(stack, 9u * 1024 * 1024);
  EXPECT_EQ(built.identifier, "example.lumra.chat");
}

TEST(ShellStartupDeathTest, AFailedContextBuildEndsTheProcessWithCode101) {
  // This style runs the death test in a freshly started copy of the test program instead of
  // carrying on from a bare fork, which matters because the statement under test starts a thread.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The exception is thrown on the start-up thread, where leaving it uncaught would abort the
  // process by signal. Only a normal exit with code 101 passes, with the exception's own text on
  // stderr ahead of the general failure message.
  EXPECT_EXIT(build_context_on_startup_thread(
                  []() -> context::AppContext { throw std::runtime_error("out of tables"); }),
              ::testing::ExitedWithCode(101),
              "start-up thread: out of tables\n.*generated application context failed during creation");
}

// Sets or unsets environment variables for one scope.
class ScopedEnv {
 public:
  // No value unsets the variable, while an empty string sets it to empty; the tables below test
  // these as separate cases.
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    // The old value is copied before the change, since setenv or unsetenv may invalidate the
    // pointer getenv returned.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  // A variable that was unset before is unset again rather than left empty. This also undoes
  // changes made by the code under test during the scope.
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  // Only the pointer is kept, so the name must outlive this object; the callers pass string
  // literals.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(ShellStartup, TheDataFolderFollowsXdgDataHomeElseHome) {
  struct Row {
    const char* what;
    std::optional<std::string> xdg;
    std::optional<std::string> home;
    std::string expected;
  };
  const std::vector<Row> rows = {
      {"absolute XDG_DATA_HOME", "/x/data", "/home/u", "/x/data/example.lumra.chat"},
      {"relative XDG_DATA_HOME is ignored", "rel/data", "/home/u", "/home/u/.local/share/example.lumra.chat"},
      {"empty XDG_DATA_HOME is ignored", "", "/home/u", "/home/u/.local/share/example.lumra.chat"},
      {"unset XDG_DATA_HOME", std::nullopt, "/home/u", "/home/u/.local/share/example.lumra.chat"},
  };
  for (const Row& row : rows) {
    // Built anew in each round, so a row's environment is restored before the next row, even when
    // an ASSERT returns early.
    ScopedEnv xdg("XDG_DATA_HOME", row.xdg);
    ScopedEnv home("HOME", row.home);
    auto dir = app_data_dir("example.lumra.chat");
    ASSERT_TRUE(dir.ok()) << row.what;
    EXPECT_EQ(dir->string(), row.expected) << row.what;
  }
  // Without HOME the account's home folder from the user database serves.
  ScopedEnv xdg("XDG_DATA_HOME", std::nullopt);
  ScopedEnv home("HOME", std::nullopt);
  auto dir = app_data_dir("example.lumra.chat");
  ASSERT_TRUE(dir.ok());
  // The home folder differs between machines, so only the shape of the path is checked: absolute
  // and ending in the identifier.
  EXPECT_TRUE(dir->is_absolute());
  EXPECT_EQ(dir->filename(), "example.lumra.chat");
}

TEST(ShellStartup, SettingsAndCacheFollowTheirXdgFoldersElseHome) {
  struct Row {
    const char* what;
    const char* variable;
    // A function pointer lets one table drive both the settings and the cache folder: "rel" for
    // the first falls back to /home/u/.config, an empty value for the second to /home/u/.cache.
    base::Result<std::filesystem::path> (*folder)(std::string_view);
    std::optional<std::string> xdg;
    std::string expected;
  };
  const std::vector<Row> rows = {
      {"absolute XDG_CONFIG_HOME", "XDG_CONFIG_HOME", app_config_dir, "/x/config", "/x/config/example.lumra.chat"},
      {"relative XDG_CONFIG_HOME", "XDG_CONFIG_HOME", app_config_dir, "rel", "/home/u/.config/example.lumra.chat"},
      {"unset XDG_CONFIG_HOME", "XDG_CONFIG_HOME", app_config_dir, std::nullopt, "/home/u/.config/example.lumra.chat"},
      {"absolute XDG_CACHE_HOME", "XDG_CACHE_HOME", app_cache_dir, "/x/cache", "/x/cache/example.lumra.chat"},
      {"empty XDG_CACHE_HOME", "XDG_CACHE_HOME", app_cache_dir, "", "/home/u/.cache/example.lumra.chat"},
      {"unset XDG_CACHE_HOME", "XDG_CACHE_HOME", app_cache_dir, std::nullopt, "/home/u/.cache/example.lumra.chat"},
  };
  for (const Row& row : rows) {
    ScopedEnv xdg(row.variable, row.xdg);
    ScopedEnv home("HOME", "/home/u");
    auto dir = row.folder("example.lumra.chat");
    ASSERT_TRUE(dir.ok()) << row.what;
    EXPECT_EQ(dir->string(), row.expected) << row.what;
  }
}

TEST(ShellStartup, OlderVersionsSettingsAndUpdatePackagesLeaveTheDataFolder) {
  namespace fs = std::filesystem;
  testing::ScratchDir dir;
  const fs::path data = dir.path() / "data", config = dir.path() / "config";
  fs::create_directories(data / "updates" / "lumra-chat-update-Ab12Cd");
  fs::create_directories(config);
  ASSERT_TRUE(base::write_file_atomic(data / "theme", "dark").ok());
  ASSERT_TRUE(base::write_file_atomic(data / "zoom", "125").ok());
  ASSERT_TRUE(base::write_file_atomic(data / "updates" / "lumra-chat-update-Ab12Cd" / "p.deb", "package").ok());
  // Neither a setting nor an update package, so it must survive both clean-up calls.
  ASSERT_TRUE(base::write_file_atomic(data / "sessions.json", "{}").ok());

  move_settings_to_config_dir(data, config);
  drop_old_updates_folder(data);
  EXPECT_EQ(*base::read_file(config / "theme"), "dark");
  EXPECT_EQ(*base::read_file(config / "zoom"), "125");
  EXPECT_FALSE(fs::exists(data / "theme"));
  EXPECT_FALSE(fs::exists(data / "zoom"));
  EXPECT_FALSE(fs::exists(data / "updates"));
  EXPECT_EQ(*base::read_file(data / "sessions.json"), "{}") << "the data stays where it is";

  // The next start finds the settings in place: a theme file an older version writes again
  // meanwhile does not replace the newer choice.
  ASSERT_TRUE(base::write_file_atomic(data / "theme", "light").ok());
  move_settings_to_config_dir(data, config);
  EXPECT_EQ(*base::read_file(config / "theme"), "dark");
  EXPECT_EQ(*base::read_file(data / "theme"), "light") << "the old file is kept, not lost";

  // A link planted where the updates folder was: neither followed nor removed.
  const fs::path elsewhere = dir.path() / "elsewhere";
  fs::create_directories(elsewhere / "x-update-Ab12Cd");
  fs::create_directory_symlink(elsewhere, data / "updates");
  drop_old_updates_folder(data);
  // is_symlink looks at the link itself, so this shows the link remains; the next check shows that
  // its target kept its contents.
  EXPECT_TRUE(fs::is_symlink(data / "updates"));
  EXPECT_TRUE(fs::is_directory(elsewhere / "x-update-Ab12Cd"));
  // A folder holding something not ours stays with it.
  fs::remove(data / "updates");
  // The link was removed first, without touching its target, so this makes a real folder and the
  // next call meets a plain directory with a foreign file in it.
  fs::create_directories(data / "updates");
  ASSERT_TRUE(base::write_file_atomic(data / "updates" / "notes.txt", "mine").ok());
  drop_old_updates_folder(data);
  EXPECT_EQ(*base::read_file(data / "updates" / "notes.txt"), "mine");
}

TEST(ShellStartup, TheCommandLineTakesOnlyHelpAndVersion) {
  using Ask = CommandLine::Ask;
  struct Case {
    std::vector<std::string_view> arguments;
    Ask ask;
    // Empty both when nothing was refused and when the refused argument was itself empty, so it
    // tells something only together with the ask value.
    std::string refused;
  };
  // Order does not decide: help wins although version comes first, and one unknown argument
  // refuses the whole line even after a valid one.
  const std::vector<Case> cases = {
      {{}, Ask::run, ""},
      {{"--help"}, Ask::help, ""},
      {{"-h"}, Ask::help, ""},
      {{"--version"}, Ask::version, ""},
      {{"-v"}, Ask::version, ""},
      {{"--version", "--help"}, Ask::help, ""},
      {{"--version", "--bogus"}, Ask::refused, "--bogus"},
      // A link or a folder is not something the program opens from its command line.
      {{"https://pay.harbor.test/"}, Ask::refused, "https://pay.harbor.test/"},
      {{"--remote-debugging-port=9222"}, Ask::refused, "--remote-debugging-port=9222"},
      {{""}, Ask::refused, ""},
  };
  for (const Case& c : cases) {
    const CommandLine line = read_command_line(c.arguments);
    EXPECT_EQ(line.ask, c.ask) << c.arguments.size();
    EXPECT_EQ(line.refused_argument, c.refused);
  }
  EXPECT_NE(usage_text().find("--version"), std::string::npos);
  EXPECT_EQ(version_text("0.17.0-build.23"), "Lumra Chat 0.17.0-build.23\n");
  EXPECT_NE(refusal_text("--bogus").find("--bogus"), std::string::npos);
}

TEST(ShellStartup, TheEnginesLinuxAccessibilityIsSwitchedOnUnlessTheUserChose) {
  const struct {
    const char* what;
    std::optional<std::string> before;
    std::string after;
  } rows[] = {
      {"unset: switched on", std::nullopt, "1"},
      {"the user's own choice stands", "0", "0"},
      {"already on", "1", "1"},
  };
  for (const auto& row : rows) {
    // In the unset row the call below sets the variable to "1"; leaving the scope unsets it again,
    // so the rows stay independent.
    ScopedEnv accessibility("QTWEBENGINE_ENABLE_LINUX_ACCESSIBILITY", row.before);
    enable_page_accessibility();
    const char* value = std::getenv("QTWEBENGINE_ENABLE_LINUX_ACCESSIBILITY");
    // Stops here on null, because building a std::string from a null pointer is undefined.
    ASSERT_NE(value, nullptr) << row.what;
    EXPECT_EQ(std::string(value), row.after) << row.what;
  }
}

}  // namespace
}  // namespace lumra::shell
