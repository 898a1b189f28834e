// Whole-file reads, atomic replacement, exclusive creation and moving a file to a new place.
#include "base/files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <optional>
#include <string>

#include "support/scratch_dir.hpp"

namespace lumra::base {
namespace {

namespace fs = std::filesystem;

// Checks the file helpers against the real file system: a test makes a scratch folder, calls a
// helper, then looks at the disk again through read_file, mode_of and names_in. What counts is the
// returned result or error text together with what is left behind, such as content, permission
// bits and stray names. write_file_atomic and read_file are both tested here and used to set up
// and inspect the other tests, so a break in either shows up in several places.
mode_t mode_of(const fs::path& p) {
  struct stat info {};
  EXPECT_EQ(::stat(p.c_str(), &info), 0) << p;
  // The mask keeps the permission bits and drops the file type, so a regular file's 0100600 gives
  // 0600. After a failed stat the zeroed struct makes this 0.
  return info.st_mode & 07777;
}

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  // A folder is listed in no fixed order, so the names are sorted before they are compared with a
  // literal list. Names with a leading dot are listed too.
  std::sort(names.begin(), names.end());
  return names;
}

TEST(Files, ReadsWholeFilesAndReportsTheSystemsText) {
  testing::ScratchDir dir;
  // The explicit length keeps the NUL byte, where a plain C string would end. At 200003 bytes, a
  // reader that stops at a NUL or after one small buffer fails the comparison.
  const std::string content = std::string("a\0b", 3) + std::string(200000, 'x');
  ASSERT_TRUE(write_file_atomic(dir.path() / "f", content).ok());
  auto read = read_file(dir.path() / "f");
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(*read, content);

  int code = -1;
  auto missing = read_file(dir.path() / "missing", &code);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(code, ENOENT);
  EXPECT_EQ(missing.error(), "No such file or directory");

  // On Linux a folder can be opened for reading, and it is the read that gives EISDIR, so checking
  // the open alone would not be enough.
  auto folder = read_file(dir.path(), &code);
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(code, EISDIR);
  EXPECT_EQ(folder.error(), "Is a directory");
}

TEST(Files, AtomicReplaceLeavesOnlyTheNewOwnerOnlyFile) {
  testing::ScratchDir dir;
  // The old content is longer and its mode wider than what the write should leave, so leftover
  // bytes or a kept 0644 would show.
  const fs::path target = dir.path() / "sessions.json";
  { std::ofstream(target) << "old content that is longer"; }
  ::chmod(target.c_str(), 0644);
  ASSERT_TRUE(write_file_atomic(target, "new").ok());
  EXPECT_EQ(*read_file(target), "new");
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"sessions.json"});  // no temporary left
  // Empty content is a real replacement: the file stays and has zero bytes.
  ASSERT_TRUE(write_file_atomic(target, "").ok());
  EXPECT_EQ(*read_file(target), "");
}

TEST(Files, AtomicReplaceFailuresCarryTheSystemsTextAndLeaveNoTrace) {
  testing::ScratchDir dir;
  // The write does not make missing parent folders.
  auto no_folder = write_file_atomic(dir.path() / "missing" / "f", "x");
  ASSERT_FALSE(no_folder.ok());
  EXPECT_EQ(no_folder.error(), "No such file or directory");

  fs::create_directory(dir.path() / "taken");
  { std::ofstream(dir.path() / "taken" / "inside") << "keep"; }
  auto over_folder = write_file_atomic(dir.path() / "taken", "x");
  ASSERT_FALSE(over_folder.ok());
  EXPECT_EQ(over_folder.error(), "Is a directory");
  // A single name means that the refused write left no temporary beside its target.
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"taken"});
  EXPECT_EQ(*read_file(dir.path() / "taken" / "inside"), "keep");

  if (::geteuid() != 0) {  // root may write anything
    const fs::path locked = dir.path() / "locked";
    { std::ofstream(locked) << "kept"; }
    ::chmod(locked.c_str(), 0400);
    // A rename needs write access to the folder, not to the file it replaces. The refusal
    // therefore has to come from the target's own mode, 0400, which gives its owner no write bit.
    auto refused = write_file_atomic(locked, "x");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "Permission denied");
    EXPECT_EQ(*read_file(locked), "kept");
  }
}

TEST(Files, ExclusiveCreateNeverReplacesOrFollowsLinks) {
  testing::ScratchDir dir;
  const fs::path file = dir.path() / "a.txt";
  int code = -1;
  ASSERT_TRUE(create_file_exclusive(file, "first", 0600, &code).ok());
  // Success sets the code to 0 instead of leaving the -1 from before the call.
  EXPECT_EQ(code, 0);
  EXPECT_EQ(mode_of(file), 0600u);

  auto again = create_file_exclusive(file, "second", 0600, &code);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(code, EEXIST);
  EXPECT_EQ(again.error(), "File exists");
  EXPECT_EQ(*read_file(file), "first");

  const fs::path link = dir.path() / "link";
  // The link points to a name that does not exist, so a create that followed it would make that
  // file. Exclusive creation counts the link itself as a taken name, hence EEXIST.
  fs::create_symlink(dir.path() / "elsewhere", link);
  EXPECT_FALSE(create_file_exclusive(link, "x", 0600, &code).ok());
  EXPECT_EQ(code, EEXIST);
  EXPECT_FALSE(fs::exists(dir.path() / "elsewhere"));
}

// What killed atomic writes leave behind goes at start; anything else stays.
TEST(Files, StaleTemporariesOfTheNamedFilesAreRemoved) {
  testing::ScratchDir dir;
  const fs::path outside = dir.path() / "outside";
  { std::ofstream(outside) << "not ours to remove"; }
  // A temporary's name is a dot, one of the given names, another dot and six letters or digits.
  // Ab12C is one short, Ab12Cde one too long and Ab-2Cd has a dash, so those files stay.
  const struct {
    const char* name;
    bool removed;
  } files[] = {
      {".sessions.json.Ab12Cd", true},
      {".device.key.zzzzzz", true},
      {".theme.000000", true},
      {"sessions.json", false},
      {".sessions.json", false},
      {".sessions.json.Ab12C", false},
      {".sessions.json.Ab12Cde", false},
      {".sessions.json.Ab-2Cd", false},
      {".other.json.Ab12Cd", false},
      {"sessions.json.Ab12Cd", false},
  };
  for (const auto& f : files) std::ofstream(dir.path() / f.name) << "token";
  // This folder and the link after it have names that fit the pattern, yet they stay, because the
  // kind of entry counts as well as the name.
  ASSERT_TRUE(fs::create_directory(dir.path() / ".theme.Ab12Cd"));
  fs::create_symlink(outside, dir.path() / ".device.key.Ab12Cd");

  EXPECT_EQ(remove_stale_temporaries(dir.path(), {"sessions.json", "device.key", "theme"}), 3u);
  for (const auto& f : files) EXPECT_EQ(fs::exists(dir.path() / f.name), !f.removed) << f.name;
  EXPECT_TRUE(fs::is_directory(dir.path() / ".theme.Ab12Cd"));
  EXPECT_TRUE(fs::is_symlink(dir.path() / ".device.key.Ab12Cd"));
  EXPECT_EQ(*read_file(outside), "not ours to remove");
  // A folder that does not exist gives a count of 0.
  EXPECT_EQ(remove_stale_temporaries(dir.path() / "missing", {"theme"}), 0u);
}

TEST(Files, RestrictFolderTakesAwayGroupAndOthers) {
  testing::ScratchDir dir;
  const fs::path folder = dir.path() / "data";
  fs::create_directory(folder);
  ::chmod(folder.c_str(), 0755);
  ASSERT_TRUE(restrict_folder(folder).ok());
  // Of 0755 just the owner's 7 is left.
  EXPECT_EQ(mode_of(folder), 0700u);
  EXPECT_FALSE(restrict_folder(dir.path() / "missing").ok());
}

TEST(Files, AFileMovesToItsNewPlaceOnceAndNeverThroughALink) {
  enum class Old { none, file, link_to_file, dangling_link, folder };
  enum class New { none, file, dangling_link };
  struct Case {
    const char* what;
    Old old_place;
    New new_place;
    FileMove outcome;
    std::optional<std::string> old_after;  // the old place's content after the move
    std::optional<std::string> new_after;  // the new place's content (through a link: none)
  };
  // With nothing in the old place the outcome is nothing_there, whether or not the new place is
  // filled. When both hold a file, neither content changes.
  const Case cases[] = {
      {"old only: moved", Old::file, New::none, FileMove::moved, std::nullopt, "old"},
      {"new only: stands", Old::none, New::file, FileMove::nothing_there, std::nullopt, "new"},
      {"both: the new one stands, the old one is kept", Old::file, New::file, FileMove::new_place_taken, "old", "new"},
      {"neither: nothing made", Old::none, New::none, FileMove::nothing_there, std::nullopt, std::nullopt},
      {"a link in the old place is not followed", Old::link_to_file, New::none, FileMove::not_a_file, "target",
       std::nullopt},
      {"a dangling link in the old place", Old::dangling_link, New::none, FileMove::not_a_file, std::nullopt,
       std::nullopt},
      {"a folder in the old place", Old::folder, New::none, FileMove::not_a_file, std::nullopt, std::nullopt},
      {"a link in the new place is not written through", Old::file, New::dangling_link, FileMove::new_place_taken,
       "old", std::nullopt},
  };
  for (const Case& c : cases) {
    testing::ScratchDir dir;
    const fs::path from = dir.path() / "data" / "theme";
    const fs::path to = dir.path() / "config" / "theme";
    const fs::path target = dir.path() / "elsewhere";
    fs::create_directories(from.parent_path());
    fs::create_directories(to.parent_path());
    ASSERT_TRUE(write_file_atomic(target, "target").ok());
    switch (c.old_place) {
      case Old::none: break;
      case Old::file: ASSERT_TRUE(write_file_atomic(from, "old").ok()); break;
      case Old::link_to_file: fs::create_symlink(target, from); break;
      case Old::dangling_link: fs::create_symlink(dir.path() / "missing", from); break;
      case Old::folder: fs::create_directory(from); break;
    }
    switch (c.new_place) {
      case New::none: break;
      case New::file: ASSERT_TRUE(write_file_atomic(to, "new").ok()); break;
      // Nothing creates "planted", so the link dangles, and a write through it would make that
      // file appear.
      case New::dangling_link: fs::create_symlink(dir.path() / "planted", to); break;
    }
    EXPECT_EQ(move_file_to_new_place(from, to), c.outcome) << c.what;
    const auto content = [](const fs::path& p) -> std::optional<std::string> {
      // is_regular_file follows links, so links have to be ruled out first.
      if (fs::is_symlink(p) || !fs::is_regular_file(p)) return std::nullopt;
      return *read_file(p);
    };
    // A link to a file is read through, so "target" shows that the link still works. Elsewhere no
    // content compares as empty text, which covers an absent file, a folder and a dangling link.
    EXPECT_EQ(c.old_place == Old::link_to_file ? *read_file(from) : content(from).value_or(""),
              c.old_after.value_or(""))
        << c.what;
    EXPECT_EQ(content(to), c.new_after) << c.what;
    EXPECT_EQ(*read_file(target), "target") << c.what << ": the link's target is untouched";
    EXPECT_FALSE(fs::exists(dir.path() / "planted")) << c.what << ": nothing was written through a link";
    if (c.outcome == FileMove::moved) EXPECT_EQ(mode_of(to), 0600u) << c.what << ": the file keeps its mode";
  }
}

}  // namespace
}  // namespace lumra::base
