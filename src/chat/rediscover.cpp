// Server rediscovery.
#include "chat/rediscover.hpp"

#include <string>
#include <string_view>

#include "base/encoding.hpp"
#include "base/json.hpp"
#include "chat/api_call.hpp"
#include "chat/http_client.hpp"
#include "chat/server_address.hpp"

namespace lumra::chat {

namespace {

constexpr std::size_t kDiscoveryBodyLimit = 10 * 1024 * 1024;

}  // namespace

std::optional<base::Url> discovered_server(const base::Url& base, std::string_view origin) {
  auto url = normalize_base_url(origin);
  if (!url) return std::nullopt;
  if (base.scheme == "https" && url->scheme != "https") return std::nullopt;
  // A server origin has no user information: the server's answer must not make every later
  // request carry credentials it chose (they would go out as Basic authentication).
  url->username.clear();
  url->password.clear();
  return url;
}

bool rediscover_server(ChatState& chat) { return rediscover_server(chat, kRediscoverBound); }

bool rediscover_server(ChatState& chat, std::chrono::milliseconds bound) {
  std::string reference(API_PREFIX);
  reference += "server";
  const auto endpoint = base::parse_url(reference, chat.base);
  if (!endpoint) return false;

  HttpRequest request;
  request.method = "GET";
  request.url = endpoint->href();
  request.user_agent = std::string(CLIENT_USER_AGENT);
  request.total_timeout = bound;
  request.body_limit = kDiscoveryBodyLimit;
  request.cut_long_body = false;
  const HttpOutcome outcome = http_exchange(request);
  if (!outcome.response || outcome.response->status >= 400) return false;

  const auto& bytes = outcome.response->body;
  const std::string text = base::utf8_lossy(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  const auto answer = base::read_json(text);
  if (!answer.ok() || !answer->is_object()) return false;
  const auto member = answer->find("origin");
  if (member == answer->end() || !member->is_string()) return false;
  auto next = discovered_server(chat.base, member->get_ref<const std::string&>());
  if (!next) return false;
  return chat.replace_server(std::move(*next));
}

boost::asio::awaitable<bool> rediscover_blocking(base::Runtime& runtime, std::shared_ptr<ChatState> chat) {
  // Named before it is awaited: GCC 12 destroys a temporary passed into a coroutine inside a
  // co_await expression twice.
  auto job = [chat = std::move(chat)]() mutable {
    const bool moved = rediscover_server(*chat);
    chat.reset();
    return moved;
  };
  co_return co_await runtime.run_blocking(std::move(job));
}

}  // namespace lumra::chat
