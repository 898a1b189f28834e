// The updater's HTTPS requests: https only (the request, every redirect), host names
// and certificates verified, redirects judged one by one, and bounds on stalled, slow and
// endless transfers.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace lumra::updates {

struct TransferLimits {
  std::chrono::milliseconds connect_timeout{30'000};
  // The transfer is abandoned when no byte arrived for this long.
  std::chrono::milliseconds stall_timeout{60'000};
  std::chrono::milliseconds total_timeout{0};  // zero: no bound on the whole exchange
  std::size_t body_limit = 0;                  // zero: no bound
};

struct HttpsGet {
  std::string url;
  std::string accept;  // the Accept header's value
  TransferLimits limits;
  std::string ca_file;  // extra trust: a PEM file used instead of the system store; empty: the system store
  // An open file that receives the body as it arrives, in place of `HttpsResult::body`; -1: none.
  int body_file = -1;
};

struct HttpsResult {
  enum class Kind {
    response,         // a final status; `body` holds the body when `status` is 2xx other than 204
    send_failed,      // no answer: connection, name resolution, TLS, time-out before the head
    redirect_failed,  // a redirect to a URL that is not https, or too many redirects
    body_failed,      // the body stalled, broke off, ran over its bound or time
  };
  Kind kind = Kind::send_failed;
  int status = 0;
  std::string final_url;  // after redirects
  std::vector<std::uint8_t> body;  // empty when the body went to `HttpsGet::body_file`
};

inline constexpr int kMaxRedirects = 10;
inline constexpr const char* kUpdaterUserAgent = "lumra-chat-updater/1.0";

// One GET with the given Accept header and the updater's User-Agent, no other header. A final
// status outside 200-299, and 204, end the exchange without reading the body.
HttpsResult https_get(const HttpsGet& request);

}  // namespace lumra::updates
