// The blocking HTTP client under every chat-server request: one exchange per request, http
// and https only, no proxy from the environment, no redirects followed, a body cap and the
// time-outs the caller names.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/http_transfer.hpp"
#include "base/invocation.hpp"
#include "base/result.hpp"

namespace lumra::chat {

struct HttpRequest {
  std::string method;  // sent as it is
  std::string url;     // an http or https URL, already checked by the caller
  std::string user_agent;
  // Extra header lines ("Name: value"); the caller makes sure they hold no line breaks.
  std::vector<std::string> headers;
  std::optional<std::string_view> body;  // none: no body and no Content-Type; not owned
  std::string content_type;         // sent only with a body

  // Zero means no limit.
  std::chrono::milliseconds connect_timeout{0};
  // The longest wait for any single read or write: the exchange fails when no byte went
  // either way for this long.
  std::chrono::milliseconds stall_timeout{0};
  // The whole exchange: connecting, sending, the head and the body.
  std::chrono::milliseconds total_timeout{0};

  std::size_t body_limit = 0;
  // What a body longer than `body_limit` gives: its first `body_limit` bytes, or a failure.
  bool cut_long_body = true;
};

struct HttpResponse {
  std::uint16_t status = 0;
  base::Bytes body;
};

// Why an exchange failed.
enum class HttpFailure { transport, body_too_long };

struct HttpError {
  HttpFailure kind;
  std::string detail;  // libcurl's own description, for diagnostics only
};

// One blocking exchange. Any answer with a status, 3xx/4xx/5xx included, is a response.
struct HttpOutcome {
  std::optional<HttpResponse> response;
  std::optional<HttpError> error;
};
// On a runtime's blocking pool, an exchange ends (as a transport failure) soon after that
// runtime starts shutting down, so that its threads join without waiting out a silent server.
HttpOutcome http_exchange(const HttpRequest& request);

// Room in `body` for the body length that `headers` announce (one decimal Content-Length),
// never beyond `limit` (the server's word is not trusted past it) and none without a limit:
// a long body is then written once, in place, rather than copied at every doubling of its
// buffer. A length that lies costs only room within the bound, untouched until bytes arrive,
// and an exchange gives back room that its body left far from full.
void reserve_announced(base::Bytes& body, const base::HttpHeaders& headers, std::size_t limit);

using base::valid_header_value;

}  // namespace lumra::chat
