// The real Secret Service: runs only inside a private session bus with an unlocked keyring
// daemon (the ctest "native.keyring_service" sets that up and sets LUMRA_KEYRING_TEST=1).
#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <cstdlib>

#include "base/encoding.hpp"
#include "base/files.hpp"
#include "base/secrets.hpp"
#include "chat/device_secret.hpp"
#include "chat/session_store.hpp"
#include "support/scratch_dir.hpp"

namespace lumra {
namespace {

using namespace std::chrono_literals;
using Status = base::OpenedContent::Status;

constexpr const char* kApplication = "example.lumra.chat.keyring-test";

class KeyringTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* flag = std::getenv("LUMRA_KEYRING_TEST");
    if (!flag || std::string(flag) != "1")
      GTEST_SKIP() << "needs the private keyring (ctest native.keyring_service)";
  }
};

// What the Secret Service holds for our attributes, read without our code.
std::optional<std::string> stored_key_text() {
  GError* error = nullptr;
  const char* user = g_get_user_name();
  gchar* text = secret_password_lookup_sync(
      [] {
        static SecretSchema schema = [] {
          SecretSchema s{};
          s.name = "example.lumra.chat.FileKey";
          s.attributes[0].name = "application";
          s.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
          s.attributes[1].name = "user";
          s.attributes[1].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
          return s;
        }();
        return &schema;
      }(),
      nullptr, &error, "application", kApplication, "user", user, nullptr);
  if (error) {
    ADD_FAILURE() << error->message;
    g_error_free(error);
    return std::nullopt;
  }
  if (!text) return std::nullopt;
  std::string out(text);
  secret_password_free(text);
  return out;
}

TEST_F(KeyringTest, KeepsOneKeyInTheServiceAndSealsWithIt) {
  base::KeyringProtector first(kApplication, 10s);
  auto sealed = first.protect("sessions.json", "{}");
  ASSERT_TRUE(sealed.ok()) << sealed.error();
  EXPECT_TRUE(sealed->sealed);

  const auto key_text = stored_key_text();
  ASSERT_TRUE(key_text.has_value());
  auto key = base::base64_decode(*key_text);
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(key->size(), 32u);

  // Another instance (as in the next launch) finds the same key and opens the content.
  base::KeyringProtector second(kApplication, 10s);
  const auto opened = second.open("sessions.json", sealed->bytes);
  EXPECT_EQ(opened.status, Status::opened) << opened.reason;
  EXPECT_EQ(opened.text, "{}");
  ASSERT_TRUE(second.protect("device.key", "x").ok());
  EXPECT_EQ(stored_key_text(), key_text);  // still the one key

  // Another application identifier has its own key.
  base::KeyringProtector other_app("example.lumra.chat.keyring-test-other", 10s);
  EXPECT_EQ(other_app.open("sessions.json", sealed->bytes).status, Status::key_unavailable);
}

TEST_F(KeyringTest, SessionAndDeviceSecretSurviveARestart) {
  testing::ScratchDir dir;
  {
    base::KeyringProtector launch(kApplication, 10s);
    ASSERT_TRUE(
        chat::save_session(dir.path(), "https://app.lumra.example", chat::Session{"tok", "dev", 3}, launch)
            .ok());
  }
  const std::string stored = base::read_file(dir.path() / "sessions.json").value();
  EXPECT_TRUE(base::SecretProtector::is_sealed(stored));
  EXPECT_EQ(stored.find("tok"), std::string::npos);

  base::KeyringProtector next_launch(kApplication, 10s);
  EXPECT_EQ(chat::load_session(dir.path(), "https://app.lumra.example", next_launch),
            (chat::Session{"tok", "dev", 3}));
  auto secret = chat::read_or_make_device_secret(dir.path(), next_launch);
  ASSERT_TRUE(secret.ok()) << secret.error();
  base::KeyringProtector third_launch(kApplication, 10s);
  EXPECT_EQ(chat::read_or_make_device_secret(dir.path(), third_launch).value(), *secret);
  EXPECT_TRUE(base::SecretProtector::is_sealed(base::read_file(dir.path() / "device.key").value()));
}

// Last: it leaves the keyring locked.
TEST_F(KeyringTest, ALockedKeyringLeavesSealedFilesAlone) {
  testing::ScratchDir dir;
  std::string secret;
  {
    base::KeyringProtector launch(kApplication, 10s);
    secret = chat::read_or_make_device_secret(dir.path(), launch).value();
    ASSERT_TRUE(
        chat::save_session(dir.path(), "https://app.lumra.example", chat::Session{"t", "d", 1}, launch).ok());
  }
  const std::string device_key = base::read_file(dir.path() / "device.key").value();
  const std::string sessions = base::read_file(dir.path() / "sessions.json").value();

  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_LOAD_COLLECTIONS, nullptr, &error);
  ASSERT_TRUE(service) << (error ? error->message : "");
  SecretCollection* collection = secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT,
                                                                  SECRET_COLLECTION_NONE, nullptr, &error);
  ASSERT_TRUE(collection) << (error ? error->message : "no default collection");
  GList* objects = g_list_append(nullptr, collection);
  const gint locked = secret_service_lock_sync(service, objects, nullptr, nullptr, &error);
  g_list_free(objects);
  ASSERT_GT(locked, 0) << (error ? error->message : "");
  EXPECT_TRUE(secret_collection_get_locked(collection));

  base::KeyringProtector locked_launch(kApplication, 3s);
  auto refused = chat::read_or_make_device_secret(dir.path(), locked_launch);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "Lumra Chat cannot open its device key: the keyring is locked or unavailable.");
  EXPECT_EQ(chat::load_session(dir.path(), "https://app.lumra.example", locked_launch), std::nullopt);
  EXPECT_FALSE(chat::save_session(dir.path(), "https://app.lumra.example", std::nullopt, locked_launch).ok());
  EXPECT_EQ(base::read_file(dir.path() / "device.key").value(), device_key);
  EXPECT_EQ(base::read_file(dir.path() / "sessions.json").value(), sessions);

  g_object_unref(collection);
  g_object_unref(service);
}

}  // namespace
}  // namespace lumra
