// The session store: its exact text, what it accepts, and what it never overwrites.
#include "chat/session_store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>
#include <vector>

#include "base/files.hpp"
#include "support/fake_secrets.hpp"
#include "support/scratch_dir.hpp"

namespace lumra::chat {
namespace {

namespace fs = std::filesystem;
using testing::FakeSecrets;

// Checks how sign-ins, one per server origin, are kept together in a single sessions.json. The
// fixture gives each test a folder and a fake source of keys: put and raw handle the file's bytes,
// opened unseals them, and load and save call the store. A typical test saves, compares the opened
// text with the expected map and loads again. The state of the fake keyring decides whether a save
// seals the file, writes it plain or refuses, so tests change it between calls.
constexpr const char* kOrigin = "https://app.lumra.example";
constexpr const char* kOther = "http://localhost:8080";

// GoogleTest builds a new fixture object for each test, so no file, keyring state or key carries
// over from one test to the next.
class SessionStoreTest : public ::testing::Test {
 protected:
  fs::path file() const { return dir_.path() / "sessions.json"; }
  // ASSERT_TRUE may stand only in a function returning void, and on failure it leaves put alone:
  // the calling test goes on with the failure recorded.
  void put(const std::string& bytes) const { ASSERT_TRUE(base::write_file_atomic(file(), bytes).ok()); }
  std::string raw() const { return base::read_file(file()).value(); }
  // The file's text once opened; fails the test when it is not sealed.
  std::string opened() {
    const std::string bytes = raw();
    // EXPECT and not ASSERT, because a function that returns a string cannot use the ASSERT
    // macros. After a failure the text is still returned and the test continues.
    EXPECT_TRUE(base::SecretProtector::is_sealed(bytes));
    const auto content = secrets_.open("sessions.json", bytes);
    EXPECT_EQ(content.status, base::OpenedContent::Status::opened);
    return content.text;
  }
  // Passes no notice pointer; the test that checks the notice calls load_session itself.
  std::optional<Session> load(std::string_view origin = kOrigin) {
    return load_session(dir_.path(), origin, secrets_);
  }
  // An empty session removes the origin's entry instead of storing one.
  base::Result<void> save(std::string_view origin, std::optional<Session> session) {
    return save_session(dir_.path(), origin, session, secrets_);
  }

  testing::ScratchDir dir_;
  FakeSecrets secrets_;
};

TEST(SessionText, HasTheExactTwoSpaceLayout) {
  EXPECT_EQ(write_session_map({}), "{}");
  const SessionMap two{{"http://[::1]:3000", {"t\"\\/\n\x01", "d\xc3\xa9", -42}},
                       {"https://a.example", {"tok", "dev", 9223372036854775807}}};
  EXPECT_EQ(write_session_map(two),
            "{\n"
            "  \"http://[::1]:3000\": {\n"
            "    \"token\": \"t\\\"\\\\/\\n\\u0001\",\n"
            "    \"device\": \"d\xc3\xa9\",\n"
            "    \"user\": -42\n"
            "  },\n"
            "  \"https://a.example\": {\n"
            "    \"token\": \"tok\",\n"
            "    \"device\": \"dev\",\n"
            "    \"user\": 9223372036854775807\n"
            "  }\n"
            "}");
  auto back = read_session_map(write_session_map(two));
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, two);
}

TEST_F(SessionStoreTest, NoFileMeansSignedOutAndSavesCreateIt) {
  EXPECT_EQ(load(), std::nullopt);
  EXPECT_FALSE(fs::exists(file()));  // loading never writes

  ASSERT_TRUE(save(kOrigin, Session{"tok", "dev", 7}).ok());
  EXPECT_EQ(opened(),
            "{\n  \"https://app.lumra.example\": {\n    \"token\": \"tok\",\n    \"device\": \"dev\",\n"
            "    \"user\": 7\n  }\n}");
  EXPECT_EQ(load(), (Session{"tok", "dev", 7}));
  EXPECT_EQ(load(kOther), std::nullopt);

  // Removing the last entry leaves the file in place with an empty object; it does not delete it.
  ASSERT_TRUE(save(kOrigin, std::nullopt).ok());
  EXPECT_EQ(opened(), "{}");
  EXPECT_EQ(load(), std::nullopt);

  fs::remove(file());
  ASSERT_TRUE(save(kOrigin, std::nullopt).ok());  // a removal on a missing file still writes
  EXPECT_EQ(opened(), "{}");
}

TEST_F(SessionStoreTest, AcceptedFormsLoadAndAreWrittenBackAsThreeMembers) {
  struct Case {
    const char* name;
    std::string text;
    Session expected;
  };
  // The array form is read by position: token, device, user. An unknown member is skipped whatever
  // it holds and may even repeat, as "x" does here, whereas a repeated token or user is refused in
  // the next test. When an origin repeats, the whole later entry counts: "old" with user 1 gives
  // way to "new" with user 5.
  const Case cases[] = {
      {"object", R"({"https://app.lumra.example":{"token":"a","device":"b","user":1}})", {"a", "b", 1}},
      {"members in any order",
       R"({"https://app.lumra.example":{"user":2,"device":"b","token":"a"}})",
       {"a", "b", 2}},
      {"array form", R"({"https://app.lumra.example":["a","b",3]})", {"a", "b", 3}},
      {"extra member of any kind",
       R"({"https://app.lumra.example":{"token":"a","x":{"deep":[1.5,{"y":null}]},"device":"b","user":4,"x":1}})",
       {"a", "b", 4}},
      {"origin twice: the later wins",
       R"({"https://app.lumra.example":{"token":"old","device":"b","user":1},)"
       R"("https://app.lumra.example":{"token":"new","device":"b","user":5}})",
       {"new", "b", 5}},
      {"white space around", " \r\n\t{\"https://app.lumra.example\":[\"a\",\"b\",6]}\n\n", {"a", "b", 6}},
      {"negative user",
       R"({"https://app.lumra.example":["a","b",-9223372036854775808]})",
       {"a", "b", INT64_MIN}},
      {"largest user",
       R"({"https://app.lumra.example":["a","b",9223372036854775807]})",
       {"a", "b", INT64_MAX}},
      {"empty strings", R"({"https://app.lumra.example":["","",0]})", {"", "", 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put(c.text);  // plain, as an older version or a person may have written it
    EXPECT_EQ(load(), c.expected);
    EXPECT_EQ(raw(), c.text);  // loading never rewrites
    // Saving a different origin makes the store read the whole map and write it again, so the
    // entry from c.text passes through both the reader and the writer.
    ASSERT_TRUE(save(kOther, Session{"o", "p", 8}).ok());
    auto written = read_session_map(opened());
    ASSERT_TRUE(written.ok()) << written.error();
    EXPECT_EQ(*written, (SessionMap{{kOrigin, c.expected}, {kOther, {"o", "p", 8}}}));
    // Skipped members are not carried along: a rewrite drops them for good.
    EXPECT_EQ(opened().find("\"x\""), std::string::npos);
    // Reading and writing again must give the same bytes, which shows that the array form was
    // turned into the object layout.
    EXPECT_EQ(write_session_map(*written), opened());
  }
}

TEST_F(SessionStoreTest, AnyBadEntryMakesTheWholeFileUnusable) {
  // A valid entry for kOther. Where it stands beside a bad entry, an empty load(kOther) shows that
  // the reader does not rescue the good ones.
  const std::string good = R"("http://localhost:8080":{"token":"o","device":"p","user":8})";
  struct Case {
    const char* name;
    std::string text;
  };
  // The user must be written as an integer, so 1.0 and 1e3 are refused although their values are
  // whole, and 9223372036854775808 is one more than INT64_MAX. In the last case a later good entry
  // for "a" does not make up for the earlier bad one, so every entry has to be checked, not just
  // the one that would remain.
  const Case cases[] = {
      {"empty", ""},
      {"array", "[]"},
      {"null", "null"},
      {"string", "\"{}\""},
      {"not UTF-8", "{\"https://app.lumra.example\":[\"a\xff\",\"b\",1]}"},
      {"byte-order mark", "\xef\xbb\xbf{" + good + "}"},
      {"text after", "{" + good + "} x"},
      {"cut short", "{" + good},
      {"user missing", "{" + good + R"(,"https://app.lumra.example":{"token":"a","device":"b"}})"},
      {"user 1.0", "{" + good + R"(,"https://app.lumra.example":{"token":"a","device":"b","user":1.0}})"},
      {"user 1e3", "{" + good + R"(,"https://app.lumra.example":{"token":"a","device":"b","user":1e3}})"},
      {"user above 64 bits", "{" + good + R"(,"a":{"token":"a","device":"b","user":9223372036854775808}})"},
      {"user a string", "{" + good + R"(,"a":{"token":"a","device":"b","user":"1"}})"},
      {"token a number", "{" + good + R"(,"a":{"token":1,"device":"b","user":1}})"},
      {"token repeated", "{" + good + R"(,"a":{"token":"a","token":"a","device":"b","user":1}})"},
      {"user repeated", "{" + good + R"(,"a":{"token":"a","device":"b","user":1,"user":1}})"},
      {"array of two", "{" + good + R"(,"a":["a","b"]})"},
      {"array of four", "{" + good + R"(,"a":["a","b",1,2]})"},
      {"entry not a session", "{" + good + R"(,"a":true})"},
      {"bad entry replaced by a later good one", R"({"a":{"token":"x"},)" + good + R"(,"a":["a","b",1]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put(c.text);
    EXPECT_EQ(load(kOther), std::nullopt);
    EXPECT_EQ(raw(), c.text);
    // An unusable plain file does not block a save. The store starts from an empty map, unlike
    // with a sealed file whose key is withheld, where it refuses.
    ASSERT_TRUE(save(kOrigin, Session{"t", "d", 1}).ok());
    EXPECT_EQ(*read_session_map(opened()),
              (SessionMap{{kOrigin, {"t", "d", 1}}}));  // the other entry is lost
  }
}

TEST_F(SessionStoreTest, APlainFileIsProtectedOnTheNextSave) {
  put(R"({"http://localhost:8080":["o","p",8],"https://app.lumra.example":["t","d",1]})");
  EXPECT_EQ(load(kOther), (Session{"o", "p", 8}));
  // Even a removal rewrites the file, and that rewrite is what seals the entry left for kOther.
  ASSERT_TRUE(save(kOrigin, std::nullopt).ok());
  EXPECT_EQ(opened(), write_session_map({{kOther, {"o", "p", 8}}}));
  EXPECT_EQ(raw().find("localhost"), std::string::npos);

  struct stat info {};
  ASSERT_EQ(::stat(file().c_str(), &info), 0);
  // st_mode also carries the file type; the mask leaves the nine permission bits, which must allow
  // reading and writing to the owner alone.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(SessionStoreTest, SavingOneOriginKeepsTheOther) {
  ASSERT_TRUE(save(kOrigin, Session{"t", "d", 1}).ok());
  ASSERT_TRUE(save(kOther, Session{"o", "p", 2}).ok());
  ASSERT_TRUE(save(kOrigin, Session{"t2", "d2", 3}).ok());
  // The third save replaces the first entry of kOrigin, so there are two entries and not three.
  EXPECT_EQ(*read_session_map(opened()), (SessionMap{{kOrigin, {"t2", "d2", 3}}, {kOther, {"o", "p", 2}}}));
  ASSERT_TRUE(save(kOrigin, std::nullopt).ok());
  EXPECT_EQ(*read_session_map(opened()), (SessionMap{{kOther, {"o", "p", 2}}}));
  // Removing an origin that has no entry succeeds and leaves the others alone.
  ASSERT_TRUE(save("https://nobody.example", std::nullopt).ok());
  EXPECT_EQ(load(kOther), (Session{"o", "p", 2}));
}

TEST_F(SessionStoreTest, ASealedFileWhoseKeyIsWithheldIsNeverOverwritten) {
  ASSERT_TRUE(save(kOrigin, Session{"t", "d", 1}).ok());
  const std::string sealed = raw();
  // Once the file is sealed, a locked and an absent keyring are treated alike: the key may come
  // back, so loading answers signed out and the bytes stay untouched.
  for (const auto keyring : {FakeSecrets::Keyring::locked, FakeSecrets::Keyring::absent}) {
    secrets_.set_keyring(keyring);
    EXPECT_EQ(load(), std::nullopt);
    auto refused = save(kOther, Session{"o", "p", 2});
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(),
              "Lumra Chat cannot open its saved sign-in: the keyring is locked or unavailable.");
    // A removal is refused as well, since writing the remaining entries would first need the map
    // that cannot be opened.
    EXPECT_FALSE(save(kOrigin, std::nullopt).ok());
    EXPECT_EQ(raw(), sealed);
  }
  secrets_.set_keyring(FakeSecrets::Keyring::unlocked);
  EXPECT_EQ(load(), (Session{"t", "d", 1}));
  // Moving the file aside is kept for a lost key; a withheld one must not cause it.
  EXPECT_FALSE(fs::exists(dir_.path() / "sessions.json.unreadable"));
}

// A keyring that answers without our key (reset), or with another key: the file never opens
// again. Loading moves it aside, says why and starts signed out; the next save seals anew.
TEST_F(SessionStoreTest, AFileSealedUnderALostKeyIsKeptAsideAndSignInStartsAgain) {
  const fs::path aside = dir_.path() / "sessions.json.unreadable";
  for (const bool reset : {true, false}) {
    SCOPED_TRACE(reset ? "reset" : "another key");
    ASSERT_TRUE(save(kOrigin, Session{"t", "d", 1}).ok());
    const std::string sealed = raw();
    if (reset) {
      secrets_.forget_key();
    } else {
      secrets_.replace_key();
    }
    std::string notice;
    EXPECT_EQ(load_session(dir_.path(), kOrigin, secrets_, &notice), std::nullopt);
    EXPECT_EQ(notice, kSignInLostText);
    EXPECT_FALSE(fs::exists(file()));
    // In the second round the file set aside by the first is still there, so the move has to cope
    // with a target that already exists.
    EXPECT_EQ(base::read_file(aside).value(), sealed);  // kept, byte for byte

    // Signed out now: the next start says nothing more, and a sign-in is saved and read back.
    notice.clear();
    EXPECT_EQ(load_session(dir_.path(), kOrigin, secrets_, &notice), std::nullopt);
    EXPECT_EQ(notice, "");
    ASSERT_TRUE(save(kOther, Session{"o", "p", 2}).ok());
    EXPECT_EQ(*read_session_map(opened()), (SessionMap{{kOther, {"o", "p", 2}}}));
    EXPECT_EQ(load(kOther), (Session{"o", "p", 2}));
    // Without this the second round would start with the entry of kOther in the file and not from
    // nothing.
    ASSERT_TRUE(fs::remove(file()));
  }

  // A save that meets such a file (no load before it) moves it aside as well.
  ASSERT_TRUE(save(kOrigin, Session{"t", "d", 1}).ok());
  const std::string sealed = raw();
  secrets_.forget_key();
  ASSERT_TRUE(save(kOther, Session{"o", "p", 2}).ok());
  EXPECT_EQ(base::read_file(aside).value(), sealed);
  EXPECT_EQ(*read_session_map(opened()), (SessionMap{{kOther, {"o", "p", 2}}}));

  // Should the move fail, nothing is replaced.
  secrets_.replace_key();
  const std::string kept = raw();
  // The copy set aside by the save above has to go before a folder can take its name.
  ASSERT_TRUE(fs::remove(aside));
  ASSERT_TRUE(fs::create_directory(aside));
  // A file cannot be renamed over a folder, and the inner folder also keeps the outer one from
  // being removed as an empty one, so the move must fail.
  ASSERT_TRUE(fs::create_directory(aside / "occupied"));
  EXPECT_FALSE(save(kOrigin, Session{"t", "d", 1}).ok());
  EXPECT_EQ(load(kOther), std::nullopt);
  // The save and the load both met the file they could not move, and neither may have changed a
  // byte of it.
  EXPECT_EQ(raw(), kept);
}

TEST_F(SessionStoreTest, DamagedSealedContentIsUnusable) {
  ASSERT_TRUE(save(kOther, Session{"o", "p", 2}).ok());
  std::string bytes = raw();
  // Flips a single bit of the last byte; the length and everything before it stay the same, and so
  // does the key.
  bytes.back() = static_cast<char>(bytes.back() ^ 0x40);
  put(bytes);
  EXPECT_EQ(load(kOther), std::nullopt);
  // Damage does not block a save as a withheld key does: a new map takes the file's place and the
  // entry of kOther is lost.
  ASSERT_TRUE(save(kOrigin, Session{"t", "d", 1}).ok());
  EXPECT_EQ(*read_session_map(opened()), (SessionMap{{kOrigin, {"t", "d", 1}}}));
}

TEST_F(SessionStoreTest, WithoutAKeyringTheFileIsPlainAndOwnerOnly) {
  secrets_.set_keyring(FakeSecrets::Keyring::absent);
  ::chmod(dir_.path().c_str(), 0755);
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(save(kOrigin, Session{"t", "d", 1}).ok());
  // Writing a sign-in unsealed must not pass silently. Some text on stderr is required, but its
  // wording is not checked.
  EXPECT_FALSE(::testing::internal::GetCapturedStderr().empty());
  EXPECT_EQ(raw(), write_session_map({{kOrigin, {"t", "d", 1}}}));
  struct stat info {};
  ASSERT_EQ(::stat(file().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir_.path().c_str(), &info), 0);
  // The folder was set to 0755 before the save, so 0700 can only come from the save itself.
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_EQ(load(), (Session{"t", "d", 1}));

  // A keyring that appears later protects the file on the next save.
  secrets_.set_keyring(FakeSecrets::Keyring::unlocked);
  ASSERT_TRUE(save(kOther, Session{"o", "p", 2}).ok());
  EXPECT_EQ(*read_session_map(opened()), (SessionMap{{kOrigin, {"t", "d", 1}}, {kOther, {"o", "p", 2}}}));
  secrets_.set_keyring(FakeSecrets::Keyring::locked);
  EXPECT_FALSE(save(kOther, std::nullopt).ok());  // locked: neither sealed nor written plain
}

TEST_F(SessionStoreTest, FailuresCarryTheSystemsText) {
  // Calls save_session directly because the fixture's save always uses the existing folder.
  auto missing = save_session(dir_.path() / "missing", kOrigin, Session{"t", "d", 1}, secrets_);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "No such file or directory");
  EXPECT_FALSE(fs::exists(dir_.path() / "missing"));  // the store creates no folders

  // A file that cannot be read now (here: a folder in its place) is left alone.
  fs::create_directory(file());
  EXPECT_EQ(load(), std::nullopt);
  // The save has to read the old map first, and that read fails, so it ends with the read's error
  // before anything is written.
  auto unreadable = save(kOrigin, Session{"t", "d", 1});
  ASSERT_FALSE(unreadable.ok());
  EXPECT_EQ(unreadable.error(), "Is a directory");
  EXPECT_TRUE(fs::is_directory(file()));
}

TEST_F(SessionStoreTest, ConcurrentSavesKeepEveryEntry) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([this, i] {
      // A save reads the map, changes one entry and writes everything back. If two of these ran
      // interleaved, both could start from the same map and the later write would drop the other's
      // entry, leaving fewer than eight.
      ASSERT_TRUE(save("https://host" + std::to_string(i) + ".example", Session{"t", "d", i}).ok());
    });
  }
  for (auto& t : threads) t.join();
  auto all = read_session_map(opened());
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->size(), 8u);
}

}  // namespace
}  // namespace lumra::chat
