// The chat server's HTTP client: the shared exchange under the chat server's policy.
#include "chat/http_client.hpp"

#include <algorithm>
#include <charconv>

#include "base/large_buffer.hpp"
#include "base/runtime.hpp"

namespace lumra::chat {
namespace {

// The body's length as the answer's head announces it: one decimal number, or nothing.
std::optional<std::size_t> announced_length(const base::HttpHeaders& headers) {
  const auto value = base::find_header(headers, "Content-Length");
  if (!value || value->empty()) return std::nullopt;
  std::size_t length = 0;
  const auto [end, error] = std::from_chars(value->data(), value->data() + value->size(), length);
  if (error != std::errc() || end != value->data() + value->size()) return std::nullopt;
  return length;
}

}  // namespace

void reserve_announced(base::Bytes& body, const base::HttpHeaders& headers, std::size_t limit) {
  const auto length = announced_length(headers);
  if (limit == 0 || !length || *length == 0) return;
  base::reserve_large(body, std::min(*length, limit));
}

HttpOutcome http_exchange(const HttpRequest& request) {
  base::HttpTransfer transfer;
  transfer.method = request.method;
  transfer.url = request.url;
  transfer.user_agent = request.user_agent;
  transfer.headers = request.headers;
  transfer.headers.emplace_back("Expect:");  // no 100-continue round trip before a large body
  if (request.body) {
    // An empty value makes libcurl leave the header out rather than add its own.
    transfer.headers.push_back("Content-Type: " + request.content_type);
    transfer.body = request.body;
  }
  transfer.connect_timeout = request.connect_timeout;
  transfer.stall_timeout = request.stall_timeout;
  transfer.total_timeout = request.total_timeout;
  transfer.abort = base::blocking_stop_flag();
  // http and https, never a proxy, the path as the caller checked it, no redirects followed.
  transfer.policy = base::HttpPolicy{};

  base::Bytes body;
  base::MemoryBody<base::Bytes> sink{body, request.body_limit, true};
  bool sized = false;
  transfer.body_sink = [&](const base::HttpHead& head, std::string_view chunk) {
    if (!sized) {
      sized = true;
      reserve_announced(body, head.headers, request.body_limit);
    }
    return sink(chunk);
  };

  const base::HttpTransferResult result = base::http_transfer(transfer);
  if (result.end == base::HttpTransferResult::End::failed)
    return {std::nullopt, HttpError{HttpFailure::transport, result.error}};
  // Stopped: the body went past the limit, the rest is neither read nor kept.
  if (result.end == base::HttpTransferResult::End::stopped && !request.cut_long_body)
    return {std::nullopt, HttpError{HttpFailure::body_too_long, "the answer is too long"}};
  // A body far shorter than its head announced gives back the room it was given.
  if (body.capacity() > 2 * body.size() + 4096) body.shrink_to_fit();
  if (result.status <= 0 || result.status > 999)
    return {std::nullopt, HttpError{HttpFailure::transport, "no status in the answer"}};
  return {HttpResponse{static_cast<std::uint16_t>(result.status), std::move(body)}, std::nullopt};
}

}  // namespace lumra::chat
