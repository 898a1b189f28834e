// The updater's HTTPS requests: the shared exchange under the updater's policy, with the
// redirects followed here.
#include "updates/transport.hpp"

#include <unistd.h>

#include <optional>

#include "base/http_transfer.hpp"
#include "base/url.hpp"

namespace lumra::updates {

namespace {

// One hop: no redirect is followed by the exchange itself.
struct Hop {
  base::HttpTransferResult result;
  bool refused_body = false;  // the status says the body is not wanted
};

Hop one_hop(const HttpsGet& request, const std::string& url, std::vector<std::uint8_t>& body) {
  base::HttpTransfer transfer;
  transfer.url = url;
  transfer.user_agent = kUpdaterUserAgent;
  transfer.headers.push_back("Accept: " + request.accept);
  transfer.connect_timeout = request.limits.connect_timeout;
  transfer.total_timeout = request.limits.total_timeout;
  transfer.stall_timeout = request.limits.stall_timeout;
  // https only, the system's proxy settings, the path as the URL parser wrote it.
  transfer.policy.protocols = "https";
  transfer.policy.use_proxy = true;
  transfer.policy.path_as_is = false;
  transfer.policy.fresh_connection = false;
  transfer.policy.ca_file = request.ca_file;

  Hop hop;
  base::MemoryBody<std::vector<std::uint8_t>> in_memory{body, request.limits.body_limit};
  base::FileBody in_file{request.body_file, request.limits.body_limit};
  if (request.body_file >= 0 &&
      (::ftruncate(request.body_file, 0) != 0 || ::lseek(request.body_file, 0, SEEK_SET) != 0))
    return hop;  // a failure before any request
  transfer.body_sink = [&](const base::HttpHead& head, std::string_view chunk) {
    if (head.status < 200 || head.status > 299 || head.status == 204) {
      hop.refused_body = true;
      return false;
    }
    return request.body_file >= 0 ? in_file(chunk) : in_memory(chunk);
  };
  hop.result = base::http_transfer(transfer);
  return hop;
}

}  // namespace

HttpsResult https_get(const HttpsGet& request) {
  HttpsResult result;
  std::string url = request.url;
  for (int redirects = 0;; ++redirects) {
    result.body.clear();
    Hop hop = one_hop(request, url, result.body);
    result.final_url = url;
    result.status = static_cast<int>(hop.result.status);
    const bool answered = hop.result.status != 0;
    if (hop.result.redirect_url) {
      // A redirect: judged here, followed only to https.
      const std::optional<base::Url> target = base::parse_url(*hop.result.redirect_url);
      if (!target || target->scheme != "https" || redirects >= kMaxRedirects) {
        result.kind = HttpsResult::Kind::redirect_failed;
        result.body.clear();
        return result;
      }
      url = target->href();
      continue;
    }
    using End = base::HttpTransferResult::End;
    if (hop.result.end == End::complete || (hop.result.end == End::stopped && hop.refused_body)) {
      result.kind = HttpsResult::Kind::response;
      if (hop.refused_body) result.body.clear();
      return result;
    }
    result.body.clear();
    result.kind = answered ? HttpsResult::Kind::body_failed : HttpsResult::Kind::send_failed;
    return result;
  }
}

}  // namespace lumra::updates
