// FakeSecrets: an in-memory keyring for tests.
#include "support/fake_secrets.hpp"

#include <sodium.h>

#include <cstdlib>

namespace lumra::testing {

// Simulates a keyring in memory: file_key consults the keyring state first and the stored key
// second, making a random key when asked to create one.
void FakeSecrets::set_keyring(Keyring keyring) {
  std::lock_guard lock(mutex_);
  keyring_ = keyring;
}

void FakeSecrets::forget_key() {
  std::lock_guard lock(mutex_);
  key_.reset();
}

void FakeSecrets::replace_key() {
  std::array<std::uint8_t, base::FileKey::kSize> bytes{};
  // sodium_init returns 1 when already initialised, so a negative result alone means failure.
  if (sodium_init() < 0) std::abort();
  randombytes_buf(bytes.data(), bytes.size());
  std::lock_guard lock(mutex_);
  key_.emplace(bytes);
}

bool FakeSecrets::has_key() const {
  std::lock_guard lock(mutex_);
  return key_.has_value();
}

base::KeyLookup FakeSecrets::file_key(bool create) {
  using Status = base::KeyLookup::Status;
  ++lookups_;
  std::lock_guard lock(mutex_);
  // A key already held is kept but withheld while the keyring is absent or locked, so has_key can
  // be true when this lookup fails.
  switch (keyring_) {
    case Keyring::absent:
      return {Status::no_service, {}, "no Secret Service (fake)"};
    case Keyring::locked:
      return {Status::unavailable, {}, "the keyring is locked (fake)"};
    case Keyring::unlocked:
      break;
  }
  if (!key_) {
    if (!create) return {Status::missing, {}, "the keyring holds no file key (fake)"};
    if (sodium_init() < 0) return {Status::unavailable, {}, "no random source"};
    std::array<std::uint8_t, base::FileKey::kSize> bytes{};
    randombytes_buf(bytes.data(), bytes.size());
    key_.emplace(bytes);
  }
  return {Status::ready, *key_, {}};
}

}  // namespace lumra::testing
