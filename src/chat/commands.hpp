// The bodies of the 22 commands the page may call, with their arguments decoded, in the order
// of the dispatcher's table. Task commands are coroutines on the runtime; the others run at
// once on the main thread. Each answers its JSON value or fails with a text for the page.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/app_handle.hpp"
#include "base/invocation.hpp"
#include "base/result.hpp"
#include "chat/state.hpp"

namespace lumra::chat {

using App = std::shared_ptr<base::AppHandle>;
using Chat = std::shared_ptr<ChatState>;
// The invocation's payload as the page sent it: JSON arguments or a raw body.
using Payload = std::variant<nlohmann::json, base::Bytes>;
using Headers = std::map<std::string, std::string>;

template <class T>
using Task = boost::asio::awaitable<base::Result<T>>;
using JsonAnswer = base::Result<nlohmann::ordered_json>;
// An answer already written as JSON text: a large server answer is written once, not copied
// into another value first.
struct JsonText {
  std::string text;
};

// Tasks.
Task<JsonText> api(Chat chat, std::string method, std::string path, std::optional<nlohmann::json> body);
Task<nlohmann::ordered_json> config(App app, Chat chat);
// `payload` is the raw encrypted file (JSON is refused by the body); `x-channel` in `headers`.
Task<JsonText> upload(Chat chat, Payload payload, const Headers& headers);
// `limit`, when given, is the attachment size the server announced; the answer may be that
// long plus the encryption's overhead.
Task<base::Bytes> download(Chat chat, std::string id, std::optional<nlohmann::json> limit);
// `payload` is the raw decrypted file (JSON is refused by the body); `x-name` in `headers`.
Task<nlohmann::ordered_json> save_download(App app, Payload payload, const Headers& headers);
Task<nlohmann::ordered_json> link_start(App app, Chat chat, std::string challenge, std::string state,
                                        std::string vault_pk, std::string prompt);
Task<nlohmann::ordered_json> link_finish(Chat chat, std::string code, std::string verifier);
Task<nlohmann::ordered_json> sign_out(Chat chat);
Task<nlohmann::ordered_json> socket_connect(App app, Chat chat);

// At once.
JsonAnswer socket_send(Chat chat, std::string text);

// A task: the keyring it may ask can be slow to answer.
Task<nlohmann::ordered_json> device_secret(Chat chat);

// At once. Answers the notification's identifier; `kind` "call" marks an incoming call's notification.
JsonAnswer notify(std::string title, std::string body, std::int64_t channel, std::optional<bool> sound,
                  std::optional<nlohmann::json> kind);

// Tasks.
Task<nlohmann::ordered_json> notification_permission();
Task<nlohmann::ordered_json> notification_request();

// At once.
JsonAnswer notification_settings(App app);
JsonAnswer set_badge(App app, std::int64_t count);
JsonAnswer attention(App app);
JsonAnswer set_theme(App app, Chat chat, std::string choice);
JsonAnswer show_window(App app);
JsonAnswer open_external(std::string url);

// Tasks.
Task<nlohmann::ordered_json> link_preview(App app, std::string url);
Task<nlohmann::ordered_json> check_for_updates(App app);

}  // namespace lumra::chat
