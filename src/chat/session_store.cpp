// The session store: reading, writing and protecting `sessions.json`.
#include "chat/session_store.hpp"

#include <cerrno>
#include <cstdio>
#include <mutex>

#include "base/encoding.hpp"
#include "base/files.hpp"
#include "base/json.hpp"

namespace lumra::chat {

namespace {

using base::Json;

constexpr const char* kLockedText =
    "Lumra Chat cannot open its saved sign-in: the keyring is locked or unavailable.";

// One read-modify-write at a time: two sign-ins or sign-outs must not lose each other's entry.
std::mutex& save_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::optional<Session> session_from(const Json& value) {
  const Json* token = nullptr;
  const Json* device = nullptr;
  const Json* user = nullptr;
  if (value.is_object()) {
    // Repeated members were already refused by the reader; other members are skipped.
    const auto member = [&](const char* name) -> const Json* {
      const auto found = value.find(name);
      return found == value.end() ? nullptr : &*found;
    };
    token = member("token");
    device = member("device");
    user = member("user");
  } else if (value.is_array() && value.size() == 3) {
    token = &value[0];
    device = &value[1];
    user = &value[2];
  } else {
    return std::nullopt;
  }
  if (!token || !device || !user || !token->is_string() || !device->is_string()) return std::nullopt;
  const auto id = base::json_int64(*user);
  if (!id) return std::nullopt;
  return Session{token->get<std::string>(), device->get<std::string>(), *id};
}

bool is_session_member(const std::string& key) { return key == "token" || key == "device" || key == "user"; }

// What reading the file gave.
struct StoreFile {
  enum class State { usable, unusable, unreadable };
  State state = State::usable;
  SessionMap sessions;
  std::string reason;  // for `unreadable`: the text a save fails with
  bool lost = false;   // a file sealed under a lost key was moved aside: none is left
};

StoreFile read_store(const std::filesystem::path& data_dir, base::SecretProtector& protector);

// A file that can never be opened again is moved out of the way, so that the next save seals
// anew; should the move fail, the file stays and counts as unreadable.
StoreFile set_aside(const std::filesystem::path& data_dir, const std::string& reason) {
  std::error_code failed;
  std::filesystem::rename(data_dir / kSessionsFileName, data_dir / kUnreadableSessionsFileName, failed);
  if (failed) return {StoreFile::State::unreadable, {}, base::system_error_text(failed.value())};
  std::fprintf(stderr, "lumra-chat: %s was moved aside as %s: %s\n", std::string(kSessionsFileName).c_str(),
               std::string(kUnreadableSessionsFileName).c_str(), reason.c_str());
  StoreFile file;
  file.lost = true;
  return file;
}

StoreFile read_store(const std::filesystem::path& data_dir, base::SecretProtector& protector) {
  int error_number = 0;
  auto content = base::read_file(data_dir / kSessionsFileName, &error_number);
  if (!content.ok()) {
    if (error_number == ENOENT) return {};
    return {StoreFile::State::unreadable, {}, content.error()};
  }
  auto opened = protector.open(kSessionsFileName, *content);
  switch (opened.status) {
    case base::OpenedContent::Status::key_unavailable:
      return {StoreFile::State::unreadable, {}, kLockedText};
    case base::OpenedContent::Status::key_lost:
      return set_aside(data_dir, opened.reason);
    case base::OpenedContent::Status::damaged:
      return {StoreFile::State::unusable, {}, opened.reason};
    case base::OpenedContent::Status::plain:
    case base::OpenedContent::Status::opened:
      break;
  }
  auto sessions = read_session_map(opened.text);
  if (!sessions.ok()) return {StoreFile::State::unusable, {}, sessions.error()};
  return {StoreFile::State::usable, std::move(*sessions), {}};
}

}  // namespace

base::Result<SessionMap> read_session_map(std::string_view text) {
  base::JsonReadOptions options;
  options.on_duplicate = [](std::size_t depth, const std::string& key, const Json& earlier) {
    // An origin twice: the later entry wins, but the earlier one must still be a session.
    if (depth == 1) return session_from(earlier).has_value();
    // Inside an entry, token, device and user occur once; other members are skipped anyway.
    return !(depth == 2 && is_session_member(key));
  };
  auto value = base::read_json(text, options);
  if (!value.ok()) return base::error(value.error());
  if (!value->is_object()) return base::error("the sessions file does not hold an object");
  SessionMap sessions;
  for (const auto& [origin, entry] : value->items()) {
    auto session = session_from(entry);
    if (!session) return base::error("the entry of " + base::json_string(origin) + " is not a session");
    sessions.emplace(origin, std::move(*session));
  }
  return sessions;
}

std::string write_session_map(const SessionMap& sessions) {
  base::JsonObjectWriter store(2, 0);
  for (const auto& [origin, session] : sessions) {
    base::JsonObjectWriter entry(2, store.nested_level());
    entry.string("token", session.token).string("device", session.device).integer("user", session.user);
    store.raw(origin, entry.finish());
  }
  return store.finish();
}

std::optional<Session> load_session(const std::filesystem::path& data_dir, std::string_view origin,
                                    base::SecretProtector& protector, std::string* notice) {
  StoreFile file;
  {
    // Not in the middle of a save's read-modify-write.
    std::lock_guard lock(save_mutex());
    file = read_store(data_dir, protector);
  }
  if (file.lost && notice) *notice = kSignInLostText;
  if (file.state != StoreFile::State::usable) return std::nullopt;
  const auto found = file.sessions.find(std::string(origin));
  if (found == file.sessions.end()) return std::nullopt;
  return found->second;
}

std::optional<Session> load_session(const std::filesystem::path& data_dir, std::string_view origin,
                                    std::string* notice) {
  return load_session(data_dir, origin, base::default_protector(), notice);
}

base::Result<void> save_session(const std::filesystem::path& data_dir, std::string_view origin,
                                const std::optional<Session>& session, base::SecretProtector& protector) {
  std::lock_guard lock(save_mutex());
  StoreFile file = read_store(data_dir, protector);
  // A file that cannot be read now may hold good entries: it is not overwritten.
  if (file.state == StoreFile::State::unreadable) return base::error(file.reason);
  SessionMap sessions = file.state == StoreFile::State::usable ? std::move(file.sessions) : SessionMap{};
  if (session) {
    sessions.insert_or_assign(std::string(origin), *session);
  } else {
    sessions.erase(std::string(origin));
  }
  return write_protected_file(data_dir / kSessionsFileName, write_session_map(sessions), protector);
}

base::Result<void> save_session(const std::filesystem::path& data_dir, std::string_view origin,
                                const std::optional<Session>& session) {
  return save_session(data_dir, origin, session, base::default_protector());
}

base::Result<void> write_file(const std::filesystem::path& path, std::string_view bytes) {
  return base::write_file_atomic(path, bytes);
}

base::Result<void> write_protected_file(const std::filesystem::path& path, std::string_view text,
                                        base::SecretProtector& protector) {
  auto content = protector.protect(path.filename().string(), text);
  if (!content.ok()) return base::error(content.error());
  if (!content->sealed && path.has_parent_path()) {
    // Plain secrets rely on the folder: owner-only. A folder we may not change still gets the
    // owner-only file.
    (void)base::restrict_folder(path.parent_path());
  }
  return write_file(path, content->bytes);
}

}  // namespace lumra::chat
