// The API request routine.
#include "chat/api_call.hpp"

#include <utility>
#include <vector>

#include "base/url.hpp"
#include "chat/http_client.hpp"
#include "chat/rediscover.hpp"

namespace lumra::chat {

namespace {

constexpr std::size_t kLongestPath = 299;

bool allowed_path_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '/':
    case '_':
    case '-':
    case '?':
    case '=':
    case '&':
    case '.':
      return true;
    default:
      return false;
  }
}

// The origin with the scheme's default port filled in, so that an explicit default port and
// an absent one compare equal.
struct FullOrigin {
  std::string scheme;
  std::string host;
  std::optional<std::uint16_t> port;
  bool operator==(const FullOrigin&) const = default;
};

FullOrigin full_origin(const base::Url& url) {
  return FullOrigin{url.scheme, url.host, url.port ? url.port : base::default_port(url.scheme)};
}

base::Result<HttpReply> request_at(const base::Url& server, ChatState& chat, std::string_view method,
                                   std::string_view path, std::optional<std::string_view> body,
                                   std::string_view content_type, bool authenticated, const ApiTimeouts& timeouts,
                                   std::optional<std::size_t> body_bound, const std::optional<WholeBody>& whole);

}  // namespace

bool valid_api_path(std::string_view path) {
  if (path.empty() || path.size() > kLongestPath) return false;
  if (path.front() == '/') return false;
  if (path.find("..") != std::string_view::npos) return false;
  if (path.find("//") != std::string_view::npos) return false;
  for (const char c : path) {
    if (!allowed_path_char(c)) return false;
  }
  return true;
}

base::Result<HttpReply> api_request(ChatState& chat, std::string_view method, std::string_view path,
                                    std::optional<std::string_view> body, std::string_view content_type,
                                    bool authenticated, const ApiTimeouts& timeouts, std::optional<std::size_t> body_bound,
                                    const std::optional<WholeBody>& whole) {
  return request_at(current_server(chat), chat, method, path, body, content_type, authenticated, timeouts,
                    body_bound, whole);
}

namespace {

base::Result<HttpReply> request_at(const base::Url& server, ChatState& chat, std::string_view method,
                                   std::string_view path, std::optional<std::string_view> body,
                                   std::string_view content_type, bool authenticated, const ApiTimeouts& timeouts,
                                   std::optional<std::size_t> body_bound, const std::optional<WholeBody>& whole) {
  std::string reference(API_PREFIX);
  reference += path;
  const auto resolved = base::parse_url(reference, server);
  if (!resolved) return base::error("Invalid URL: the path cannot be resolved against the server address.");
  if (!resolved->pathname().starts_with(API_PREFIX) || full_origin(*resolved) != full_origin(server) ||
      (resolved->scheme != "http" && resolved->scheme != "https")) {
    return base::error(std::string(kNotAllowed));
  }

  HttpRequest request;
  request.method = std::string(method);
  request.url = resolved->href();
  request.user_agent = std::string(CLIENT_USER_AGENT);
  request.connect_timeout = timeouts.connect;
  request.stall_timeout = timeouts.stall;
  request.total_timeout = timeouts.total;
  request.body_limit = body_bound.value_or(API_BODY_LIMIT);
  request.cut_long_body = !body_bound;
  request.whole = whole;

  if (authenticated) {
    auto token = current_token(chat);
    if (!token) return base::error(std::string(kSignedOut));
    // A token that would break the header (a line break, a control character) never goes on
    // the wire; the device then counts as signed out.
    if (!valid_header_value(*token)) return base::error(std::string(kSignedOut));
    request.headers.push_back("Authorization: Bearer " + *token);
  }
  if (body) {
    request.body = *body;
    request.content_type = std::string(content_type);
  }

  HttpOutcome outcome = http_exchange(request);
  if (!outcome.response) {
    const bool too_long = outcome.error && outcome.error->kind == HttpFailure::body_too_long;
    return base::error(std::string(too_long ? kAnswerTooLong : kUnreachable));
  }
  return HttpReply{outcome.response->status, std::move(outcome.response->body), std::move(outcome.response->room)};
}

}  // namespace

base::Result<HttpReply> api_call(ChatState& chat, std::string_view method, std::string_view path,
                                 std::optional<std::string_view> body, std::string_view content_type,
                                 bool authenticated, const ApiTimeouts& timeouts, std::optional<std::size_t> body_bound,
                                 const std::optional<WholeBody>& whole) {
  const base::Url answered_by = current_server(chat);
  auto first =
      request_at(answered_by, chat, method, path, body, content_type, authenticated, timeouts, body_bound, whole);
  if (!first.ok() || first->status != 421) return first;
  // The request is repeated when the server that answered 421 is no longer the current one,
  // whoever moved it: this call's rediscovery, another call's or the socket's. Requests in
  // flight during a move all meet 421 together, and only one rediscovery can win the move.
  const auto moved = [&] { return current_server(chat).href() != answered_by.href(); };
  if (!moved()) rediscover_server(chat);
  if (!moved()) return first;
  first = base::error(std::string());  // the first answer's room is given back before the second
  return api_request(chat, method, path, body, content_type, authenticated, timeouts, body_bound, whole);
}

}  // namespace lumra::chat
