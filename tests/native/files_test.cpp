// Whole-file reads, atomic replacement and exclusive creation.
#include "base/files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>

#include "support/scratch_dir.hpp"

namespace lumra::base {
namespace {

namespace fs = std::filesystem;

mode_t mode_of(const fs::path& p) {
  struct stat info {};
  EXPECT_EQ(::stat(p.c_str(), &info), 0) << p;
  return info.st_mode & 07777;
}

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(Files, ReadsWholeFilesAndReportsTheSystemsText) {
  testing::ScratchDir dir;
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

  auto folder = read_file(dir.path(), &code);
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(code, EISDIR);
  EXPECT_EQ(folder.error(), "Is a directory");
}

TEST(Files, AtomicReplaceLeavesOnlyTheNewOwnerOnlyFile) {
  testing::ScratchDir dir;
  const fs::path target = dir.path() / "sessions.json";
  { std::ofstream(target) << "old content that is longer"; }
  ::chmod(target.c_str(), 0644);
  ASSERT_TRUE(write_file_atomic(target, "new").ok());
  EXPECT_EQ(*read_file(target), "new");
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"sessions.json"});  // no temporary left
  ASSERT_TRUE(write_file_atomic(target, "").ok());
  EXPECT_EQ(*read_file(target), "");
}

TEST(Files, AtomicReplaceFailuresCarryTheSystemsTextAndLeaveNoTrace) {
  testing::ScratchDir dir;
  auto no_folder = write_file_atomic(dir.path() / "missing" / "f", "x");
  ASSERT_FALSE(no_folder.ok());
  EXPECT_EQ(no_folder.error(), "No such file or directory");

  fs::create_directory(dir.path() / "taken");
  { std::ofstream(dir.path() / "taken" / "inside") << "keep"; }
  auto over_folder = write_file_atomic(dir.path() / "taken", "x");
  ASSERT_FALSE(over_folder.ok());
  EXPECT_EQ(over_folder.error(), "Is a directory");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"taken"});
  EXPECT_EQ(*read_file(dir.path() / "taken" / "inside"), "keep");

  if (::geteuid() != 0) {  // root may write anything
    const fs::path locked = dir.path() / "locked";
    { std::ofstream(locked) << "kept"; }
    ::chmod(locked.c_str(), 0400);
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
  EXPECT_EQ(code, 0);
  EXPECT_EQ(mode_of(file), 0600u);

  auto again = create_file_exclusive(file, "second", 0600, &code);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(code, EEXIST);
  EXPECT_EQ(again.error(), "File exists");
  EXPECT_EQ(*read_file(file), "first");

  const fs::path link = dir.path() / "link";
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
  ASSERT_TRUE(fs::create_directory(dir.path() / ".theme.Ab12Cd"));
  fs::create_symlink(outside, dir.path() / ".device.key.Ab12Cd");

  EXPECT_EQ(remove_stale_temporaries(dir.path(), {"sessions.json", "device.key", "theme"}), 3u);
  for (const auto& f : files) EXPECT_EQ(fs::exists(dir.path() / f.name), !f.removed) << f.name;
  EXPECT_TRUE(fs::is_directory(dir.path() / ".theme.Ab12Cd"));
  EXPECT_TRUE(fs::is_symlink(dir.path() / ".device.key.Ab12Cd"));
  EXPECT_EQ(*read_file(outside), "not ours to remove");
  EXPECT_EQ(remove_stale_temporaries(dir.path() / "missing", {"theme"}), 0u);
}

TEST(Files, RestrictFolderTakesAwayGroupAndOthers) {
  testing::ScratchDir dir;
  const fs::path folder = dir.path() / "data";
  fs::create_directory(folder);
  ::chmod(folder.c_str(), 0755);
  ASSERT_TRUE(restrict_folder(folder).ok());
  EXPECT_EQ(mode_of(folder), 0700u);
  EXPECT_FALSE(restrict_folder(dir.path() / "missing").ok());
}

}  // namespace
}  // namespace lumra::base
