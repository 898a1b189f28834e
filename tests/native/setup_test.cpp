// Setup's steps that need no window: the stored theme and the data folder.
#include "chat/setup.hpp"

#include <gtest/gtest.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace lumra::chat {
namespace {

namespace fs = std::filesystem;
using base::Theme;

// Checks how the stored theme file becomes a Theme and how the data folder is made. The theme
// tests try bare bytes first and then real files: an unreadable file or invalid UTF-8 gives light,
// and valid text other than the two exact words gives system. The folder tests work below a
// TempDir, which removes its tree when it goes, and look at modes and error texts. The last one
// needs a caller without root's rights, so under root it runs in a forked child that sends its
// answer through a pipe.
class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the final name over the six X characters, so it needs a buffer it may change.
    std::string pattern = (fs::temp_directory_path() / "lumra-setup-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    // With an error_code remove_all reports a failure there instead of throwing, which a
    // destructor must not do.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

unsigned mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0);
  // 07777 drops the file type but keeps the setuid, setgid and sticky bits, so a comparison with
  // 0700 rules those out too.
  return info.st_mode & 07777;
}

TEST(ThemeTest, FileTextMapsToTheTheme) {
  struct Case {
    const char* why;
    std::string bytes;
    Theme theme;
  };
  // White space is judged by code point: U+00A0, U+3000, U+2029 and U+0085 are trimmed, U+200B and
  // NUL are not. Validity is decided before the word: "dark\xc3" ends in a lead byte without its
  // continuation and gives light, not dark.
  const std::vector<Case> cases = {
      {"dark", "dark", Theme::dark},
      {"light", "light", Theme::light},
      {"dark with a line end", "dark\n", Theme::dark},
      {"dark with CR LF", "dark\r\n", Theme::dark},
      {"light between blanks and tabs", " \tlight \t", Theme::light},
      {"dark between Unicode spaces", "\u00a0\u3000dark\u2029\u0085", Theme::dark},
      {"a capital letter follows the system", "Dark", Theme::system},
      {"system", "system", Theme::system},
      {"empty follows the system", "", Theme::system},
      {"only white space follows the system", " \n\t ", Theme::system},
      {"another word follows the system", "darkness", Theme::system},
      {"inner white space is kept", "da rk", Theme::system},
      {"a zero-width space is not white space", "dark\u200b", Theme::system},
      {"invalid UTF-8 gives light", "\xff", Theme::light},
      {"invalid UTF-8 after dark gives light", "dark\xc3", Theme::light},
      {"an overlong form is invalid", "dark\xc0\xa0", Theme::light},
      {"an encoded surrogate is invalid", "dark\xed\xa0\x80", Theme::light},
      {"a NUL is not white space", std::string("dark\0", 5), Theme::system},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(theme_from_file_text(c.bytes), c.theme);
  }
}

TEST(ThemeTest, ReadingTheFile) {
  TempDir dir;
  EXPECT_EQ(read_theme_file(dir.path() / "theme"), Theme::light) << "missing file";
  EXPECT_EQ(read_theme_file(dir.path()), Theme::light) << "a folder cannot be read as a file";

  write_file(dir.path() / "theme", "dark\n");
  EXPECT_EQ(read_theme_file(dir.path() / "theme"), Theme::dark);
  write_file(dir.path() / "theme", "system");
  EXPECT_EQ(read_theme_file(dir.path() / "theme"), Theme::system);
  write_file(dir.path() / "theme", "\xfe\xff");
  EXPECT_EQ(read_theme_file(dir.path() / "theme"), Theme::light);
}

TEST(DataDirTest, CreatesTheFolderAndMissingParentsPrivately) {
  TempDir dir;
  const fs::path target = dir.path() / "home" / ".local" / "share" / "example.lumra.chat";
  const auto made = ensure_data_dir(target);
  ASSERT_TRUE(made.ok()) << made.error();
  EXPECT_TRUE(fs::is_directory(target));
  // Walks from the target up to the temporary folder, which is left out: four folders, each of
  // which must be 0700, not just the last.
  for (fs::path p = target; p != dir.path(); p = p.parent_path()) EXPECT_EQ(mode_of(p), 0700u) << p;

  // Again: nothing to do; an existing folder keeps its mode.
  ASSERT_EQ(::chmod(target.c_str(), 0750), 0);
  const auto again = ensure_data_dir(target);
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(mode_of(target), 0750u);
}

TEST(DataDirTest, AFileInTheWayFailsWithTheSystemsText) {
  TempDir dir;
  write_file(dir.path() / "blocker", "x");
  // First the target itself is a file, then its parent is; both must fail with an error that names
  // the path.
  for (const fs::path& target : {dir.path() / "blocker", dir.path() / "blocker" / "inner"}) {
    SCOPED_TRACE(target.string());
    const auto made = ensure_data_dir(target);
    ASSERT_FALSE(made.ok());
    EXPECT_NE(made.error().find("blocker"), std::string::npos) << made.error();
    EXPECT_NE(made.error().find("Not a directory"), std::string::npos) << made.error();
  }
}

// Creates a folder the caller may not write into, tries to make the data folder inside it and
// answers the error text ("" when it was made). Root may write anywhere, so under root (CI) the
// attempt runs in a child process that has given up its rights for those of `nobody`.
std::string data_dir_error_in_read_only_folder() {
  // The folder is made inside the attempt, so in the child it belongs to the new user, who can
  // then change its mode.
  const auto attempt = []() -> std::string {
    TempDir dir;
    // 0500 lets the owner list and enter the folder but not create anything in it. The "setup:"
    // prefix tells a failed preparation from an error of ensure_data_dir.
    if (dir.path().empty() || ::chmod(dir.path().c_str(), 0500) != 0) return "setup: no temporary folder";
    const auto made = ensure_data_dir(dir.path() / "data");
    ::chmod(dir.path().c_str(), 0700);
    return made.ok() ? std::string() : made.error();
  };
  if (::geteuid() != 0) return attempt();

  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return "setup: no pipe";
  const pid_t child = ::fork();
  if (child < 0) return "setup: no child process";
  // The child must leave through _exit: returning would run the remaining tests a second time, and
  // exit would run handlers copied from the parent.
  if (child == 0) {
    ::close(pipe_fds[0]);
    constexpr uid_t nobody = 65534;
    constexpr gid_t nogroup = 65534;
    std::string text = "setup: could not drop to nobody";
    // The order matters: setgroups and setgid need root's rights, which setuid gives up, so setuid
    // comes last.
    if (::setgroups(0, nullptr) == 0 && ::setgid(nogroup) == 0 && ::setuid(nobody) == 0 && ::geteuid() == nobody) {
      text = attempt();
    }
    const ssize_t wrote = ::write(pipe_fds[1], text.data(), text.size());
    ::_exit(wrote == static_cast<ssize_t>(text.size()) ? 0 : 1);
  }
  ::close(pipe_fds[1]);
  std::string text;
  char buffer[512];
  // read answers 0 only when no write end is open, which is why the parent closed its own first.
  // Reading before waitpid also keeps a child from blocking on a full pipe.
  for (ssize_t got; (got = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(got));
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  // An empty text means that the folder was made, so a child that crashed or wrote too little must
  // not be taken for that.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "setup: the unprivileged child failed";
  return text;
}

TEST(DataDirTest, AFolderThatCannotBeWrittenFails) {
  const std::string error = data_dir_error_in_read_only_folder();
  ASSERT_FALSE(error.empty()) << "the data folder was made inside a read-only folder";
  // rfind with position 0 matches only at the start, so this asks whether the text begins with
  // "setup:".
  ASSERT_EQ(error.rfind("setup:", 0), std::string::npos) << error;
  EXPECT_NE(error.find("Permission denied"), std::string::npos) << error;
}

}  // namespace
}  // namespace lumra::chat
