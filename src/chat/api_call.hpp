// The API request routine: every chat-server API request of the native side goes through
// `api_call`, which builds the URL under the API prefix, guards it, adds the bearer token,
// sends it once and repeats it once when a 421 answer and a rediscovery moved the server.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/invocation.hpp"
#include "base/result.hpp"
#include "chat/deadlines.hpp"
#include "chat/http_client.hpp"
#include "chat/state.hpp"

namespace lumra::chat {

inline constexpr std::string_view API_PREFIX = "/api/chat/v1/";
inline constexpr std::string_view CLIENT_USER_AGENT =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.4 "
    "Safari/605.1.15";
inline constexpr std::size_t API_BODY_LIMIT = 41'943'040;

// Failure texts of the routine.
inline constexpr std::string_view kSignedOut = "signed-out";
inline constexpr std::string_view kNotAllowed = "That request is not allowed.";
inline constexpr std::string_view kUnreachable = "Lumra Chat cannot reach its server. Check your connection.";

// The outcome of one request that got an answer: any status, and at most API_BODY_LIMIT bytes.
struct HttpReply {
  std::uint16_t status = 0;
  base::Bytes body;
  MemoryGrant room;  // the body's room in a memory budget, when the caller gave one
};

struct ApiTimeouts {
  std::chrono::milliseconds connect{10'000};
  // The longest wait for any single read or write.
  std::chrono::milliseconds stall{90'000};
  // The whole request, each attempt on its own: the deadline of the request's kind.
  std::chrono::milliseconds total = API_DEADLINE;
};

// Without a bound of its own, an answer body is cut after API_BODY_LIMIT bytes; with one
// (`body_bound`), a longer answer is the failure kAnswerTooLong. With `whole`, the body is
// held whole in one buffer of its length (see WholeBody).
inline constexpr std::string_view kAnswerTooLong = "answer-too-long";

// Exactly one attempt. `body` is not owned and must outlive the call.
base::Result<HttpReply> api_request(ChatState& chat, std::string_view method, std::string_view path,
                                    std::optional<std::string_view> body, std::string_view content_type,
                                    bool authenticated, const ApiTimeouts& timeouts = {},
                                    std::optional<std::size_t> body_bound = std::nullopt,
                                    const std::optional<WholeBody>& whole = std::nullopt);

// `api_request`, and after a 421 answer one more attempt, whose outcome is returned as it is,
// when the server that answered is no longer the current one: moved by this call's one
// rediscovery (asked only when nobody else has moved it yet) or by any other. Blocking: run it on a blocking pool.
base::Result<HttpReply> api_call(ChatState& chat, std::string_view method, std::string_view path,
                                 std::optional<std::string_view> body, std::string_view content_type,
                                 bool authenticated, const ApiTimeouts& timeouts = {},
                                 std::optional<std::size_t> body_bound = std::nullopt,
                                 const std::optional<WholeBody>& whole = std::nullopt);

// The allow-list for paths from the page: 1 to 299 bytes, not starting with "/", no ".." and
// no "//", only ASCII letters, digits and "/_-?=&.".
bool valid_api_path(std::string_view path);

}  // namespace lumra::chat
