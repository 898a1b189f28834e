// Secrets at rest: files sealed with XChaCha20-Poly1305 under one random 32-byte key per user
// and application, which the desktop's Secret Service keeps. Where no Secret Service answers,
// files stay plain and owner-only (the caller restricts them); a sealed file whose key cannot
// be had is reported as such, so that nobody overwrites it.
#pragma once

#include <array>
#include <chrono>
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
    unavailable,  // a Secret Service answers but the key cannot be had (locked, refused, absent)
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
    key_unavailable,  // sealed, but its key cannot be had: keep the file as it is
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

 protected:
  // The file key. With `create`, a key is made and stored when none exists yet; without it,
  // a missing key is `unavailable`. Implementations must be safe to call from any thread.
  virtual KeyLookup file_key(bool create) = 0;

 private:
  std::once_flag plain_notice_;
};

// The Secret Service implementation (libsecret). The key is stored under the attributes
// `application` and `user`, looked up once and kept in memory. Each call to the service is
// abandoned after `timeout`, so a prompt that nobody answers cannot hang the program.
class KeyringProtector : public SecretProtector {
 public:
  explicit KeyringProtector(std::string application_id,
                            std::chrono::milliseconds timeout = std::chrono::seconds(20));

 protected:
  KeyLookup file_key(bool create) override;

 private:
  std::string application_id_;
  std::chrono::milliseconds timeout_;
  std::mutex mutex_;
  std::optional<FileKey> cached_;
};

// The protector for this program's files (application identifier "example.lumra.chat"),
// made on first use. Tests may install another one.
SecretProtector& default_protector();
void set_default_protector(std::shared_ptr<SecretProtector> protector);

}  // namespace lumra::base
