// The page fetch: every hop is its own libcurl request, pinned to addresses the guard judged;
// redirects are followed here, each target parsed and judged before it is requested.
#include "preview/fetch.hpp"

#include <curl/curl.h>
#include <sys/socket.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/encoding.hpp"

namespace lumra::preview {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kMaxFollowed = PREVIEW_MAX_REDIRECTS - 1;

bool is_redirect_candidate(long status) { return status >= 300 && status <= 398; }

bool is_followed(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool web_scheme(const base::Url& url) { return url.scheme == "http" || url.scheme == "https"; }

bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           const auto lower = [](char c) {
             return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
           };
           return lower(x) == lower(y);
         });
}

std::string_view trim_ows(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() &&
         (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The first header of that name, compared without regard to case.
std::optional<std::string_view> find_header(const HeaderList& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (same_name(key, name)) return std::string_view(value);
  }
  return std::nullopt;
}

// One request while it runs. Lives on the fetching thread for the length of one hop.
struct Hop {
  CURL* curl = nullptr;
  const PublicHost* pinned = nullptr;
  HeaderList headers;  // of the answer's last head
  std::string body;
  bool reading_decided = false;
  bool keep_body = false;
  bool stopped_on_purpose = false;
};

long status_of(CURL* curl) {
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& hop = *static_cast<Hop*>(user);
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    hop.headers.clear();  // a new head: an interim answer came before it
  } else if (const std::size_t colon = line.find(':'); colon != std::string_view::npos) {
    hop.headers.emplace_back(std::string(trim_ows(line.substr(0, colon))),
                             std::string(trim_ows(line.substr(colon + 1))));
  }
  return size * count;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& hop = *static_cast<Hop*>(user);
  if (!hop.reading_decided) {
    hop.reading_decided = true;
    const long status = status_of(hop.curl);
    // The body of a redirect that will be followed, or of an error answer, is never used.
    const bool redirect = is_followed(status) && find_header(hop.headers, "location").has_value();
    hop.keep_body = !redirect && status < 400;
  }
  if (!hop.keep_body) {
    hop.stopped_on_purpose = true;
    return 0;
  }
  const std::size_t room = PREVIEW_BODY_LIMIT - hop.body.size();
  hop.body.append(data, std::min(room, size * count));
  if (hop.body.size() >= PREVIEW_BODY_LIMIT) {
    // Reading ends here without failing; the rest of the answer stays unread.
    hop.stopped_on_purpose = true;
    return 0;
  }
  return size * count;
}

// Opens a connection only to an address the guard judged for this hop's host.
curl_socket_t open_socket(void* user, curlsocktype purpose, curl_sockaddr* address) {
  const auto& hop = *static_cast<const Hop*>(user);
  if (purpose != CURLSOCKTYPE_IPCXN || address == nullptr) return CURL_SOCKET_BAD;
  if (!hop.pinned->admits(&address->addr, address->addrlen)) return CURL_SOCKET_BAD;
  return socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

struct CurlFree {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// "host:port:addr,addr" for libcurl's resolve cache, so that it never looks the name up.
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
  HeaderList headers;
  std::string body;

  std::optional<std::string_view> header(std::string_view name) const { return find_header(headers, name); }
};

// One request to `url`, connecting only to the addresses of `pinned`; none when the
// transfer fails, the deadline included.
std::optional<Answer> request(const base::Url& url, const PublicHost& pinned, Clock::time_point deadline,
                              const FetchOptions& options) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  if (left.count() <= 0) return std::nullopt;

  const std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
  if (!curl) return std::nullopt;
  CURL* const c = curl.get();
  Hop hop;
  hop.curl = c;
  hop.pinned = &pinned;

  const std::string accept = "Accept: " + std::string(PREVIEW_ACCEPT);
  const std::unique_ptr<curl_slist, CurlFree> headers(curl_slist_append(nullptr, accept.c_str()));
  if (!headers) return std::nullopt;
  // An IP literal is never looked up; a name is answered from the judged addresses only.
  std::unique_ptr<curl_slist, CurlFree> pins;
  if (url.host_kind == base::Url::HostKind::domain) {
    pins.reset(curl_slist_append(nullptr, resolve_entry(pinned).c_str()));
    if (!pins) return std::nullopt;
  }

  const std::string target = request_target(url);
  const std::string agent(PREVIEW_USER_AGENT);
  bool set = true;
  const auto option = [&](CURLoption name, auto value) {
    set = set && curl_easy_setopt(c, name, value) == CURLE_OK;
  };
  option(CURLOPT_URL, target.c_str());
  option(CURLOPT_PATH_AS_IS, 1L);  // the path goes out exactly as our parser wrote it
  option(CURLOPT_PROTOCOLS_STR, "http,https");
  option(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  option(CURLOPT_FOLLOWLOCATION, 0L);
  option(CURLOPT_PROXY, "");  // never a proxy, whatever the environment says
  option(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  option(CURLOPT_NOSIGNAL, 1L);
  option(CURLOPT_FORBID_REUSE, 1L);
  option(CURLOPT_USERAGENT, agent.c_str());
  option(CURLOPT_HTTPHEADER, headers.get());
  option(CURLOPT_ACCEPT_ENCODING, "gzip");
  option(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(PREVIEW_CONNECT_LIMIT.count()));
  // The deadline bounds everything after the connection opens. A connection still opening
  // when it passes is given up then: had it opened later, its next step would fail anyway.
  option(CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
  option(CURLOPT_SSL_VERIFYPEER, 1L);
  option(CURLOPT_SSL_VERIFYHOST, 2L);
  curl_blob authority{};
  if (options.trusted_ca_pem) {
    authority = {const_cast<char*>(options.trusted_ca_pem->data()), options.trusted_ca_pem->size(),
                 CURL_BLOB_COPY};
    option(CURLOPT_CAINFO_BLOB, &authority);
    option(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  }
  if (pins) option(CURLOPT_RESOLVE, pins.get());
  option(CURLOPT_OPENSOCKETFUNCTION, open_socket);
  option(CURLOPT_OPENSOCKETDATA, static_cast<void*>(&hop));
  option(CURLOPT_HEADERFUNCTION, on_header);
  option(CURLOPT_HEADERDATA, static_cast<void*>(&hop));
  option(CURLOPT_WRITEFUNCTION, on_body);
  option(CURLOPT_WRITEDATA, static_cast<void*>(&hop));
  if (!set) return std::nullopt;

  const CURLcode code = curl_easy_perform(c);
  if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && hop.stopped_on_purpose)) return std::nullopt;
  Answer answer;
  answer.status = status_of(c);
  answer.headers = std::move(hop.headers);
  answer.body = std::move(hop.body);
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
