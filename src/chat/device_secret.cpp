// The `device_secret` command.
#include "chat/device_secret.hpp"

#include <sodium.h>
#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdio>

#include "base/encoding.hpp"
#include "base/files.hpp"
#include "base/runtime.hpp"
#include "chat/commands.hpp"
#include "chat/session_store.hpp"

namespace lumra::chat {

namespace {

constexpr const char* kLockedText =
    "Lumra Chat cannot open its device key: the keyring is locked or unavailable.";

// 32 bytes from the kernel's random source; the system's error text when it fails.
base::Result<std::array<std::uint8_t, 32>> random_bytes() {
  std::array<std::uint8_t, 32> bytes{};
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t n = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::error(base::system_error_text(errno));
    }
    filled += static_cast<std::size_t>(n);
  }
  return bytes;
}

}  // namespace

base::Result<std::string> read_or_make_device_secret(const std::filesystem::path& data_dir,
                                                     base::SecretProtector& protector) {
  const std::filesystem::path path = data_dir / kDeviceKeyFileName;
  int error_number = 0;
  auto content = base::read_file(path, &error_number);
  if (content.ok()) {
    auto opened = protector.open(kDeviceKeyFileName, *content);
    // The page's sealed keys depend on this secret: a key the keyring withholds now may come
    // back, so the file stays as it is.
    if (opened.status == base::OpenedContent::Status::key_unavailable) return base::error(kLockedText);
    // Sealed under a key the keyring no longer holds: it will never open. It is moved out of
    // the way (never deleted) and a new secret takes its place; should the move fail, the
    // file stays as it is.
    if (opened.status == base::OpenedContent::Status::key_lost) {
      std::error_code failed;
      std::filesystem::rename(path, data_dir / kUnreadableDeviceKeyFileName, failed);
      if (failed) return base::error(base::system_error_text(failed.value()));
      std::fprintf(stderr, "lumra-chat: %s was moved aside as %s: %s\n",
                   std::string(kDeviceKeyFileName).c_str(), std::string(kUnreadableDeviceKeyFileName).c_str(),
                   opened.reason.c_str());
    }
    // Sealed content that does not open with the key at hand will never open: it is replaced
    // by a new secret like any other unusable content, and kept beside it for inspection.
    // Should even that copy fail to be written, the file stays as it is.
    if (opened.status == base::OpenedContent::Status::damaged) {
      if (auto kept = base::write_file_atomic(data_dir / kDamagedDeviceKeyFileName, *content); !kept.ok()) {
        return base::error(kept.error());
      }
    }
    if (opened.readable() && base::is_valid_utf8(opened.text)) {
      const std::string_view secret = base::trim_white_space(opened.text);
      if (!secret.empty()) return std::string(secret);
    }
  } else if (error_number != ENOENT) {
    // It exists but cannot be read now (access refused, for instance): it may hold the secret.
    return base::error(content.error());
  }

  auto bytes = random_bytes();
  if (!bytes.ok()) return base::error(bytes.error());
  std::string secret = base::base64_encode(*bytes);
  sodium_memzero(bytes->data(), bytes->size());
  if (auto written = write_protected_file(path, secret, protector); !written.ok()) {
    sodium_memzero(secret.data(), secret.size());
    return base::error(written.error());
  }
  return secret;
}

Task<nlohmann::ordered_json> device_secret(Chat chat) {
  // The keyring may take its time to answer, or never answer (its look-up is bounded): the
  // look-up waits on the blocking pool, so the page's main thread goes on meanwhile and the
  // page gets the answer when the look-up ends.
  auto read = [chat] { return read_or_make_device_secret(chat->data_dir, base::default_protector()); };
  auto secret = co_await base::run_blocking_here(std::move(read));
  if (!secret.ok()) co_return base::error(secret.error());
  co_return nlohmann::ordered_json(std::move(*secret));
}

}  // namespace lumra::chat
