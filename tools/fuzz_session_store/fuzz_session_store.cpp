// Fuzzes the session store's reader: any file content, sealed or plain, as `sessions.json`
// holds it. Nothing may crash; what the reader accepts must write out and read back to the
// same sessions, and the written text must seal and open again unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/secrets.hpp"
#include "chat/session_store.hpp"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

// A keyring that always holds the same key.
class FixedKey : public lumra::base::SecretProtector {
 protected:
  lumra::base::KeyLookup file_key(bool) override {
    std::array<std::uint8_t, lumra::base::FileKey::kSize> bytes{};
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 1);
    return {lumra::base::KeyLookup::Status::ready, lumra::base::FileKey(bytes), {}};
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace lumra;
  static FixedKey protector;
  const std::string_view content(reinterpret_cast<const char*>(data), size);
  const auto opened = protector.open(chat::kSessionsFileName, content);
  if (!opened.readable()) return 0;
  auto sessions = chat::read_session_map(opened.text);
  if (!sessions.ok()) return 0;

  const std::string written = chat::write_session_map(*sessions);
  auto again = chat::read_session_map(written);
  check(again.ok());
  check(*again == *sessions);
  check(chat::write_session_map(*again) == written);

  auto sealed = protector.protect(chat::kSessionsFileName, written);
  check(sealed.ok() && sealed->sealed);
  const auto reopened = protector.open(chat::kSessionsFileName, sealed->bytes);
  check(reopened.status == base::OpenedContent::Status::opened && reopened.text == written);
  // Bound to its file's name: the same content under another name does not open.
  check(protector.open("device.key", sealed->bytes).status == base::OpenedContent::Status::damaged);
  return 0;
}
