// Sealing files under the keyring's key, and what happens when the keyring is absent, locked
// or reset.
#include "base/secrets.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <optional>

#include "base/encoding.hpp"
#include "support/fake_secrets.hpp"

namespace lumra::base {
namespace {

using testing::FakeSecrets;
using Status = OpenedContent::Status;

TEST(Secrets, SealsAndOpensUnderTheFileName) {
  FakeSecrets secrets;
  const std::string text = R"({"https://a.example": {"token": "secret-token"}})";
  auto sealed = secrets.protect("sessions.json", text);
  ASSERT_TRUE(sealed.ok()) << sealed.error();
  ASSERT_TRUE(sealed->sealed);
  EXPECT_TRUE(SecretProtector::is_sealed(sealed->bytes));
  EXPECT_EQ(sealed->bytes.find("secret-token"), std::string::npos);
  EXPECT_EQ(sealed->bytes.size(), kSealedPrefix.size() + 16 + 24 + text.size() + 16);

  auto opened = secrets.open("sessions.json", sealed->bytes);
  EXPECT_EQ(opened.status, Status::opened);
  EXPECT_EQ(opened.text, text);

  // The name is bound in: the same bytes under another file's name do not open.
  EXPECT_EQ(secrets.open("device.key", sealed->bytes).status, Status::damaged);

  // A fresh nonce every time.
  EXPECT_NE(secrets.protect("sessions.json", text)->bytes, sealed->bytes);
  // Empty text seals too.
  auto empty = secrets.protect("device.key", "");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(secrets.open("device.key", empty->bytes).text, "");
}

TEST(Secrets, EveryAlteredOrCutByteIsNoticed) {
  FakeSecrets secrets;
  const std::string sealed =
      secrets.protect("device.key", "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFG=")->bytes;
  const std::size_t id_begin = kSealedPrefix.size();
  for (std::size_t i = 0; i < sealed.size(); ++i) {
    std::string altered = sealed;
    altered[i] = static_cast<char>(altered[i] ^ 0x01);
    const auto opened = secrets.open("device.key", altered);
    if (i < id_begin) {
      EXPECT_EQ(opened.status, Status::plain) << i;  // no longer the sealed form at all
    } else if (i < id_begin + 16) {
      EXPECT_EQ(opened.status, Status::key_lost) << i;  // names another key
    } else {
      EXPECT_EQ(opened.status, Status::damaged) << i;
    }
    EXPECT_NE(opened.text, "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFG=") << i;
  }
  for (std::size_t length = kSealedPrefix.size(); length < sealed.size(); ++length) {
    const auto opened = secrets.open("device.key", sealed.substr(0, length));
    EXPECT_TRUE(opened.status == Status::damaged || opened.status == Status::key_lost) << length;
    EXPECT_FALSE(opened.readable()) << length;
  }
}

TEST(Secrets, PlainContentPassesAndCanNeverLookSealed) {
  FakeSecrets secrets;
  for (const std::string text : {"", "{}", "  abc\n", "\xef\xbb\xbf{}", "\xc3\xbflumra-sealed-1\n"}) {
    const auto opened = secrets.open("sessions.json", text);
    EXPECT_EQ(opened.status, Status::plain);
    EXPECT_EQ(opened.text, text);
  }
  // The prefix is not UTF-8, so no text that a plain file holds can start with it.
  EXPECT_FALSE(is_valid_utf8(kSealedPrefix));
  EXPECT_FALSE(is_valid_utf8(kSealedPrefix.substr(0, 1)));
  EXPECT_EQ(secrets.lookups(), 0);  // plain content never asks the keyring
}

TEST(Secrets, WithoutAServiceTextStaysPlainAndOneLineSaysSo) {
  FakeSecrets secrets;
  secrets.set_keyring(FakeSecrets::Keyring::absent);
  ::testing::internal::CaptureStderr();
  auto first = secrets.protect("sessions.json", "{}");
  auto second = secrets.protect("device.key", "abc");
  const std::string said = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(second.ok());
  EXPECT_FALSE(first->sealed);
  EXPECT_EQ(first->bytes, "{}");
  EXPECT_EQ(second->bytes, "abc");
  EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
  EXPECT_NE(said.find("readable only by you"), std::string::npos) << said;
}

TEST(Secrets, ALockedOrResetKeyringNeverPassesForDamage) {
  FakeSecrets secrets;
  const std::string sealed = secrets.protect("device.key", "secret")->bytes;

  for (const auto keyring : {FakeSecrets::Keyring::locked, FakeSecrets::Keyring::absent}) {
    secrets.set_keyring(keyring);
    const auto opened = secrets.open("device.key", sealed);
    EXPECT_EQ(opened.status, Status::key_unavailable);
    EXPECT_FALSE(opened.reason.empty());
  }
  secrets.set_keyring(FakeSecrets::Keyring::locked);
  auto refused = secrets.protect("device.key", "new");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "Lumra Chat cannot protect its files: the keyring is locked or unavailable.");

  secrets.set_keyring(FakeSecrets::Keyring::unlocked);
  EXPECT_EQ(secrets.open("device.key", sealed).text, "secret");

}

// A keyring that answers without our key (reset), or with another one: the old content will
// never open ("key lost", not "damaged", not "withheld"), and new content seals under the key
// the keyring holds now.
TEST(Secrets, AResetOrChangedKeyringLosesTheOldKeyForGood) {
  for (const bool reset : {true, false}) {
    SCOPED_TRACE(reset ? "reset" : "another key");
    FakeSecrets secrets;
    const std::string sealed = secrets.protect("device.key", "secret")->bytes;
    if (reset) {
      secrets.forget_key();
    } else {
      secrets.replace_key();
    }
    const auto opened = secrets.open("device.key", sealed);
    EXPECT_EQ(opened.status, Status::key_lost);
    EXPECT_FALSE(opened.readable());
    EXPECT_FALSE(opened.reason.empty());
    EXPECT_EQ(secrets.has_key(), !reset);  // opening never makes a key
    const std::string resealed = secrets.protect("device.key", "other")->bytes;
    EXPECT_EQ(secrets.open("device.key", sealed).status, Status::key_lost);
    EXPECT_EQ(secrets.open("device.key", resealed).text, "other");
  }
}

// The real class without a session bus: nobody to ask, so files stay plain.
TEST(KeyringProtector, WithoutASessionBusFallsBackToPlain) {
  const auto saved = [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
  };
  const auto bus = saved("DBUS_SESSION_BUS_ADDRESS");
  const auto runtime = saved("XDG_RUNTIME_DIR");
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  ::setenv("XDG_RUNTIME_DIR", "/nonexistent-lumra-runtime", 1);

  KeyringProtector keyring("example.lumra.chat.test");
  ::testing::internal::CaptureStderr();
  auto content = keyring.protect("device.key", "abc");
  const std::string said = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(content.ok()) << content.error();
  EXPECT_FALSE(content->sealed);
  EXPECT_EQ(content->bytes, "abc");
  EXPECT_FALSE(said.empty());
  FakeSecrets other;
  EXPECT_EQ(keyring.open("device.key", other.protect("device.key", "x")->bytes).status,
            Status::key_unavailable);

  if (bus) ::setenv("DBUS_SESSION_BUS_ADDRESS", bus->c_str(), 1);
  if (runtime)
    ::setenv("XDG_RUNTIME_DIR", runtime->c_str(), 1);
  else
    ::unsetenv("XDG_RUNTIME_DIR");
}

}  // namespace
}  // namespace lumra::base
