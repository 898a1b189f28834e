// The device secret: made once, answered unchanged, never replaced while its key is withheld.
#include "chat/device_secret.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/encoding.hpp"
#include "base/files.hpp"
#include "chat/commands.hpp"
#include "support/chat_harness.hpp"
#include "support/fake_secrets.hpp"
#include "support/scratch_dir.hpp"

namespace lumra::chat {
namespace {

namespace fs = std::filesystem;
using testing::FakeSecrets;

class DeviceSecretTest : public ::testing::Test {
 protected:
  fs::path file() const { return dir_.path() / "device.key"; }
  void put(const std::string& bytes) const { ASSERT_TRUE(base::write_file_atomic(file(), bytes).ok()); }
  std::string raw() const { return base::read_file(file()).value(); }
  base::Result<std::string> call() { return read_or_make_device_secret(dir_.path(), secrets_); }
  // A new secret: 44 characters of padded base64 of 32 bytes, stored sealed.
  void expect_new_secret(const base::Result<std::string>& answer) {
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ(answer->size(), 44u);
    EXPECT_EQ(answer->find('='), 43u);
    auto bytes = base::base64_decode(*answer);
    ASSERT_TRUE(bytes.ok());
    EXPECT_EQ(bytes->size(), 32u);
    const auto opened = secrets_.open("device.key", raw());
    EXPECT_EQ(opened.status, base::OpenedContent::Status::opened);
    EXPECT_EQ(opened.text, *answer);
  }

  testing::ScratchDir dir_;
  FakeSecrets secrets_;
};

TEST_F(DeviceSecretTest, IsMadeOnceAndThenAnsweredUnchanged) {
  auto first = call();
  expect_new_secret(first);
  const std::string stored = raw();
  auto second = call();
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(raw(), stored);  // not rewritten

  testing::ScratchDir elsewhere;
  auto other = read_or_make_device_secret(elsewhere.path(), secrets_);
  ASSERT_TRUE(other.ok());
  EXPECT_NE(*other, *first);  // random, per installation
}

TEST_F(DeviceSecretTest, UsableContentIsTrimmedButNeverCheckedOrRewritten) {
  struct Case {
    const char* name;
    std::string content, answer;
  };
  const std::string secret = "q83vEjRWeJq83vEjRWeJq83vEjRWeJq83vEjRWeJq8M=";
  const Case cases[] = {
      {"with a line end", secret + "\n", secret},
      {"with CR LF", secret + "\r\n", secret},
      {"spaces before", "   " + secret, secret},
      {"Unicode white space", "\xe3\x80\x80" + secret + "\xc2\xa0", secret},
      {"short text", "abc", "abc"},
      {"not base64, inner space kept", " hello world! ", "hello world!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put(c.content);
    auto answer = call();
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ(*answer, c.answer);
    EXPECT_EQ(raw(), c.content);
    // The same rules hold for sealed content.
    put(secrets_.protect("device.key", c.content)->bytes);
    EXPECT_EQ(call().value(), c.answer);
  }
  EXPECT_EQ(secrets_.lookups(), 6 * 2);  // only for the sealed files, and never to make a key
}

TEST_F(DeviceSecretTest, UnusableContentIsReplacedByANewSecret) {
  struct Case {
    const char* name;
    std::string content;
  };
  const Case cases[] = {
      {"empty", ""},
      {"white space only", " \t\n\xe2\x80\x83"},
      {"not UTF-8", "abc\xff"},
      {"sealed, opens to non-UTF-8", "sealed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string content = c.content;
    if (content == "sealed") content = secrets_.protect("device.key", "\xc0\x80")->bytes;
    put(content);
    expect_new_secret(call());
  }
}

// Sealed content that does not open with the key at hand never will: a new secret replaces
// it (the page then meets its unlock road), and the old file is kept beside it.
TEST_F(DeviceSecretTest, SealedContentThatDoesNotOpenIsReplacedAndKeptAside) {
  const std::string sealed = secrets_.protect("device.key", "old secret")->bytes;
  std::string flipped_tag = sealed;
  flipped_tag.back() = static_cast<char>(flipped_tag.back() ^ 1);
  std::string flipped_text = sealed;
  flipped_text[sealed.size() - 20] = static_cast<char>(flipped_text[sealed.size() - 20] ^ 0x40);
  const struct {
    const char* name;
    std::string content;
  } cases[] = {
      {"tag altered", flipped_tag},
      {"sealed text altered", flipped_text},
      {"cut short after the prefix", sealed.substr(0, base::kSealedPrefix.size() + 4)},
      {"cut by one byte", sealed.substr(0, sealed.size() - 1)},
      {"sealed for another file", secrets_.protect("sessions.json", "old secret")->bytes},
  };
  const fs::path kept = dir_.path() / "device.key.damaged";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put(c.content);
    auto fresh = call();
    expect_new_secret(fresh);
    EXPECT_EQ(base::read_file(kept).value(), c.content);
    struct stat st {};
    ASSERT_EQ(::stat(kept.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // From then on the new secret is the device's.
    EXPECT_EQ(call().value(), *fresh);
    EXPECT_EQ(base::read_file(kept).value(), c.content);
  }
}

// When the damaged file cannot be kept aside, nothing is replaced.
TEST_F(DeviceSecretTest, ADamagedFileThatCannotBeKeptAsideStaysAsItIs) {
  std::string damaged = secrets_.protect("device.key", "old secret")->bytes;
  damaged.back() = static_cast<char>(damaged.back() ^ 1);
  put(damaged);
  // A folder in the way of the copy.
  ASSERT_TRUE(fs::create_directory(dir_.path() / "device.key.damaged"));
  auto refused = call();
  ASSERT_FALSE(refused.ok());
  EXPECT_FALSE(refused.error().empty());
  EXPECT_EQ(raw(), damaged);
}

TEST_F(DeviceSecretTest, AWithheldKeyNeverLeadsToANewSecret) {
  auto first = call();
  ASSERT_TRUE(first.ok());
  const std::string sealed = raw();
  for (const auto keyring : {FakeSecrets::Keyring::locked, FakeSecrets::Keyring::absent}) {
    secrets_.set_keyring(keyring);
    for (int i = 0; i < 2; ++i) {
      auto refused = call();
      ASSERT_FALSE(refused.ok());
      EXPECT_EQ(refused.error(),
                "Lumra Chat cannot open its device key: the keyring is locked or unavailable.");
      EXPECT_EQ(raw(), sealed);
    }
  }
  secrets_.set_keyring(FakeSecrets::Keyring::unlocked);
  EXPECT_EQ(call().value(), *first);
  EXPECT_FALSE(fs::exists(dir_.path() / "device.key.unreadable"));
}

// A keyring that answers without our key (reset), or with another key: the sealed secret never
// opens again. It is moved aside (not deleted) and a new secret is sealed under the key the
// keyring holds now; should the move fail, nothing is replaced.
TEST_F(DeviceSecretTest, ASecretSealedUnderALostKeyIsKeptAsideAndReplaced) {
  const fs::path aside = dir_.path() / "device.key.unreadable";
  for (const bool reset : {true, false}) {
    SCOPED_TRACE(reset ? "reset" : "another key");
    auto first = call();
    ASSERT_TRUE(first.ok());
    const std::string sealed = raw();
    if (reset) {
      secrets_.forget_key();
    } else {
      secrets_.replace_key();
    }
    auto second = call();
    expect_new_secret(second);
    EXPECT_NE(*second, *first);
    EXPECT_EQ(base::read_file(aside).value(), sealed);
    EXPECT_EQ(call().value(), *second);  // and from then on the new one
    ASSERT_TRUE(fs::remove(file()));
  }

  auto first = call();
  ASSERT_TRUE(first.ok());
  const std::string sealed = raw();
  ASSERT_TRUE(fs::remove(aside));
  ASSERT_TRUE(fs::create_directory(aside));
  ASSERT_TRUE(fs::create_directory(aside / "occupied"));
  secrets_.replace_key();
  EXPECT_FALSE(call().ok());
  EXPECT_EQ(raw(), sealed);
}

TEST_F(DeviceSecretTest, WithoutAKeyringTheSecretIsStoredPlainAndOwnerOnly) {
  secrets_.set_keyring(FakeSecrets::Keyring::absent);
  ::chmod(dir_.path().c_str(), 0750);
  ::testing::internal::CaptureStderr();
  auto answer = call();
  EXPECT_FALSE(::testing::internal::GetCapturedStderr().empty());
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(raw(), *answer);
  struct stat info {};
  ASSERT_EQ(::stat(file().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir_.path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  // When a keyring appears, the plain secret is still answered, and stays as it is.
  secrets_.set_keyring(FakeSecrets::Keyring::unlocked);
  EXPECT_EQ(call().value(), *answer);
  EXPECT_EQ(raw(), *answer);
}

TEST_F(DeviceSecretTest, FailuresRefuseWithATextAndLeaveNothing) {
  secrets_.set_keyring(FakeSecrets::Keyring::locked);
  auto locked = call();
  ASSERT_FALSE(locked.ok());
  EXPECT_EQ(locked.error(), "Lumra Chat cannot protect its files: the keyring is locked or unavailable.");
  EXPECT_FALSE(fs::exists(file()));
  secrets_.set_keyring(FakeSecrets::Keyring::unlocked);

  for (int i = 0; i < 2; ++i) {
    auto missing = read_or_make_device_secret(dir_.path() / "missing", secrets_);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "No such file or directory");
  }
  EXPECT_FALSE(fs::exists(dir_.path() / "missing"));

  // A device.key that cannot be read now is not replaced.
  fs::create_directory(file());
  auto unreadable = call();
  ASSERT_FALSE(unreadable.ok());
  EXPECT_EQ(unreadable.error(), "Is a directory");
  EXPECT_TRUE(fs::is_directory(file()));
}

TEST(DeviceSecretCommand, AnswersTheSecretAsAJsonString) {
  auto secrets = std::make_shared<FakeSecrets>();
  base::set_default_protector(secrets);
  testing::ChatHarness harness("https://app.lumra.example/");
  const auto first = harness.call("device_secret");
  ASSERT_EQ(first.kind, testing::Answer::Kind::json) << first.text;
  const auto secret = nlohmann::json::parse(first.text);
  ASSERT_TRUE(secret.is_string());
  EXPECT_EQ(secret.get<std::string>().size(), 44u);
  EXPECT_EQ(harness.call("device_secret").text, first.text);
  EXPECT_EQ(secrets->open("device.key", base::read_file(harness.data.path() / "device.key").value()).text,
            secret.get<std::string>());
  base::set_default_protector(nullptr);
}

}  // namespace
}  // namespace lumra::chat
