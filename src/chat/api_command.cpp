// The `api` command and ApiReply.
#include "chat/api_command.hpp"

#include <memory>
#include <utility>

#include "base/runtime.hpp"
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

// The body as one JSON value, or null. A repeated key keeps its last value.
base::Json parse_body(const base::Bytes& bytes) {
  if (bytes.empty()) return nullptr;
  base::JsonReadOptions options;
  options.on_duplicate = [](std::size_t, const std::string&, const base::Json&) { return true; };
  auto parsed = base::read_json(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), options);
  if (!parsed.ok()) return nullptr;
  return std::move(parsed).value();
}

}  // namespace

bool allowed_api_method(std::string_view method) {
  return method == "GET" || method == "PUT" || method == "POST" || method == "PATCH" || method == "DELETE";
}

std::optional<std::string> api_request_body(const std::optional<nlohmann::json>& body) {
  if (!body || body->is_null()) return std::nullopt;
  return base::write_json(*body);
}

ApiReply api_reply_json(const base::Result<HttpReply>& outcome) {
  if (!outcome.ok()) {
    if (outcome.error() == kSignedOut) return ApiReply{401, error_body("unauthorized", "Sign in to Lumra Chat again.")};
    return ApiReply{0, error_body("offline", kUnreachable)};
  }
  return ApiReply{outcome->status, parse_body(outcome->body)};
}

std::string serialize_api_reply(const ApiReply& reply) {
  return "{\"status\":" + std::to_string(reply.status) + ",\"body\":" + base::write_json(reply.body) + "}";
}

Task<JsonText> api(Chat chat, std::string method, std::string path, std::optional<nlohmann::json> body) {
  if (!allowed_api_method(method) || !valid_api_path(path)) co_return base::error(std::string(kNotAllowed));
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
  co_return JsonText{serialize_api_reply(api_reply_json(outcome))};
}

}  // namespace lumra::chat
