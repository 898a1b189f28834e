// The session store: one Session per chat-server origin in `sessions.json` in the data
// folder, sealed at rest, read afresh on every call. Also `write_file`, the one way the chat
// side writes a whole file.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "base/secrets.hpp"
#include "chat/state.hpp"

namespace lumra::chat {

inline constexpr std::string_view kSessionsFileName = "sessions.json";
// A sealed sessions file whose key the keyring no longer holds is kept under this name.
inline constexpr std::string_view kUnreadableSessionsFileName = "sessions.json.unreadable";
// Why the device starts signed out when that happened.
inline constexpr std::string_view kSignInLostText =
    "Lumra Chat could not open its saved sign-in because the keyring no longer holds its key (the keyring "
    "was reset or replaced). Sign in again.";

using SessionMap = std::map<std::string, Session>;

// The stored session of `origin`, or none: a missing, unreadable, unusable or still-locked
// file all mean "signed out", and the file is left as it is. A file sealed under a key that
// the keyring no longer holds never opens again: it is moved aside as
// `sessions.json.unreadable`, and `notice` (when given) receives kSignInLostText.
std::optional<Session> load_session(const std::filesystem::path& data_dir, std::string_view origin,
                                    std::string* notice = nullptr);
std::optional<Session> load_session(const std::filesystem::path& data_dir, std::string_view origin,
                                    base::SecretProtector& protector, std::string* notice = nullptr);

// Stores `session` under `origin`, or removes the origin's entry when `session` is none, and
// rewrites the whole file. An unusable file is replaced (its entries are lost), and one sealed
// under a key the keyring no longer holds is moved aside first, as at loading; a file that
// cannot be read now, or whose key the keyring withholds now (locked, no answer), is left as
// it is and the save fails. Saves in one process run one at a time.
base::Result<void> save_session(const std::filesystem::path& data_dir, std::string_view origin,
                                const std::optional<Session>& session);
base::Result<void> save_session(const std::filesystem::path& data_dir, std::string_view origin,
                                const std::optional<Session>& session, base::SecretProtector& protector);

// Signing out: removes the origin's entry.
inline base::Result<void> forget_session(const std::filesystem::path& data_dir, std::string_view origin) {
  return save_session(data_dir, origin, std::nullopt);
}

// Writes the bytes as the file's whole content (replaced atomically, mode 0600); the failure
// is the system's error text.
base::Result<void> write_file(const std::filesystem::path& path, std::string_view bytes);

// Protects `text` for the file's name and writes it with `write_file`. Without a Secret
// Service the text is written plain and the folder is made owner-only.
base::Result<void> write_protected_file(const std::filesystem::path& path, std::string_view text,
                                        base::SecretProtector& protector);

// The store's text: two-space pretty form, members of a session in the order token, device,
// user, no line feed at the end; "{}" without entries.
std::string write_session_map(const SessionMap& sessions);
// Reads the store's text; a failure means the whole file is unusable.
base::Result<SessionMap> read_session_map(std::string_view text);

}  // namespace lumra::chat
