// FakeSecrets: a SecretProtector whose key lives in memory and whose keyring can be made
// absent, locked, or reset between calls.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>

#include "base/secrets.hpp"

namespace lumra::testing {

class FakeSecrets : public base::SecretProtector {
 public:
  enum class Keyring {
    unlocked,  // answers, and makes a key when asked to
    absent,    // no Secret Service on this desktop
    locked,    // a Secret Service answers, but gives no key
  };

  void set_keyring(Keyring keyring);
  // The keyring loses its key (as if the user deleted or reset it); the next seal makes a new one.
  void forget_key();
  // The keyring holds another key in place of ours (as if it was restored from another computer).
  void replace_key();
  bool has_key() const;
  int lookups() const { return lookups_.load(); }

 protected:
  base::KeyLookup file_key(bool create) override;

 private:
  mutable std::mutex mutex_;
  Keyring keyring_ = Keyring::unlocked;
  std::optional<base::FileKey> key_;
  std::atomic<int> lookups_{0};
};

}  // namespace lumra::testing
