// The updater's HTTPS requests on libcurl.
#include "updates/transport.hpp"

#include <curl/curl.h>
#include <unistd.h>

#include <cerrno>

#include <memory>
#include <optional>

#include "base/url.hpp"

namespace lumra::updates {

namespace {

struct Transfer {
  CURL* curl = nullptr;
  const TransferLimits* limits = nullptr;
  std::vector<std::uint8_t>* body = nullptr;
  int body_file = -1;
  std::size_t received = 0;
  bool refused_body = false;  // the status says the body is not wanted
  bool over_limit = false;    // the body ran over its bound
  bool stalled = false;
  bool head_seen = false;
  curl_off_t last_received = 0;
  std::chrono::steady_clock::time_point last_progress = std::chrono::steady_clock::now();
};

std::size_t on_header(char* /*data*/, std::size_t size, std::size_t count, void* user) {
  static_cast<Transfer*>(user)->head_seen = true;
  return size * count;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  long status = 0;
  curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status > 299 || status == 204) {
    t->refused_body = true;
    return 0;
  }
  const std::size_t n = size * count;
  if (t->limits->body_limit != 0 && t->received + n > t->limits->body_limit) {
    t->over_limit = true;
    return 0;
  }
  t->received += n;
  if (t->body_file < 0) {
    t->body->insert(t->body->end(), reinterpret_cast<const std::uint8_t*>(data),
                    reinterpret_cast<const std::uint8_t*>(data) + n);
    return n;
  }
  for (std::size_t written = 0; written < n;) {
    const ssize_t w = ::write(t->body_file, data + written, n - written);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return 0;  // the disk refused: a failed body
    written += static_cast<std::size_t>(w);
  }
  return n;
}

int on_progress(void* user, curl_off_t /*dltotal*/, curl_off_t dlnow, curl_off_t /*ultotal*/,
                curl_off_t /*ulnow*/) {
  auto* t = static_cast<Transfer*>(user);
  const auto now = std::chrono::steady_clock::now();
  if (dlnow != t->last_received) {
    t->last_received = dlnow;
    t->last_progress = now;
    return 0;
  }
  if (t->limits->stall_timeout.count() > 0 && now - t->last_progress > t->limits->stall_timeout) {
    t->stalled = true;
    return 1;
  }
  return 0;
}

struct CurlFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// One hop: no redirect is followed by libcurl itself.
struct Hop {
  CURLcode code = CURLE_OK;
  Transfer transfer;
  long status = 0;
  std::optional<std::string> location;
};

Hop one_hop(const HttpsGet& request, const std::string& url, std::vector<std::uint8_t>& body) {
  Hop hop;
  std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
  if (!curl) {
    hop.code = CURLE_FAILED_INIT;
    return hop;
  }
  hop.transfer.curl = curl.get();
  hop.transfer.limits = &request.limits;
  hop.transfer.body = &body;
  hop.transfer.body_file = request.body_file;
  // Only the last hop's body is kept; an earlier one is never written, but start clean anyway.
  if (request.body_file >= 0 && (::ftruncate(request.body_file, 0) != 0 || ::lseek(request.body_file, 0, SEEK_SET) != 0)) {
    hop.code = CURLE_WRITE_ERROR;
    return hop;
  }
  std::unique_ptr<curl_slist, ListFree> headers(
      curl_slist_append(nullptr, ("Accept: " + request.accept).c_str()));
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!request.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, request.ca_file.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_USERAGENT, kUpdaterUserAgent);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  if (request.limits.connect_timeout.count() > 0)
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.limits.connect_timeout.count()));
  if (request.limits.total_timeout.count() > 0)
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.limits.total_timeout.count()));
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &hop.transfer);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &hop.transfer);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &hop.transfer);
  hop.code = curl_easy_perform(c);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &hop.status);
  if (hop.status >= 300 && hop.status <= 399) {
    char* location = nullptr;
    if (curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location != nullptr)
      hop.location = std::string(location);
  }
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
    result.status = static_cast<int>(hop.status);
    const bool answered = hop.status != 0;
    if (hop.location) {
      // A redirect: judged here, followed only to https.
      const std::optional<base::Url> target = base::parse_url(*hop.location);
      if (!target || target->scheme != "https" || redirects >= kMaxRedirects) {
        result.kind = HttpsResult::Kind::redirect_failed;
        result.body.clear();
        return result;
      }
      url = target->href();
      continue;
    }
    if (hop.code == CURLE_OK || (hop.code == CURLE_WRITE_ERROR && hop.transfer.refused_body)) {
      result.kind = HttpsResult::Kind::response;
      if (hop.transfer.refused_body) result.body.clear();
      return result;
    }
    result.body.clear();
    result.kind = answered ? HttpsResult::Kind::body_failed : HttpsResult::Kind::send_failed;
    return result;
  }
}

}  // namespace lumra::updates
