// Secrets at rest: XChaCha20-Poly1305 sealing (libsodium) under a key kept by the Secret
// Service (libsecret).
#include "base/secrets.hpp"

#include <libsecret/secret.h>
#include <pwd.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "base/encoding.hpp"

namespace lumra::base {

namespace {

// Sealed layout: prefix | key id (16) | nonce (24) | ciphertext and tag (16).
constexpr std::size_t kKeyIdSize = 16;
constexpr std::size_t kNonceSize = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr std::size_t kTagSize = crypto_aead_xchacha20poly1305_ietf_ABYTES;
// The fixed part in front of the ciphertext. Sealing an empty text gives exactly kHeaderSize +
// kTagSize bytes, so that sum is the shortest sealed content `open` accepts.
constexpr std::size_t kHeaderSize = kSealedPrefix.size() + kKeyIdSize + kNonceSize;

constexpr const char* kProtectFailure =
    "Lumra Chat cannot protect its files: the keyring is locked or unavailable.";

void ensure_sodium() {
  // Repeated calls are fine: sodium_init answers 1 once the library is ready, and only a negative
  // answer is a failure.
  if (sodium_init() < 0) std::abort();  // no usable random source: nothing can be sealed safely
}

// A public name for the key, so that content sealed under an older key is told apart from
// damaged content: a keyed hash of a constant, which reveals nothing of the key.
std::array<std::uint8_t, kKeyIdSize> key_id(const FileKey& key) {
  // The label is the hashed message and the file key is the hash key. Another label would change
  // every id, and `open` would then report content sealed earlier as key_lost.
  static constexpr std::string_view kLabel = "lumra file key id";
  std::array<std::uint8_t, kKeyIdSize> id{};
  crypto_generichash(id.data(), id.size(), reinterpret_cast<const unsigned char*>(kLabel.data()),
                     kLabel.size(), key.bytes().data(), key.bytes().size());
  return id;
}

// Binds the ciphertext to its header and to its file: sealed content moved under another file name
// no longer opens. The prefix and the id have fixed lengths, so the joined string can be read in
// only one way.
std::string associated_data(std::string_view id, std::string_view file_name) {
  std::string ad(kSealedPrefix);
  ad.append(id);
  ad.append(file_name);
  return ad;
}

}  // namespace

// Each copy of a key wipes its own bytes. sodium_memzero is used because a plain fill of memory
// about to die may be optimized away.
FileKey::~FileKey() { sodium_memzero(bytes_.data(), bytes_.size()); }

// Asks for the key with leave to create one, so the first call on a fresh keyring makes it. Only
// no_service lets the text through unsealed, marked by `false`; a locked or silent keyring is an
// error, and the caller gets no content to write.
Result<ProtectedContent> SecretProtector::protect(std::string_view file_name, std::string_view text) {
  ensure_sodium();
  const KeyLookup lookup = file_key(true);
  if (lookup.status == KeyLookup::Status::no_service) {
    std::call_once(plain_notice_, [] {
      std::fputs(
          "lumra-chat: no Secret Service answered; files holding secrets are stored unencrypted, readable "
          "only by "
          "you\n",
          stderr);
    });
    // Here and in `open`, 0 stands for plain content and 1 for sealed content handled with
    // success; the failing paths leave the value as it was.
    seen_ = 0;
    return ProtectedContent{std::string(text), false};
  }
  if (lookup.status != KeyLookup::Status::ready) {
    std::fprintf(stderr, "lumra-chat: keyring: %s\n", lookup.reason.c_str());
    return error(kProtectFailure);
  }

  const auto id = key_id(lookup.key);
  std::string out(kSealedPrefix);
  out.append(reinterpret_cast<const char*>(id.data()), id.size());
  // A new random nonce for each call: one nonce must not serve two texts under the same key, and
  // 24 random bytes make a repeat negligible. It is no secret and travels in the header.
  std::array<std::uint8_t, kNonceSize> nonce{};
  randombytes_buf(nonce.data(), nonce.size());
  out.append(reinterpret_cast<const char*>(nonce.data()), nonce.size());

  // The id is viewed inside `out`, so it is copied into `ad` before the resize below can move the
  // buffer.
  const std::string ad =
      associated_data(std::string_view(out).substr(kSealedPrefix.size(), kKeyIdSize), file_name);
  const std::size_t header = out.size();
  // Encryption writes straight behind the header. A text of 100 bytes needs 116 there: the
  // ciphertext is as long as the text, and the tag adds 16.
  out.resize(header + text.size() + kTagSize);
  unsigned long long written = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(reinterpret_cast<unsigned char*>(out.data() + header), &written,
                                             reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                                             reinterpret_cast<const unsigned char*>(ad.data()), ad.size(),
                                             nullptr, nonce.data(), lookup.key.bytes().data());
  out.resize(header + written);
  seen_ = 1;
  return ProtectedContent{std::move(out), true};
}

// Checks go from cheap to costly: the prefix, the length, the key, the key id, and last the tag.
// The order also gives each failure its own status, so that a lost key is not reported as damage.
OpenedContent SecretProtector::open(std::string_view file_name, std::string_view content) {
  using Status = OpenedContent::Status;
  // Content without the prefix is handed back unchanged, which keeps files readable that `protect`
  // stored while no Secret Service answered.
  if (!is_sealed(content)) {
    seen_ = 0;
    return OpenedContent{Status::plain, std::string(content), {}};
  }
  // Must come before the slicing below: with less than a whole tag after the header,
  // `sealed.size() - kTagSize` would wrap around to a huge size.
  if (content.size() < kHeaderSize + kTagSize)
    return OpenedContent{Status::damaged, {}, "sealed content is cut short"};
  ensure_sodium();
  // Never creates a key here: a new one could not open content that is already sealed.
  const KeyLookup lookup = file_key(false);
  // A keyring that answers without our key, or with another one, will never give the key the
  // content was sealed under; one that does not answer or is locked may give it later.
  if (lookup.status == KeyLookup::Status::missing)
    return OpenedContent{Status::key_lost, {}, "the keyring no longer holds the key it was sealed under"};
  if (lookup.status != KeyLookup::Status::ready) {
    return OpenedContent{Status::key_unavailable,
                         {},
                         lookup.reason.empty() ? std::string("the keyring holds no key") : lookup.reason};
  }
  const std::string_view stored_id = content.substr(kSealedPrefix.size(), kKeyIdSize);
  const auto id = key_id(lookup.key);
  if (stored_id != std::string_view(reinterpret_cast<const char*>(id.data()), id.size())) {
    return OpenedContent{Status::key_lost, {}, "sealed under a key that the keyring no longer holds"};
  }
  // Points into `content` without a copy; the nonce starts right after the prefix and the 16 bytes
  // of the key id.
  const auto nonce =
      reinterpret_cast<const unsigned char*>(content.data() + kSealedPrefix.size() + kKeyIdSize);
  const std::string_view sealed = content.substr(kHeaderSize);
  const std::string ad = associated_data(stored_id, file_name);
  std::string text(sealed.size() - kTagSize, '\0');
  unsigned long long length = 0;
  // Nonzero means the tag does not match: a changed byte in the ciphertext, nonce or tag, or
  // another file name. The text buffer is then dropped, not returned.
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(
          reinterpret_cast<unsigned char*>(text.data()), &length, nullptr,
          reinterpret_cast<const unsigned char*>(sealed.data()), sealed.size(),
          reinterpret_cast<const unsigned char*>(ad.data()), ad.size(), nonce,
          lookup.key.bytes().data()) != 0) {
    return OpenedContent{Status::damaged, {}, "sealed content does not open"};
  }
  text.resize(length);
  seen_ = 1;
  return OpenedContent{Status::opened, std::move(text), {}};
}

// ---- the Secret Service ----

namespace {

// The attribute names must match the keys that `ask_service` puts in its table. With
// SECRET_SCHEMA_NONE the schema's name takes part in the match too, so renaming it would hide keys
// already stored. The zeroed rest of the array ends the attribute list.
const SecretSchema* key_schema() {
  static const SecretSchema schema = [] {
    SecretSchema s{};
    s.name = "example.lumra.chat.FileKey";
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0].name = "application";
    s.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
    s.attributes[1].name = "user";
    s.attributes[1].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
    return s;
  }();
  return &schema;
}

// Part of the key's look-up attributes, so it has to come out the same on every run. The entry's
// strings live in `buffer`, hence the copy on return; without an entry, user 1000 becomes
// "uid-1000".
std::string user_name() {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
      found->pw_name) {
    return found->pw_name;
  }
  return "uid-" + std::to_string(::getuid());
}

// Without a session bus there is nobody to ask; looking for one would try to start a bus.
bool session_bus_present() {
  // An address that is set and not empty is enough; whether a bus listens there shows only when it
  // is called.
  if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address) return true;
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
    struct stat info {};
    const std::string socket = std::string(runtime) + "/bus";
    return ::stat(socket.c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
  }
  return false;
}

// Cancels a call that takes longer than its time.
class CallDeadline {
 public:
  // The calls to be limited take `get()` as their cancellable. Several calls can share one
  // deadline: once it has passed, the later ones fail as cancelled too.
  explicit CallDeadline(std::chrono::milliseconds timeout)
      : cancellable_(g_cancellable_new()), thread_([this, timeout] {
          std::unique_lock lock(mutex_);
          // False only when the time ran out with `done_` still unset; a spurious wake-up goes
          // back to waiting.
          if (!done_changed_.wait_for(lock, timeout, [this] { return done_; }))
            g_cancellable_cancel(cancellable_);
        }) {}
  CallDeadline(const CallDeadline&) = delete;
  CallDeadline& operator=(const CallDeadline&) = delete;
  // Wakes the timer thread at once, so a quick call does not wait out the timeout. The join has to
  // precede the unref, since the thread may still be cancelling through that pointer.
  ~CallDeadline() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    done_changed_.notify_all();
    thread_.join();
    g_object_unref(cancellable_);
  }
  GCancellable* get() const { return cancellable_; }

 private:
  GCancellable* cancellable_;
  std::mutex mutex_;
  std::condition_variable done_changed_;
  bool done_ = false;
  std::thread thread_;  // last: starts once the members above exist
};

struct GErrorHolder {
  GError* error = nullptr;
  ~GErrorHolder() {
    if (error) g_error_free(error);
  }
};

// More than a message: `file_key` compares reasons with this text to recognize a look-up that ran
// out of time.
constexpr std::string_view kNoAnswer = "the keyring did not answer in time";

KeyLookup from_error(const GError* e) {
  KeyLookup out;
  // A cancelled call shares the G_IO_ERROR domain with connection failures, so it is told apart
  // first. A timeout thus becomes unavailable, which makes `protect` fail, while other I/O errors
  // become no_service, which makes it store plain text.
  const bool cancelled = e->domain == G_IO_ERROR && e->code == G_IO_ERROR_CANCELLED;
  const bool no_bus = e->domain == G_IO_ERROR && !cancelled;
  const bool no_service =
      e->domain == G_DBUS_ERROR &&
      (e->code == G_DBUS_ERROR_SERVICE_UNKNOWN || e->code == G_DBUS_ERROR_NAME_HAS_NO_OWNER ||
       e->code == G_DBUS_ERROR_SPAWN_EXEC_FAILED || e->code == G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND ||
       e->code == G_DBUS_ERROR_SPAWN_SERVICE_INVALID || e->code == G_DBUS_ERROR_SPAWN_FAILED);
  out.status = (no_bus || no_service) ? KeyLookup::Status::no_service : KeyLookup::Status::unavailable;
  out.reason = cancelled ? std::string(kNoAnswer) : e->message;
  return out;
}

}  // namespace

KeyringProtector::KeyringProtector(std::string application_id, std::chrono::milliseconds timeout)
    : application_id_(std::move(application_id)), timeout_(timeout) {}

// Lets one thread at a time ask the service while the others wait for its answer, so two callers
// cannot each create a key. A key once found is cached and the service is not asked again;
// failures are not cached that way.
KeyLookup KeyringProtector::file_key(bool create) {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (cached_) return KeyLookup{KeyLookup::Status::ready, *cached_, {}};
    // A service that just let a look-up run out is not asked again at once: every caller
    // (the main thread among them) would wait out the whole time again.
    if (!asking_ && last_.reason == kNoAnswer && std::chrono::steady_clock::now() < unanswered_until_)
      return KeyLookup{last_.status, {}, last_.reason};
    if (!asking_) break;
    // Someone is asking already: their answer is ours too. Only a caller that may make the
    // key asks again after a look-up that found none.
    const std::uint64_t seen = answers_;
    // Waits on the counter, not on `asking_`, because another thread may have begun a new look-up
    // before this one wakes. The asker can spend two timeouts, one to search and one to store, so
    // a timeout of 5 s gives a wait of 11 s.
    if (!asked_.wait_for(lock, timeout_ * 2 + std::chrono::seconds(1), [&] { return answers_ != seen; }))
      return KeyLookup{KeyLookup::Status::unavailable, {}, std::string(kNoAnswer)};
    if (cached_) return KeyLookup{KeyLookup::Status::ready, *cached_, {}};
    // Example: `open` asks without `create` and finds nothing while `protect` waits. `protect`
    // then goes round the loop and asks again itself, this time making the key.
    if (!(create && last_.status == KeyLookup::Status::missing))
      return KeyLookup{last_.status, {}, last_.reason};
  }
  // Set before the lock is released: it keeps others from asking during the slow calls, while they
  // can still take the mutex and wait.
  asking_ = true;
  lock.unlock();
  KeyLookup outcome;
  // An exception must not skip the steps below: `asking_` would stay true, and later callers would
  // wait for an answer that never comes.
  try {
    outcome = ask_service(create);
  } catch (...) {
    outcome = KeyLookup{KeyLookup::Status::unavailable, {}, "the keyring could not be asked"};
  }
  lock.lock();
  asking_ = false;
  ++answers_;
  if (outcome.status == KeyLookup::Status::ready) cached_.emplace(outcome.key);
  // Kept for the waiters, without the key: that stays in `cached_` alone.
  last_ = KeyLookup{outcome.status, {}, outcome.reason};
  if (outcome.reason == kNoAnswer) unanswered_until_ = std::chrono::steady_clock::now() + kKeyringRetryAfter;
  asked_.notify_all();
  return outcome;
}

KeyLookup KeyringProtector::ask_service(bool create) {
  if (!session_bus_present()) return KeyLookup{KeyLookup::Status::no_service, {}, "no session bus"};

  const std::string user = user_name();
  // The table has no free functions and only borrows its strings. `user` is declared before the
  // holder, so it outlives the table.
  GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(attributes, const_cast<char*>("application"),
                      const_cast<char*>(application_id_.c_str()));
  g_hash_table_insert(attributes, const_cast<char*>("user"), const_cast<char*>(user.c_str()));
  struct TableHolder {
    GHashTable* table;
    ~TableHolder() { g_hash_table_unref(table); }
  } table_holder{attributes};
  struct ObjectList {
    GList* list = nullptr;
    ~ObjectList() { g_list_free_full(list, g_object_unref); }
  };
  struct ObjectHolder {
    gpointer object = nullptr;
    ~ObjectHolder() {
      if (object) g_object_unref(object);
    }
  };

  // One deadline for the whole look-up: the connection, the search and the collections.
  GErrorHolder lookup_error;
  ObjectHolder service;
  ObjectList items;
  bool collections_locked = false;
  bool collections_known = false;
  {
    // The inner block ends the timer thread before the results are examined.
    CallDeadline deadline(timeout_);
    service.object =
        secret_service_get_sync(SECRET_SERVICE_LOAD_COLLECTIONS, deadline.get(), &lookup_error.error);
    if (service.object) {
      auto* proxy = static_cast<SecretService*>(service.object);
      // All matches are wanted, since the first may be locked or malformed. UNLOCK asks the
      // service to open locked ones, and LOAD_SECRETS fetches the values that the loop below
      // reads.
      constexpr auto kSearch = static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK |
                                                              SECRET_SEARCH_LOAD_SECRETS);
      items.list = secret_service_search_sync(proxy, key_schema(), attributes, kSearch, deadline.get(),
                                              &lookup_error.error);
      // An empty result is not yet proof that the key is gone: a locked collection may hide it.
      // The flag tells loaded collections from ones that could not be read, which an empty list
      // alone would not show.
      if (!lookup_error.error && !items.list) {
        collections_known = (secret_service_get_flags(proxy) & SECRET_SERVICE_LOAD_COLLECTIONS) != 0;
        ObjectList collections{secret_service_get_collections(proxy)};
        for (GList* c = collections.list; c; c = c->next)
          collections_locked = collections_locked || secret_collection_get_locked(SECRET_COLLECTION(c->data));
      }
    }
  }
  if (lookup_error.error) return from_error(lookup_error.error);
  if (!service.object)
    return KeyLookup{KeyLookup::Status::unavailable, {}, "the keyring could not be reached"};

  // Why items were passed over. The first usable key ends the loop; otherwise these flags decide
  // the answer, and anything that may pass is reported before missing.
  bool any_locked = false;
  bool any_unread = false;
  bool any_malformed = false;
  for (GList* i = items.list; i; i = i->next) {
    auto* item = SECRET_ITEM(i->data);
    if (secret_item_get_locked(item)) {
      any_locked = true;
      continue;
    }
    SecretValue* value = secret_item_get_secret(item);
    if (!value) {
      any_unread = true;
      continue;
    }
    struct ValueHolder {
      SecretValue* value;
      ~ValueHolder() { secret_value_unref(value); }
    } value_holder{value};
    // Null when the secret is not text; it is then read as empty, which cannot yield a key of the
    // right size.
    const gchar* stored = secret_value_get_text(value);
    auto decoded = base64_decode(stored ? std::string_view(stored) : std::string_view());
    if (!decoded.ok() || decoded->size() != FileKey::kSize) {
      // An entry that answers but cannot be a key of ours (not base64, or not 32 bytes):
      // nothing was ever sealed under it.
      if (decoded.ok()) sodium_memzero(decoded->data(), decoded->size());
      any_malformed = true;
      continue;
    }
    std::array<std::uint8_t, FileKey::kSize> bytes{};
    std::copy(decoded->begin(), decoded->end(), bytes.begin());
    // Each temporary copy of the key is wiped once the next holder has it; the FileKey in the
    // answer wipes itself.
    sodium_memzero(decoded->data(), decoded->size());
    KeyLookup found{KeyLookup::Status::ready, FileKey(bytes), {}};
    sodium_memzero(bytes.data(), bytes.size());
    return found;
  }
  // A locked item or collection may hold the key: it is out of reach now, not gone.
  if (any_locked || collections_locked)
    return KeyLookup{KeyLookup::Status::unavailable, {}, "the keyring is locked"};
  // Missing would be too strong an answer here: `open` would call the key lost, and `protect`
  // would make a new one.
  if (!items.list && !collections_known)
    return KeyLookup{KeyLookup::Status::unavailable, {}, "the keyring's collections cannot be read"};
  if (any_unread)
    return KeyLookup{KeyLookup::Status::unavailable, {}, "the keyring's file key cannot be read"};
  // The keyring answers, unlocked, and holds no usable key of ours (none at all, or only
  // malformed entries): whatever was sealed under our key can never be opened. A new key is
  // stored under the same attributes, which takes a malformed entry's place.
  if (!create && any_malformed)
    return KeyLookup{KeyLookup::Status::missing, {}, "the keyring's file key is malformed"};
  if (!create) return KeyLookup{KeyLookup::Status::missing, {}, "the keyring holds no file key"};

  ensure_sodium();
  // The new key is returned only after the keyring has stored it, so nothing gets sealed under a
  // key that was not kept.
  std::array<std::uint8_t, FileKey::kSize> bytes{};
  randombytes_buf(bytes.data(), bytes.size());
  std::string text = base64_encode(bytes);
  GErrorHolder store_error;
  gboolean stored_ok = FALSE;
  {
    // Storing gets a full timeout of its own, whatever the search used up.
    CallDeadline deadline(timeout_);
    stored_ok =
        secret_password_storev_sync(key_schema(), attributes, SECRET_COLLECTION_DEFAULT,
                                    "Lumra Chat file key", text.c_str(), deadline.get(), &store_error.error);
  }
  // Wiped before the outcome is looked at, so that both the success and the failure path are
  // covered.
  sodium_memzero(text.data(), text.size());
  if (store_error.error || !stored_ok) {
    sodium_memzero(bytes.data(), bytes.size());
    if (store_error.error) return from_error(store_error.error);
    return KeyLookup{KeyLookup::Status::unavailable, {}, "the keyring did not store the file key"};
  }
  KeyLookup made{KeyLookup::Status::ready, FileKey(bytes), {}};
  sodium_memzero(bytes.data(), bytes.size());
  return made;
}

namespace {

std::mutex default_mutex;
// Made on first use. Callers hold `default_mutex` while they use the returned reference.
std::shared_ptr<SecretProtector>& default_slot() {
  static std::shared_ptr<SecretProtector> slot;
  return slot;
}

}  // namespace

// The lock covers only the look-up. The returned reference is good for as long as the protector
// stays in the slot or has another owner.
SecretProtector& default_protector() {
  std::lock_guard lock(default_mutex);
  auto& slot = default_slot();
  if (!slot) slot = std::make_shared<KeyringProtector>("example.lumra.chat");
  return *slot;
}

// Replaces the protector for later `default_protector` calls; after a null pointer, the next such
// call makes a KeyringProtector again.
void set_default_protector(std::shared_ptr<SecretProtector> protector) {
  std::lock_guard lock(default_mutex);
  default_slot() = std::move(protector);
}

}  // namespace lumra::base
