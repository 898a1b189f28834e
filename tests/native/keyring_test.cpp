// The real Secret Service: runs only inside a private session bus with an unlocked keyring
// daemon (the ctest "native.keyring_service" sets that up and sets LUMRA_KEYRING_TEST=1).
#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/encoding.hpp"
#include "base/files.hpp"
#include "base/secrets.hpp"
#include "chat/device_secret.hpp"
#include "chat/session_store.hpp"
#include "support/chat_harness.hpp"
#include "support/scratch_dir.hpp"

namespace lumra {
namespace {

using namespace std::chrono_literals;
using Status = base::OpenedContent::Status;

constexpr const char* kApplication = "example.lumra.chat.keyring-test";
constexpr const char* kOrigin = "https://app.lumra.example";

bool test_mode(const char* mode) {
  const char* flag = std::getenv("LUMRA_KEYRING_TEST");
  return flag && std::string(flag) == mode;
}

class KeyringTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test_mode("1")) GTEST_SKIP() << "needs the private keyring (ctest native.keyring_service)";
  }
};

const SecretSchema* file_key_schema() {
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
}

// What the Secret Service holds for our attributes, read without our code.
std::optional<std::string> stored_key_text() {
  GError* error = nullptr;
  const char* user = g_get_user_name();
  gchar* text = secret_password_lookup_sync(file_key_schema(), nullptr, &error, "application", kApplication,
                                            "user", user, nullptr);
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
  EXPECT_EQ(other_app.open("sessions.json", sealed->bytes).status, Status::key_lost);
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

// The keyring as a user may leave it: our key deleted (a reset keyring), another key in its
// place (a keyring restored from elsewhere), or an entry under our name that cannot be a key
// (not 32 bytes, not base64). Each answers, so the sealed files can never be opened again:
// they are kept aside, the device starts signed out, and new files are sealed under the key
// the keyring holds now.
TEST_F(KeyringTest, AResetOrChangedKeyringKeepsTheOldFilesAsideAndSealsAnew) {
  struct Case {
    const char* name;
    std::optional<std::string> entry;  // what the keyring holds under our name; none: nothing
  };
  const Case cases[] = {
      {"reset", std::nullopt},
      {"another key", base::base64_encode(std::string(32, 'k'))},
      {"a key of the wrong length", base::base64_encode(std::string(16, 'k'))},
      {"an entry that is not base64", std::string("not a key at all")},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    testing::ScratchDir dir;
    std::string secret;
    {
      base::KeyringProtector launch(kApplication, 10s);
      secret = chat::read_or_make_device_secret(dir.path(), launch).value();
      ASSERT_TRUE(chat::save_session(dir.path(), kOrigin, chat::Session{"t", "d", 1}, launch).ok());
    }
    const std::string device_key = base::read_file(dir.path() / "device.key").value();
    const std::string sessions = base::read_file(dir.path() / "sessions.json").value();
    const auto old_key = stored_key_text();
    ASSERT_TRUE(old_key.has_value());

    GError* error = nullptr;
    if (!row.entry) {
      EXPECT_TRUE(secret_password_clear_sync(file_key_schema(), nullptr, &error, "application", kApplication,
                                             "user", g_get_user_name(), nullptr));
    } else {
      EXPECT_TRUE(secret_password_store_sync(file_key_schema(), SECRET_COLLECTION_DEFAULT, "other key",
                                             row.entry->c_str(), nullptr, &error, "application", kApplication,
                                             "user", g_get_user_name(), nullptr));
    }
    ASSERT_EQ(error, nullptr) << error->message;

    base::KeyringProtector next_launch(kApplication, 10s);
    std::string notice;
    EXPECT_EQ(chat::load_session(dir.path(), kOrigin, next_launch, &notice), std::nullopt);
    EXPECT_EQ(notice, chat::kSignInLostText);
    EXPECT_EQ(base::read_file(dir.path() / "sessions.json.unreadable").value(), sessions);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "sessions.json"));

    auto new_secret = chat::read_or_make_device_secret(dir.path(), next_launch);
    ASSERT_TRUE(new_secret.ok()) << new_secret.error();
    EXPECT_NE(*new_secret, secret);
    EXPECT_EQ(base::read_file(dir.path() / "device.key.unreadable").value(), device_key);
    ASSERT_TRUE(
        chat::save_session(dir.path(), kOrigin, chat::Session{"t2", "d", 1}, next_launch)
            .ok());
    EXPECT_NE(stored_key_text(), old_key);

    // The launch after that opens what was sealed anew.
    base::KeyringProtector third_launch(kApplication, 10s);
    EXPECT_EQ(chat::load_session(dir.path(), kOrigin, third_launch),
              (chat::Session{"t2", "d", 1}));
    EXPECT_EQ(chat::read_or_make_device_secret(dir.path(), third_launch).value(), *new_secret);
  }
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

// A Secret Service that takes its name on the bus and never answers: each look-up ends after
// its own bound, callers meanwhile share it, and nothing sealed is touched. Runs only on a
// private bus without a keyring (the ctest "native.keyring_hung" sets LUMRA_KEYRING_TEST=hung).
class HungKeyringTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test_mode("hung")) GTEST_SKIP() << "needs a private bus (ctest native.keyring_hung)";
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    ASSERT_NE(address, nullptr) << error->message;
    stand_in_ = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_free(address);
    ASSERT_NE(stand_in_, nullptr) << error->message;
    // Every call that reaches the stand-in is swallowed (no answer, no error) and counted.
    g_dbus_connection_add_filter(
        stand_in_,
        [](GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer self) -> GDBusMessage* {
          if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
            static_cast<HungKeyringTest*>(self)->swallowed_.fetch_add(1);
            g_object_unref(message);
            return nullptr;
          }
          return message;
        },
        this, nullptr);
    GVariant* reply = g_dbus_connection_call_sync(
        stand_in_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.freedesktop.secrets", 4u /* do not queue */), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    ASSERT_NE(reply, nullptr) << error->message;
    guint32 granted = 0;
    g_variant_get(reply, "(u)", &granted);
    g_variant_unref(reply);
    ASSERT_EQ(granted, 1u);  // the primary owner
  }
  void TearDown() override {
    if (!stand_in_) return;
    // Closed here, not only dropped: the next test's stand-in takes the name afresh.
    if (!g_dbus_connection_is_closed(stand_in_)) g_dbus_connection_close_sync(stand_in_, nullptr, nullptr);
    g_object_unref(stand_in_);
  }

  // Ends the stand-in's connection: the bus then answers the calls it swallowed with an error.
  void drop_stand_in() {
    GError* error = nullptr;
    EXPECT_TRUE(g_dbus_connection_close_sync(stand_in_, nullptr, &error)) << (error ? error->message : "");
    if (error) g_error_free(error);
  }

  GDBusConnection* stand_in_ = nullptr;
  std::atomic<int> swallowed_{0};
};

TEST_F(HungKeyringTest, LookUpsEndWithinTheirBoundAndLeaveTheFilesAlone) {
  using Clock = std::chrono::steady_clock;
  constexpr auto kBound = 2s;
  testing::ScratchDir dir;
  // Files sealed while the keyring still answered (an in-memory one stands for it).
  struct Known : base::SecretProtector {
    base::KeyLookup file_key(bool) override {
      return {base::KeyLookup::Status::ready, base::FileKey(std::array<std::uint8_t, 32>{1, 2, 3}), {}};
    }
  } before;
  ASSERT_TRUE(chat::write_protected_file(dir.path() / "device.key", "secret", before).ok());
  ASSERT_TRUE(
      chat::save_session(dir.path(), "https://app.lumra.example", chat::Session{"t", "d", 1}, before).ok());
  const std::string device_key = base::read_file(dir.path() / "device.key").value();
  const std::string sessions = base::read_file(dir.path() / "sessions.json").value();

  base::KeyringProtector hung(kApplication, kBound);
  // Three callers at once share one look-up: together they wait about one bound, not three.
  const auto start = Clock::now();
  std::vector<std::thread> callers;
  std::vector<base::Result<std::string>> answers(3, base::error("not run"));
  for (std::size_t i = 0; i < answers.size(); ++i)
    callers.emplace_back([&, i] { answers[i] = chat::read_or_make_device_secret(dir.path(), hung); });
  for (auto& caller : callers) caller.join();
  const auto waited = Clock::now() - start;
  for (const auto& answer : answers) {
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error(), "Lumra Chat cannot open its device key: the keyring is locked or unavailable.");
  }
  EXPECT_GE(waited, kBound);
  EXPECT_LT(waited, kBound * 5 / 2);

  // Right after a look-up ran out, the service is not asked again: the answer is at once.
  const auto again = Clock::now();
  EXPECT_EQ(chat::load_session(dir.path(), "https://app.lumra.example", hung), std::nullopt);
  EXPECT_FALSE(chat::save_session(dir.path(), "https://app.lumra.example", std::nullopt, hung).ok());
  EXPECT_LT(Clock::now() - again, kBound);

  EXPECT_EQ(base::read_file(dir.path() / "device.key").value(), device_key);
  EXPECT_EQ(base::read_file(dir.path() / "sessions.json").value(), sessions);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "device.key.unreadable"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "sessions.json.unreadable"));
}

// The page asks for the device secret on the main thread. While the keyring holds the look-up,
// the main thread goes on (an event posted to it is handled before any answer), and the call
// gets its answer once the look-up ends, from another thread.
TEST_F(HungKeyringTest, TheDeviceSecretIsAskedOffTheMainThread) {
  // Long enough that only the stand-in's end, never the bound, ends the look-up here.
  auto hung = std::make_shared<base::KeyringProtector>(kApplication, 60s);
  base::set_default_protector(hung);
  testing::ChatHarness harness("https://app.lumra.example/");
  struct Known : base::SecretProtector {
    base::KeyLookup file_key(bool) override {
      return {base::KeyLookup::Status::ready, base::FileKey(std::array<std::uint8_t, 32>{4, 5, 6}), {}};
    }
  } before;
  ASSERT_TRUE(chat::write_protected_file(harness.data.path() / "device.key", "secret", before).ok());
  const std::string device_key = base::read_file(harness.data.path() / "device.key").value();

  // This thread stands for the main thread: the call comes in here, and its queue runs here.
  auto reply = std::make_shared<testing::RecordingReply>();
  ASSERT_TRUE(chat::invoke_dispatch(
      base::Invocation{"device_secret", nlohmann::json::object(), {}, harness.app, reply}));
  // The look-up has reached the keyring, which holds it.
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (swallowed_.load() == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  ASSERT_GT(swallowed_.load(), 0);

  bool handled = false;
  std::optional<testing::Answer> answered_by_then;
  harness.app->post_main([&] {
    handled = true;
    answered_by_then = reply->answer();
  });
  harness.app->drain_main();
  EXPECT_TRUE(handled);
  EXPECT_FALSE(answered_by_then.has_value());

  // The keyring's end ends the look-up: the call fails then, and the sealed file stays.
  drop_stand_in();
  const auto answer = reply->wait(60s);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->kind, testing::Answer::Kind::rejected);
  EXPECT_EQ(answer->text, "Lumra Chat cannot open its device key: the keyring is locked or unavailable.");
  EXPECT_NE(answer->thread, std::this_thread::get_id());
  EXPECT_EQ(reply->answer_count(), 1);
  EXPECT_EQ(base::read_file(harness.data.path() / "device.key").value(), device_key);
  base::set_default_protector(nullptr);
}

}  // namespace
}  // namespace lumra
