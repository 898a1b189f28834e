// The `api` command and ApiReply.
#include "chat/api_command.hpp"

#include <memory>
#include <utility>

#include "base/runtime.hpp"
#include "chat/bootstrap_ahead.hpp"
#include "chat/commands.hpp"
#include "chat/request_lanes.hpp"

namespace lumra::chat {

namespace {

base::Json error_body(std::string_view code, std::string_view message) {
  base::Json inner = base::Json::object();
  inner["code"] = code;
  inner["message"] = message;
  base::Json outer = base::Json::object();
  outer["error"] = std::move(inner);
  return outer;
}

}  // namespace

bool allowed_api_method(std::string_view method) {
  return method == "GET" || method == "PUT" || method == "POST" || method == "PATCH" || method == "DELETE";
}

std::optional<std::string> api_request_body(const std::optional<nlohmann::json>& body) {
  if (!body || body->is_null()) return std::nullopt;
  return base::write_json(*body);
}

std::string serialize_api_reply(const ApiReply& reply) {
  return "{\"status\":" + std::to_string(reply.status) + ",\"body\":" + base::write_json(reply.body) + "}";
}

std::string api_reply_text(const base::Result<HttpReply>& outcome) {
  if (!outcome.ok()) {
    if (outcome.error() == kSignedOut) return serialize_api_reply(ApiReply{401, error_body("unauthorized", "Sign in to Lumra Chat again.")});
    return serialize_api_reply(ApiReply{0, error_body("offline", kUnreachable)});
  }
  // The body goes on as the server wrote it once it is known to be exactly one JSON value: the
  // page reads the same value from it, and nothing in it can reach outside "body". Reading it
  // into a value and writing that out again cost a large answer (a long list of conversations)
  // several times the check.
  const std::string_view text(reinterpret_cast<const char*>(outcome->body.data()), outcome->body.size());
  const bool json = !text.empty() && base::is_json_value(text);
  std::string out = "{\"status\":" + std::to_string(outcome->status) + ",\"body\":";
  out.reserve(out.size() + (json ? text.size() : 4) + 1);
  out.append(json ? text : std::string_view("null"));
  out.push_back('}');
  return out;
}

Task<JsonText> api(Chat chat, std::string method, std::string path, std::optional<nlohmann::json> body) {
  if (!allowed_api_method(method) || !valid_api_path(path)) co_return base::error(std::string(kNotAllowed));
  // The launch's bootstrap may have been asked for while the window started.
  if (method == "GET" && path == "bootstrap") {
    if (auto ahead = chat->claim_bootstrap_ahead()) {
      auto early = [chat, ahead = std::move(ahead)] { return ahead->take(*chat); };
      std::optional<std::string> text = co_await run_in_lane(Lane::api, std::move(early));
      if (text) co_return JsonText{std::move(*text)};
    }
  }
  // Jobs are named before they are awaited: a temporary passed into a coroutine inside a
  // co_await expression is destroyed twice by GCC 12.
  auto job = [chat = std::move(chat), method = std::move(method), path = std::move(path),
              text = api_request_body(body)]() mutable {
    ApiTimeouts timeouts;
    timeouts.total = chat->deadlines.api;
    auto result = api_call(*chat, method, path, text, "application/json", true, timeouts);
    chat.reset();
    return result;
  };
  // On the lane of the page's requests: however many of them a server holds open, the
  // blocking pool stays free for sign-out, `config` and saving.
  auto outcome = co_await run_in_lane(Lane::api, std::move(job));
  co_return JsonText{api_reply_text(outcome)};
}

}  // namespace lumra::chat
