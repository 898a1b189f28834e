// The chat server's HTTP client: the shared exchange under the chat server's policy.
#include "chat/http_client.hpp"

#include "base/runtime.hpp"

namespace lumra::chat {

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
  transfer.body_sink = [&sink](const base::HttpHead&, std::string_view chunk) { return sink(chunk); };

  const base::HttpTransferResult result = base::http_transfer(transfer);
  if (result.end == base::HttpTransferResult::End::failed)
    return {std::nullopt, HttpError{HttpFailure::transport, result.error}};
  // Stopped: the body went past the limit, the rest is neither read nor kept.
  if (result.end == base::HttpTransferResult::End::stopped && !request.cut_long_body)
    return {std::nullopt, HttpError{HttpFailure::body_too_long, "the answer is too long"}};
  if (result.status <= 0 || result.status > 999)
    return {std::nullopt, HttpError{HttpFailure::transport, "no status in the answer"}};
  return {HttpResponse{static_cast<std::uint16_t>(result.status), std::move(body)}, std::nullopt};
}

}  // namespace lumra::chat
