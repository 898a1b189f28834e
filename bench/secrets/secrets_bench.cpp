// secrets_bench: what one sealed write costs, split into sealing, the atomic write (with its
// flushes to disk) and the whole session save (read, open, modify, seal, write).
// Usage: secrets_bench [folder]   (default: a fresh folder under the temporary folder)
// With a session bus and an unlocked keyring it also times the first key lookup.
#include <sodium.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/files.hpp"
#include "base/secrets.hpp"
#include "chat/session_store.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// A protector with a key in memory, so that the figures show the file work alone.
class MemoryProtector : public lumra::base::SecretProtector {
 protected:
  lumra::base::KeyLookup file_key(bool) override {
    std::array<std::uint8_t, 32> bytes{};
    bytes.fill(7);
    return {lumra::base::KeyLookup::Status::ready, lumra::base::FileKey(bytes), {}};
  }
};

template <class F>
double microseconds_per_call(int rounds, F&& fn) {
  const auto start = Clock::now();
  for (int i = 0; i < rounds; ++i) fn(i);
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / rounds;
}

}  // namespace

int main(int argc, char** argv) {
  if (sodium_init() < 0) return 1;
  fs::path folder;
  if (argc > 1) {
    folder = argv[1];
  } else {
    std::string pattern = (fs::temp_directory_path() / "lumra-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) return 1;
    folder = pattern;
  }
  MemoryProtector protector;
  const lumra::chat::SessionMap sessions{
      {"https://app.lumra.example", {std::string(64, 't'), "device-1", 42}}};
  const std::string text = lumra::chat::write_session_map(sessions);

  const double seal = microseconds_per_call(20000, [&](int) {
    auto sealed = protector.protect("sessions.json", text);
    if (!sealed.ok()) std::abort();
  });
  const double open_cost = [&] {
    const std::string sealed = protector.protect("sessions.json", text)->bytes;
    return microseconds_per_call(20000, [&](int) {
      if (protector.open("sessions.json", sealed).status != lumra::base::OpenedContent::Status::opened)
        std::abort();
    });
  }();
  const double plain_write = microseconds_per_call(200, [&](int) {
    if (!lumra::base::write_file_atomic(folder / "plain.json", text).ok()) std::abort();
  });
  const double sealed_write = microseconds_per_call(200, [&](int) {
    if (!lumra::chat::write_protected_file(folder / "sessions.json", text, protector).ok()) std::abort();
  });
  const double save = microseconds_per_call(200, [&](int i) {
    lumra::chat::Session s{std::string(64, 't'), "device-1", i};
    if (!lumra::chat::save_session(folder, "https://app.lumra.example", s, protector).ok()) std::abort();
  });

  std::printf("secrets_bench: session text %zu bytes, folder %s\n", text.size(), folder.c_str());
  std::printf("  seal (XChaCha20-Poly1305)          %10.2f us\n", seal);
  std::printf("  open                               %10.2f us\n", open_cost);
  std::printf("  atomic write, plain (fsync x2)     %10.1f us\n", plain_write);
  std::printf("  sealed write (seal + atomic write) %10.1f us\n", sealed_write);
  std::printf("  save_session (read+open+seal+write)%10.1f us\n", save);

  if (std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
    lumra::base::KeyringProtector keyring("example.lumra.chat.bench");
    const auto start = Clock::now();
    auto first = keyring.protect("device.key", "x");
    const double lookup = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    std::printf("  first keyring seal (key lookup/creation over D-Bus) %8.2f ms (%s)\n", lookup,
                first.ok() ? (first->sealed ? "sealed" : "no service: plain") : first.error().c_str());
  }
  if (argc <= 1) fs::remove_all(folder);
  return 0;
}
