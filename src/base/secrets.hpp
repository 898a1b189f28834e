// Secrets at rest: files sealed with XChaCha20-Poly1305 under one random 32-byte key per user
// and application, which the desktop's Secret Service keeps. Where no Secret Service answers,
// files stay plain and owner-only (the caller restricts them); a sealed file whose key cannot
// be had is reported as such, so that nobody overwrites it.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace lumra::base {

// Sealed content starts with this. Plain content is UTF-8 text, and a UTF-8 text can never
// start with the byte 0xFF.
inline constexpr std::string_view kSealedPrefix{"\xFFlumra-sealed-1\n", 16};

// A 32-byte file key; wiped when destroyed.
class FileKey {
 public:
  static constexpr std::size_t kSize = 32;
  FileKey() = default;
  explicit FileKey(const std::array<std::uint8_t, kSize>& bytes) : bytes_(bytes) {}
  FileKey(const FileKey&) = default;
  FileKey& operator=(const FileKey&) = default;
  ~FileKey();
  const std::array<std::uint8_t, kSize>& bytes() const { return bytes_; }

 private:
  std::array<std::uint8_t, kSize> bytes_{};
};

// What a protector knows about its key.
struct KeyLookup {
  enum class Status {
    ready,        // `key` holds the key
    no_service,   // no Secret Service answers on this desktop: files stay plain
    unavailable,  // the key cannot be had now (locked, refused, no answer in time)
    missing,      // a Secret Service answers, unlocked, and holds no key of ours (reset or deleted),
                  // or only entries that cannot be one (not base64, not 32 bytes)
  };
  Status status = Status::unavailable;
  FileKey key;
  std::string reason;  // why not ready, for logs and failure texts
};

// Content ready to be written.
struct ProtectedContent {
  std::string bytes;
  bool sealed = false;  // false: plain text, to be kept owner-only
};

// What opening a file's content gave.
struct OpenedContent {
  enum class Status {
    plain,            // not sealed: `text` is the content unchanged
    opened,           // sealed and opened: `text` is the plain text
    key_unavailable,  // sealed, but its key cannot be had now: keep the file as it is
    key_lost,         // sealed under a key the keyring no longer holds (it answers without
                      // ours, or with another): it never opens again
    damaged,          // sealed with the key at hand, but it does not open (cut or altered)
  };
  Status status = Status::plain;
  std::string text;
  std::string reason;
  bool readable() const { return status == Status::plain || status == Status::opened; }
};

class SecretProtector {
 public:
  SecretProtector() = default;
  SecretProtector(const SecretProtector&) = delete;
  SecretProtector& operator=(const SecretProtector&) = delete;
  virtual ~SecretProtector() = default;

  // Seals `text` for the file `file_name` (its name only; the name is bound into the seal,
  // so content moved to another file does not open). Without a Secret Service the text comes
  // back plain, and the first time one line on standard error says so. Fails with a sentence
  // when a Secret Service answers but the key cannot be had or made.
  Result<ProtectedContent> protect(std::string_view file_name, std::string_view text);

  // Opens what `protect` made for the same file name; plain content comes back unchanged.
  OpenedContent open(std::string_view file_name, std::string_view content);

  static bool is_sealed(std::string_view content) { return content.starts_with(kSealedPrefix); }

  // Whether what this protector last wrote or read is sealed at rest: false when it went to
  // disk plain (no Secret Service) or was read plain, none before anything went through it.
  std::optional<bool> sealed_at_rest() const {
    const int seen = seen_.load();
    return seen < 0 ? std::nullopt : std::optional<bool>(seen == 1);
  }

 protected:
  // The file key. With `create`, a key is made and stored when none exists yet; without it,
  // a missing key is `missing`. Implementations must be safe to call from any thread.
  virtual KeyLookup file_key(bool create) = 0;

 private:
  std::once_flag plain_notice_;
  std::atomic<int> seen_{-1};
};

// How long one look-up may take the Secret Service before it is abandoned.
inline constexpr std::chrono::milliseconds kKeyringTimeout{5'000};
// After a look-up that ran out of time, how long callers get that outcome at once.
inline constexpr std::chrono::milliseconds kKeyringRetryAfter{30'000};

// The Secret Service implementation (libsecret). The key is stored under the attributes
// `application` and `user`, looked up once and kept in memory. A look-up is abandoned after
// `timeout`, so a service that never answers (or a prompt that nobody answers) cannot hang
// the program, and callers that arrive while one is under way share its outcome instead of
// asking again. The key is `missing` only when the service answered and no collection is
// locked (a locked collection may hold it); an entry that cannot be a key counts as none, and
// the key made in its place is stored over it.
class KeyringProtector : public SecretProtector {
 public:
  explicit KeyringProtector(std::string application_id, std::chrono::milliseconds timeout = kKeyringTimeout);

 protected:
  KeyLookup file_key(bool create) override;

 private:
  KeyLookup ask_service(bool create);

  std::string application_id_;
  std::chrono::milliseconds timeout_;
  std::mutex mutex_;
  std::condition_variable asked_;
  bool asking_ = false;
  std::uint64_t answers_ = 0;  // look-ups finished
  KeyLookup last_;             // the latest look-up's outcome
  std::chrono::steady_clock::time_point unanswered_until_;
  std::optional<FileKey> cached_;
};

// The protector for this program's files (application identifier "example.lumra.chat"),
// made on first use. Tests may install another one.
SecretProtector& default_protector();
void set_default_protector(std::shared_ptr<SecretProtector> protector);

}  // namespace lumra::base
