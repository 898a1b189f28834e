// The page fetch: every hop is its own exchange, pinned to addresses the guard judged;
// redirects are followed here, each target parsed and judged before it is requested.
#include "preview/fetch.hpp"

#include <sys/socket.h>

#include <string>
#include <utility>
#include <vector>

#include "base/encoding.hpp"
#include "base/http_transfer.hpp"

namespace lumra::preview {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kMaxFollowed = PREVIEW_MAX_REDIRECTS - 1;

bool is_redirect_candidate(long status) { return status >= 300 && status <= 398; }

bool is_followed(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool web_scheme(const base::Url& url) { return url.scheme == "http" || url.scheme == "https"; }

// "host:port:addr,addr" for the pinned names, so that the name is never looked up.
std::string resolve_entry(const PublicHost& host) {
  std::string entry = host.host + ":" + std::to_string(host.port) + ":";
  for (std::size_t i = 0; i < host.addresses.size(); ++i) {
    if (i > 0) entry += ',';
    const IpAddress& address = host.addresses[i];
    entry += address.family == IpAddress::Family::v6 ? "[" + address.text() + "]" : address.text();
  }
  return entry;
}

// The request's URL as our parser writes it, without the fragment, which is never sent.
std::string request_target(const base::Url& url) {
  base::Url sent = url;
  sent.fragment.reset();
  return sent.href();
}

// What one request brought back.
struct Answer {
  long status = 0;
  base::HttpHeaders headers;
  std::string body;

  std::optional<std::string_view> header(std::string_view name) const { return base::find_header(headers, name); }
};

// One request to `url`, connecting only to the addresses of `pinned`; none when the
// transfer fails, the deadline included.
std::optional<Answer> request(const base::Url& url, const PublicHost& pinned, Clock::time_point deadline,
                              const FetchOptions& options) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  if (left.count() <= 0) return std::nullopt;

  base::HttpTransfer transfer;
  transfer.url = request_target(url);
  transfer.user_agent = std::string(PREVIEW_USER_AGENT);
  transfer.headers.push_back("Accept: " + std::string(PREVIEW_ACCEPT));
  transfer.connect_timeout = PREVIEW_CONNECT_LIMIT;
  // The deadline bounds everything after the connection opens. A connection still opening
  // when it passes is given up then: had it opened later, its next step would fail anyway.
  transfer.total_timeout = left;
  base::HttpPolicy& policy = transfer.policy;
  policy.http1_only = true;
  policy.accept_encoding = "gzip";
  policy.ca_pem = options.trusted_ca_pem;
  // An IP literal is never looked up; a name is answered from the judged addresses only, and
  // a connection opens only to an address the guard judged for this hop's host.
  if (url.host_kind == base::Url::HostKind::domain) policy.pinned_names.push_back(resolve_entry(pinned));
  policy.admit_address = [&pinned](const sockaddr* address, socklen_t length) {
    return pinned.admits(address, length);
  };

  std::string body;
  bool reading_decided = false;
  bool keep_body = false;
  transfer.body_sink = [&](const base::HttpHead& head, std::string_view chunk) {
    if (!reading_decided) {
      reading_decided = true;
      // The body of a redirect that will be followed, or of an error answer, is never used.
      const bool redirect = is_followed(head.status) && base::find_header(head.headers, "location").has_value();
      keep_body = !redirect && head.status < 400;
    }
    if (!keep_body) return false;
    body.append(chunk.substr(0, PREVIEW_BODY_LIMIT - body.size()));
    // Reading ends at the bound without failing; the rest of the answer stays unread.
    return body.size() < PREVIEW_BODY_LIMIT;
  };

  base::HttpTransferResult result = base::http_transfer(transfer);
  if (result.end == base::HttpTransferResult::End::failed) return std::nullopt;
  Answer answer;
  answer.status = result.status;
  answer.headers = std::move(result.headers);
  answer.body = std::move(body);
  return answer;
}

// "text/plain" without a content-type header; the value up to its first ";".
bool is_html(const Answer& answer) {
  const std::string_view value = answer.header("content-type").value_or("text/plain");
  return value.substr(0, value.find(';')).find("html") != std::string_view::npos;
}

}  // namespace

std::optional<LinkPreview> fetch_link_preview(std::string_view url, const FetchOptions& options) {
  std::optional<base::Url> current = base::parse_url(url);
  if (!current || !web_scheme(*current) || !current->username.empty()) return std::nullopt;
  std::optional<PublicHost> pinned = judge_host(*current, options.resolve, options.judge);
  if (!pinned) return std::nullopt;

  const Clock::time_point deadline = Clock::now() + options.deadline;
  std::optional<Answer> answer;
  for (int followed = 0;; ++followed) {
    answer = request(*current, *pinned, deadline, options);
    if (!answer) return std::nullopt;
    if (!is_redirect_candidate(answer->status)) break;
    if (followed == kMaxFollowed) return std::nullopt;
    const auto location = answer->header("location");
    if (!location) break;
    std::optional<base::Url> target = base::parse_url(base::utf8_lossy(*location), *current);
    if (!target) return std::nullopt;
    if (!is_followed(answer->status)) break;
    if (!web_scheme(*target)) return std::nullopt;
    pinned = judge_host(*target, options.resolve, options.judge);
    if (!pinned) return std::nullopt;
    current = std::move(target);
  }
  if (answer->status >= 400) return std::nullopt;

  // The final address is looked up once more: a name that now answers a private address fails.
  const std::optional<base::Url> final_url = base::parse_url(current->href());
  if (!final_url || !host_is_public(*final_url, options.resolve, options.judge)) return std::nullopt;
  if (!is_html(*answer)) return std::nullopt;
  return parse_preview_head(base::utf8_lossy(answer->body), *final_url);
}

}  // namespace lumra::preview
