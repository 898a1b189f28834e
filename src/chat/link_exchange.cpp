// `link_finish` exchanges the sign-in window's one-time code for this device's session;
// `sign_out` removes the device at the server and forgets the session here.
#include "chat/link_exchange.hpp"

#include <memory>
#include <utility>

#include "base/json.hpp"
#include "base/runtime.hpp"
#include "chat/commands.hpp"
#include "chat/computer_name.hpp"
#include "chat/server_address.hpp"
#include "chat/session_store.hpp"

namespace lumra::chat {

namespace {

base::Json parse_or_null(const base::Bytes& bytes) {
  base::JsonReadOptions options;
  options.on_duplicate = [](std::size_t, const std::string&, const base::Json&) { return true; };
  auto parsed = base::read_json(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), options);
  if (!parsed.ok()) return nullptr;
  return std::move(parsed).value();
}

std::string text_member(const base::Json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return {};
  return found->get<std::string>();
}

}  // namespace

std::string link_exchange_body(std::string_view code, std::string_view device_name, std::string_view verifier) {
  return base::JsonObjectWriter()
      .string("code", code)
      .string("device_name", device_name)
      .string("verifier", verifier)
      .finish();
}

base::Result<Session> session_from_exchange(const HttpReply& reply) {
  const base::Json body = parse_or_null(reply.body);
  if (reply.status != 200) {
    if (body.is_object()) {
      const auto error = body.find("error");
      if (error != body.end() && error->is_object()) {
        const auto message = error->find("message");
        if (message != error->end() && message->is_string()) return base::error(message->get<std::string>());
      }
    }
    return base::error(std::string(kSignInUnfinished));
  }
  if (!body.is_object()) return base::error(std::string(kSignInUnfinished));
  Session session;
  session.token = text_member(body, "token");
  session.device = text_member(body, "device");
  const auto user = body.find("user");
  if (user != body.end()) session.user = base::json_int64(*user).value_or(0);
  if (session.token.empty()) return base::error(std::string(kSignInUnfinished));
  return session;
}

Task<nlohmann::ordered_json> link_finish(Chat chat, std::string code, std::string verifier) {
  auto exchange = [chat, code = std::move(code), verifier = std::move(verifier)] {
    const std::optional<std::string> body = link_exchange_body(code, computer_name(), verifier);
    ApiTimeouts timeouts;
    timeouts.total = chat->deadlines.link_exchange;
    return api_call(*chat, "POST", "link/exchange", body, "application/json", false, timeouts);
  };
  auto outcome = co_await base::run_blocking_here(std::move(exchange));
  if (!outcome.ok()) co_return base::error(outcome.error());
  auto session = session_from_exchange(*outcome);
  if (!session.ok()) co_return base::error(session.error());

  // Stored under the configured server's origin, also when the chat server has moved.
  auto save = [chat, stored = *session] { return save_session(chat->data_dir, origin_text(chat->base), stored); };
  auto saved = co_await base::run_blocking_here(std::move(save));
  if (!saved.ok()) co_return base::error(saved.error());
  const std::int64_t user = session->user;
  chat->set_session(std::move(session).value());
  nlohmann::ordered_json answer = nlohmann::ordered_json::object();
  answer["user"] = user;
  co_return answer;
}

Task<nlohmann::ordered_json> sign_out(Chat chat) {
  if (const auto session = chat->session()) {
    // Whatever happens to the removal, the sign-out goes on; it runs before anything local
    // changes so that it still carries the session's token.
    auto remove = [chat, path = "devices/" + session->device] {
      ApiTimeouts timeouts;
      timeouts.total = chat->deadlines.device_removal;
      return api_call(*chat, "DELETE", path, std::nullopt, "", true, timeouts);
    };
    (void)co_await base::run_blocking_here(std::move(remove));
  }
  chat->set_session(std::nullopt);
  // Raises the socket generation and drops the queue's sender: the socket task closes its
  // connection without reporting the close.
  chat->retire_socket();
  auto forget = [chat] { return forget_session(chat->data_dir, origin_text(chat->base)); };
  auto forgotten = co_await base::run_blocking_here(std::move(forget));
  if (!forgotten.ok()) co_return base::error(forgotten.error());
  co_return nlohmann::ordered_json(nullptr);
}

}  // namespace lumra::chat
