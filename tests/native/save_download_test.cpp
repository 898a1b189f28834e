// Saving decrypted files: the name rules, the Downloads folder, exclusive creation with the
// free-name search, the "downloaded from" mark, and the command through the dispatcher.
#include "chat/save_download.hpp"

#include <gtest/gtest.h>
#include <sys/xattr.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/files.hpp"
#include "chat/dispatch.hpp"
#include "chat/state.hpp"
#include "support/fake_app.hpp"
#include "support/scratch_dir.hpp"

namespace lumra::chat {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::Answer;
using testing::ScratchDir;

std::string repeat(std::string_view unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

TEST(PercentDecodeName, DecodesOnlyCompleteEscapes) {
  const struct {
    std::string value;
    std::string name;
  } cases[] = {
      {"report.pdf", "report.pdf"},
      {"100%.txt", "100%.txt"},
      {"%E2%82%AC.txt", "\xE2\x82\xAC.txt"},
      {"%e2%82%ac.txt", "\xE2\x82\xAC.txt"},
      {"%FF.txt", "\xEF\xBF\xBD.txt"},
      {"%", "%"},
      {"%4", "%4"},
      {"a%4", "a%4"},
      {"%41", "A"},
      {"%4g", "%4g"},
      {"%%41", "%A"},
      {"..%2F..%2Fsecret.txt", "../../secret.txt"},
      {"%E2%82", "\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(percent_decode_name(c.value), c.name) << c.value;
  }
}

TEST(SanitizeFileName, KeepsOneSafeName) {
  const struct {
    std::string name;
    std::string safe;
  } cases[] = {
      {"../../secret.txt", "secret.txt"},
      {"a\\b.txt", "b.txt"},
      {"dir/", "file"},
      {"\tname.txt", "_name.txt"},
      {"a\x01" "b\x7f" "c\xC2\x85" "d", "a_b_c_d"},
      {"report: Q1.pdf", "report_ Q1.pdf"},
      {"  spaced.txt  ", "spaced.txt"},
      {"\xE3\x80\x80wide\xE3\x80\x80", "wide"},
      {"...hidden", "hidden"},
      {"...", "file"},
      {". x", " x"},
      {"", "file"},
      {"<a>|\"b\"?*.txt", "<a>|\"b\"?*.txt"},
      {"caf\xC3\xA9.txt", "caf\xC3\xA9.txt"},
      {repeat("a", 200) + ".pdf", repeat("a", 180)},
      {repeat("a", 179) + " b", repeat("a", 179) + " "},
      // 180 two-byte letters would be 360 bytes: cut to 255 bytes on a letter boundary.
      {repeat("\xC3\xA9", 200), repeat("\xC3\xA9", 127)},
      {"\xff\xfe.txt", "\xEF\xBF\xBD\xEF\xBF\xBD.txt"},
      // Bidirectional controls and invisible format characters go: the name reads as it is.
      {"invoice\xE2\x80\xAE" "fdp.exe", "invoicefdp.exe"},                  // U+202E right-to-left override
      {"\xE2\x80\xAB" "a\xE2\x80\xAC" "b\xE2\x80\xAA" "c\xE2\x80\xAD.txt", "abc.txt"},  // U+202B U+202C U+202A U+202D
      {"\xE2\x81\xA7" "gpj.\xE2\x81\xA9" "exe", "gpj.exe"},                 // U+2067 U+2069 isolates
      {"\xE2\x80\x8Freport\xE2\x80\x8E.pdf", "report.pdf"},              // U+200F U+200E marks
      {"\xD8\x9C" "a\xE2\x81\xA6" "b\xE2\x81\xA8.txt", "ab.txt"},             // U+061C, U+2066 U+2068
      {"\xEF\xBB\xBF" "a\xE2\x80\x8B" "b\xC2\xAD" "c\xE2\x81\xA0.txt", "abc.txt"},  // U+FEFF U+200B U+00AD U+2060
      {"a\xF3\xA0\x80\x81" "b\xEF\xBF\xB9.txt", "ab.txt"},                    // U+E0001 tag, U+FFF9
      {"\xE2\x80\xAE\xE2\x80\xAE", "file"},                                 // nothing else: the fallback name
      {" \xE2\x80\xAE .hidden", "hidden"},                                 // removed before the trim and the dots
      // Joiners stay: names in several scripts need them.
      {"\xD9\x85\xE2\x80\x8C\xD9\x8A.txt", "\xD9\x85\xE2\x80\x8C\xD9\x8A.txt"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sanitize_file_name(c.name), c.safe) << c.name;
    EXPECT_LE(sanitize_file_name(c.name).size(), kNameBytes);
  }
}

TEST(NumberedName, PutsTheNumberBeforeTheLastExtension) {
  const struct {
    std::string name;
    unsigned n;
    std::string result;
  } cases[] = {
      {"report.pdf", 0, "report.pdf"},
      {"report.pdf", 1, "report (1).pdf"},
      {"report.pdf", 2, "report (2).pdf"},
      {"archive.tar.gz", 1, "archive.tar (1).gz"},
      {"README", 1, "README (1)"},
      {".profile", 3, ".profile (3)"},
      {"a.", 1, "a (1)."},
      {"file", 999, "file (999)"},
      {repeat("x", 250) + ".pdf", 12, repeat("x", 246) + " (12).pdf"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(numbered_name(c.name, c.n), c.result) << c.name << " " << c.n;
  }
  EXPECT_LE(numbered_name(repeat("\xC3\xA9", 127), 999).size(), kNameBytes);
}

TEST(RequestedName, IsEmptyWithoutAVisibleAsciiHeader) {
  EXPECT_EQ(requested_name(std::nullopt), "");
  EXPECT_EQ(requested_name(std::string("")), "");
  EXPECT_EQ(requested_name(std::string("caf\xC3\xA9.txt")), "");
  EXPECT_EQ(requested_name(std::string("a\nb")), "");
  EXPECT_EQ(requested_name(std::string("a\tb%20c")), "a\tb c");
}

TEST(DownloadsFolder, ComesFromUserDirsOrFallsBackToHome) {
  const struct {
    std::optional<std::string> home;
    std::optional<std::string> user_dirs;
    std::string folder;  // "" for none
  } cases[] = {
      {"/home/ada", std::nullopt, "/home/ada/Downloads"},
      {"/home/ada", "XDG_DOWNLOAD_DIR=\"$HOME/Telechargements\"\n", "/home/ada/Telechargements"},
      {"/home/ada", "# comment\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOWNLOAD_DIR=\"/data/dl\"\n", "/data/dl"},
      {"/home/ada", "XDG_DOWNLOAD_DIR=\"$HOME/\"\n", "/home/ada/Downloads"},
      {"/home/ada", "XDG_DOWNLOAD_DIR=relative/path\n", "/home/ada/Downloads"},
      {"/home/ada", "XDG_DOWNLOAD_DIR=\"$HOME/My\\ Files\"\n", "/home/ada/My Files"},
      {std::nullopt, "XDG_DOWNLOAD_DIR=\"/data/dl\"\n", "/data/dl"},
      {std::nullopt, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    const auto home = c.home ? std::optional<std::string_view>(*c.home) : std::nullopt;
    const auto dirs = c.user_dirs ? std::optional<std::string_view>(*c.user_dirs) : std::nullopt;
    const auto folder = downloads_folder_from(home, dirs);
    EXPECT_EQ(folder ? folder->string() : std::string(), c.folder) << c.user_dirs.value_or("(none)");
  }
}

TEST(WriteNewDownload, NeverReplacesOrFollowsWhatIsThere) {
  ScratchDir dir;
  ScratchDir outside;
  ASSERT_TRUE(base::create_file_exclusive(dir.path() / "report.pdf", "old").ok());
  const auto first = write_new_download(dir.path(), "report.pdf", "new 1");
  const auto second = write_new_download(dir.path(), "report.pdf", "new 2");
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_EQ(first->filename(), "report (1).pdf");
  EXPECT_EQ(second->filename(), "report (2).pdf");
  EXPECT_EQ(*base::read_file(dir.path() / "report.pdf"), "old");
  EXPECT_EQ(*base::read_file(*second), "new 2");

  // A link at the name, dangling or not, counts as taken and is not written through.
  fs::create_symlink(outside.path() / "planted", dir.path() / "notes.txt");
  fs::create_symlink(outside.path(), dir.path() / "notes (1).txt");
  const auto linked = write_new_download(dir.path(), "notes.txt", "text");
  ASSERT_TRUE(linked.ok()) << linked.error();
  EXPECT_EQ(linked->filename(), "notes (2).txt");
  EXPECT_FALSE(fs::exists(outside.path() / "planted"));
  EXPECT_TRUE(fs::is_empty(outside.path()));

  // With every numbered name taken, another free name in the folder is found.
  ASSERT_TRUE(base::create_file_exclusive(dir.path() / "f", "").ok());
  for (unsigned n = 1; n <= 999; ++n) {
    ASSERT_TRUE(base::create_file_exclusive(dir.path() / numbered_name("f", n), "").ok());
  }
  const auto tagged = write_new_download(dir.path(), "f", "last");
  ASSERT_TRUE(tagged.ok()) << tagged.error();
  EXPECT_EQ(tagged->parent_path(), dir.path());
  EXPECT_TRUE(tagged->filename().string().starts_with("f ("));
  EXPECT_EQ(*base::read_file(*tagged), "last");

  // A failed write carries the system's text.
  const auto missing = write_new_download(dir.path() / "no such folder", "x", "y");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), base::system_error_text(ENOENT));
}

// The value of the extended attribute `name` on the file at `path`, or none with errno set.
std::optional<std::string> attribute(const fs::path& path, const char* name) {
  char value[512];
  const ssize_t size = ::lgetxattr(path.c_str(), name, value, sizeof value);
  if (size < 0) return std::nullopt;
  return std::string(value, static_cast<std::size_t>(size));
}

// Whether files in `folder` take user extended attributes (tmpfs before Linux 6.6 does not).
bool keeps_user_attributes(const fs::path& folder) {
  const fs::path probe = folder / ".attribute-probe";
  if (!base::write_file_atomic(probe, "x").ok()) return false;
  const bool kept = ::lsetxattr(probe.c_str(), "user.probe", "1", 1, 0) == 0;
  fs::remove(probe);
  return kept;
}

TEST(DownloadOrigin, IsTheServersOriginAndNothingMore) {
  const struct {
    const char* server;
    const char* mark;
  } cases[] = {
      {"https://chat.example.com/", "https://chat.example.com"},
      {"https://chat.example.com/api/v4/files/9?token=s3cret#x", "https://chat.example.com"},
      {"https://name:password@chat.example.com:8443/team/", "https://chat.example.com:8443"},
      {"http://10.0.0.2:8065/", "http://10.0.0.2:8065"},
      {"HTTPS://CHAT.EXAMPLE.COM:443/", "https://chat.example.com"},
      {"file:///home/user/secret", ""},
      {"wss://chat.example.com/socket", ""},
      {"data:text/plain,hello", ""},
  };
  for (const auto& c : cases) {
    const auto url = base::parse_url(c.server);
    ASSERT_TRUE(url) << c.server;
    EXPECT_EQ(download_origin(*url), c.mark) << c.server;
  }
}

int refuse_unsupported(const char*, const char*, const void*, std::size_t) {
  errno = ENOTSUP;
  return -1;
}
int refuse_permission(const char*, const char*, const void*, std::size_t) {
  errno = EPERM;
  return -1;
}
int set_calls = 0;
int count_calls(const char*, const char*, const void*, std::size_t) {
  ++set_calls;
  return 0;
}

TEST(MarkDownloadOrigin, ARefusedMarkLeavesTheFileAsSaved) {
  testing::ScratchDir dir;
  const fs::path file = dir.path() / "report.pdf";
  ASSERT_TRUE(base::write_file_atomic(file, "content").ok());
  EXPECT_FALSE(mark_download_origin(file, "https://chat.example.com", refuse_unsupported))
      << "a file system without extended attributes";
  EXPECT_FALSE(mark_download_origin(file, "https://chat.example.com", refuse_permission));
  EXPECT_EQ(*base::read_file(file), "content");
  set_calls = 0;
  EXPECT_FALSE(mark_download_origin(file, "", count_calls)) << "no origin, no mark";
  EXPECT_EQ(set_calls, 0);
  EXPECT_TRUE(mark_download_origin(file, "https://chat.example.com", count_calls));
  EXPECT_EQ(set_calls, 1);

  if (!keeps_user_attributes(dir.path()))
    GTEST_SKIP() << dir.path() << " keeps no user extended attributes; the real mark is not checked";
  ASSERT_TRUE(mark_download_origin(file, "https://chat.example.com"));
  EXPECT_EQ(attribute(file, "user.xdg.origin.url"), "https://chat.example.com");
  // A link planted where the file was is never marked in the target's place.
  const fs::path target = dir.path() / "target";
  ASSERT_TRUE(base::write_file_atomic(target, "t").ok());
  const fs::path link = dir.path() / "link";
  fs::create_symlink(target, link);
  EXPECT_FALSE(mark_download_origin(link, "https://chat.example.com"));
  EXPECT_FALSE(attribute(target, "user.xdg.origin.url"));
}

// Records the files it is asked to show.
class RevealingApp : public testing::FakeAppHandle {
 public:
  void reveal_file(const std::string& path) override {
    std::lock_guard lock(mutex_);
    revealed_.push_back(path);
  }
  std::vector<std::string> revealed() const {
    std::lock_guard lock(mutex_);
    return revealed_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> revealed_;
};

class SaveDownloadCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"HOME", "XDG_CONFIG_HOME"}) {
      const char* value = std::getenv(name);
      saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }
    ::setenv("HOME", home_.path().c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home_.path() / "config").c_str(), 1);
    fs::create_directories(home_.path() / "config");
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

  Answer save(std::variant<json, base::Bytes> payload, std::map<std::string, std::string> headers = {}) {
    auto reply = std::make_shared<testing::RecordingReply>();
    base::Invocation inv{"save_download", std::move(payload), std::move(headers), app_, reply};
    EXPECT_TRUE(invoke_dispatch(std::move(inv)));
    auto answer = reply->wait();
    app_->drain_main();
    return answer.value_or(Answer{Answer::Kind::rejected, "no answer", {}, {}});
  }

  fs::path downloads() const { return home_.path() / "Downloads"; }

  ScratchDir home_;
  std::shared_ptr<RevealingApp> app_ = std::make_shared<RevealingApp>();
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

base::Bytes bytes(std::string_view text) { return base::Bytes(text.begin(), text.end()); }

TEST_F(SaveDownloadCommand, SavesUnderASafeNewNameAndShowsTheFile) {
  const Answer a = save(bytes("plain text"), {{"x-name", "..%2F..%2Fsecret.txt"}});
  ASSERT_EQ(a.kind, Answer::Kind::json) << a.text;
  EXPECT_EQ(a.text, R"x("Downloads/secret.txt")x");
  EXPECT_EQ(*base::read_file(downloads() / "secret.txt"), "plain text");
  EXPECT_FALSE(fs::exists(home_.path().parent_path() / "secret.txt"));
  ASSERT_EQ(app_->revealed().size(), 1u);
  EXPECT_EQ(app_->revealed()[0], (downloads() / "secret.txt").string());

  EXPECT_EQ(save(bytes("again"), {{"x-name", "secret.txt"}}).text, R"x("Downloads/secret (1).txt")x");
  EXPECT_EQ(save(bytes("report"), {{"x-name", "report%3A%20Q1.pdf"}}).text, R"x("Downloads/report_ Q1.pdf")x");
  // The page's encoding of a name with a right-to-left override: saved, and answered, as it reads.
  EXPECT_EQ(save(bytes("exe"), {{"x-name", "invoice%E2%80%AEfdp.exe"}}).text, R"x("Downloads/invoicefdp.exe")x");
  EXPECT_EQ(*base::read_file(downloads() / "invoicefdp.exe"), "exe");
}

TEST_F(SaveDownloadCommand, MarksTheSavedFileWithTheServersOriginOnly) {
  if (!keeps_user_attributes(home_.path()))
    GTEST_SKIP() << "the temporary folder " << home_.path().parent_path()
                 << " keeps no user extended attributes, so no mark can be read back";
  // Without the chat state (no server known) the file is saved unmarked.
  ASSERT_EQ(save(bytes("1"), {{"x-name", "first.txt"}}).kind, Answer::Kind::json);
  errno = 0;
  EXPECT_FALSE(attribute(downloads() / "first.txt", "user.xdg.origin.url"));
  EXPECT_EQ(errno, ENODATA);

  // The address the program talks to carries credentials and a token: the mark carries neither.
  auto server = base::parse_url("https://someone:s3cret@chat.example.com:8443/team/?token=t0k");
  ASSERT_TRUE(server);
  app_->manage(std::make_shared<ChatState>(*server, home_.path() / "data", std::nullopt));
  const Answer a = save(bytes("2"), {{"x-name", "second.txt"}});
  ASSERT_EQ(a.kind, Answer::Kind::json) << a.text;
  EXPECT_EQ(attribute(downloads() / "second.txt", "user.xdg.origin.url"), "https://chat.example.com:8443");
  EXPECT_FALSE(attribute(downloads() / "second.txt", "user.xdg.referrer.url"));
  EXPECT_EQ(*base::read_file(downloads() / "second.txt"), "2");
}

TEST_F(SaveDownloadCommand, WithoutAUsableNameTheFileIsCalledFile) {
  EXPECT_EQ(save(bytes("1")).text, R"x("Downloads/file")x");
  EXPECT_EQ(save(bytes("2"), {{"x-name", "caf\xC3\xA9"}}).text, R"x("Downloads/file (1)")x");
  EXPECT_EQ(save(bytes("3"), {{"x-name", ""}}).text, R"x("Downloads/file (2)")x");
  EXPECT_EQ(save(bytes(""), {{"x-name", "..."}}).text, R"x("Downloads/file (3)")x");
  EXPECT_EQ(*base::read_file(downloads() / "file (1)"), "2");
  EXPECT_EQ(*base::read_file(downloads() / "file (3)"), "");
}

TEST_F(SaveDownloadCommand, FollowsTheUserDirsFolderAndRefusesJson) {
  ::setenv("HOME", home_.path().c_str(), 1);
  ASSERT_TRUE(base::write_file_atomic(home_.path() / "config" / "user-dirs.dirs",
                                      "XDG_DOWNLOAD_DIR=\"$HOME/Received\"\n")
                  .ok());
  EXPECT_EQ(save(bytes("x"), {{"x-name", "a.bin"}}).text, R"x("Downloads/a.bin")x");
  EXPECT_TRUE(fs::exists(home_.path() / "Received" / "a.bin"));

  for (const json& payload : {json(nullptr), json::object()}) {
    const Answer refused = save(payload, {{"x-name", "b.bin"}});
    EXPECT_EQ(refused.kind, Answer::Kind::rejected);
    EXPECT_EQ(refused.text, "Expected the decrypted file.");
  }
  EXPECT_FALSE(fs::exists(home_.path() / "Received" / "b.bin"));

  // A folder that cannot be made: the system's text.
  ASSERT_TRUE(base::write_file_atomic(home_.path() / "config" / "user-dirs.dirs",
                                      "XDG_DOWNLOAD_DIR=\"$HOME/Received/a.bin/sub\"\n")
                  .ok());
  const Answer failed = save(bytes("x"), {{"x-name", "c.bin"}});
  EXPECT_EQ(failed.kind, Answer::Kind::rejected);
  EXPECT_EQ(failed.text, base::system_error_text(ENOTDIR));
}

}  // namespace
}  // namespace lumra::chat
