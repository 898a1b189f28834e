// One HTTP exchange on libcurl.
#include "base/http_transfer.hpp"

#include <curl/curl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <mutex>

namespace lumra::base {

namespace {

using Clock = std::chrono::steady_clock;

// curl_global_init must finish before the first handle is made. Threads that arrive together wait
// in call_once until the one running it is done.
void global_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// One deleter for both libcurl types: the pointer's type picks the overload, and unique_ptr skips
// the call for null.
struct CurlFree {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Line ends are cut only from the back, because libcurl hands over a header line with its CR LF: "
// a \r\n" becomes "a".
std::string_view trim_ows(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() &&
         (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

// One exchange while it runs, on the calling thread.
struct Running {
  CURL* curl = nullptr;
  const HttpTransfer* transfer = nullptr;
  HttpHeaders headers;  // of the answer's last head
  bool stopped = false;
  bool stalled = false;
  // The stall clock starts here, so time spent before the first byte counts too.
  Clock::time_point last_activity = Clock::now();
  curl_off_t down = 0;
  curl_off_t up = 0;
};

long status_of(CURL* curl) {
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

// Gets one header line per call. The blank line that ends a head has no colon and adds nothing;
// repeated names stay as separate entries in the order received. Returning anything but the full
// size would make libcurl end the exchange.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& run = *static_cast<Running*>(user);
  run.last_activity = Clock::now();
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    run.headers.clear();  // a new head: an interim answer came before it
  } else if (const std::size_t colon = line.find(':'); colon != std::string_view::npos) {
    run.headers.emplace_back(std::string(trim_ows(line.substr(0, colon))),
                             std::string(trim_ows(line.substr(colon + 1))));
  }
  return size * count;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& run = *static_cast<Running*>(user);
  run.last_activity = Clock::now();
  const std::size_t n = size * count;
  if (!run.transfer->body_sink) return n;
  const HttpHead head{status_of(run.curl), run.headers};
  if (run.transfer->body_sink(head, std::string_view(data, n))) return n;
  // Set before the write error is provoked: http_transfer uses it to tell a sink that said stop
  // from other write errors.
  run.stopped = true;
  return 0;  // libcurl ends the exchange with a write error
}

// libcurl has no time-out per read or write: the exchange is ended here when no byte moved
// either way for longer than the stall time-out. libcurl calls this at least once a second.
int on_progress(void* user, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
  auto& run = *static_cast<Running*>(user);
  // A non-zero return makes libcurl end the exchange. The flag is looked at before the byte
  // counts, so a busy transfer is aborted too.
  if (run.transfer->abort != nullptr && run.transfer->abort->load()) return 1;
  const auto now = Clock::now();
  if (down != run.down || up != run.up) {
    run.down = down;
    run.up = up;
    run.last_activity = now;
    return 0;
  }
  const auto stall = run.transfer->stall_timeout;
  // The check runs only when libcurl calls, so the end comes a little late: with a limit of 10 s
  // and the last byte at 5 s, a call at 15.0 s goes on and one at 15.4 s stops.
  if (stall.count() > 0 && now - run.last_activity > stall) {
    run.stalled = true;
    return 1;
  }
  return 0;
}

// Opens a connection only to an address the policy admits.
curl_socket_t open_socket(void* user, curlsocktype purpose, curl_sockaddr* address) {
  const auto& run = *static_cast<const Running*>(user);
  if (purpose != CURLSOCKTYPE_IPCXN || address == nullptr) return CURL_SOCKET_BAD;
  // This judges the address about to be connected to, after the name was looked up, so it holds
  // whatever the name resolves to. A refusal fails this address only; libcurl may try the name's
  // next one, which is judged in turn.
  if (!run.transfer->policy.admit_address(&address->addr, address->addrlen)) return CURL_SOCKET_BAD;
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

HttpTransferResult failure(std::string why) {
  HttpTransferResult result;
  result.error = std::move(why);
  return result;
}

}  // namespace

bool valid_header_value(std::string_view value) {
  for (const unsigned char c : value) {
    // The loop's unsigned char matters: as signed values, bytes of 0x80 and above would be
    // negative and fail the test against 0x20.
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

// The view points into `headers` and is good only while that list is unchanged. The names' lengths
// must match too, so "Content" does not find "Content-Type".
std::optional<std::string_view> find_header(const HttpHeaders& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (std::equal(key.begin(), key.end(), name.begin(), name.end(),
                   [](char a, char b) { return lower(a) == lower(b); }))
      return std::string_view(value);
  }
  return std::nullopt;
}

bool FileBody::operator()(std::string_view chunk) {
  // A chunk that would pass the limit is refused whole: with limit 10 and 8 written, 3 more bytes
  // set `over` and leave `written` at 8, while 2 more are accepted.
  if (limit != 0 && written + chunk.size() > limit) {
    over = true;
    return false;
  }
  while (!chunk.empty()) {
    const ssize_t n = ::write(fd, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write that returns 0 sets no errno, so EIO stands in and `write_error` is non-zero after
      // either kind of failure.
      write_error = n < 0 ? errno : EIO;
      return false;
    }
    // A write may take only part of the chunk; the loop goes on with the rest, and `written`
    // counts what the file really took.
    chunk.remove_prefix(static_cast<std::size_t>(n));
    written += static_cast<std::size_t>(n);
  }
  return true;
}

HttpTransferResult http_transfer(const HttpTransfer& transfer) {
  global_init_once();
  if (transfer.abort != nullptr && transfer.abort->load()) return failure("the program is shutting down");
  const std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
  if (!curl) return failure("no HTTP agent");
  CURL* const c = curl.get();
  Running run;
  run.curl = c;
  run.transfer = &transfer;
  const HttpPolicy& policy = transfer.policy;

  bool listed = true;
  const auto list_of = [&listed](const std::vector<std::string>& lines) {
    curl_slist* list = nullptr;
    for (const std::string& line : lines) {
      curl_slist* next = curl_slist_append(list, line.c_str());
      // On failure `list` still holds the earlier lines, so they are freed as usual; `listed` is
      // checked once, after both lists are built.
      if (next == nullptr) listed = false;
      else list = next;
    }
    return std::unique_ptr<curl_slist, CurlFree>(list);
  };
  const std::unique_ptr<curl_slist, CurlFree> headers = list_of(transfer.headers);
  const std::unique_ptr<curl_slist, CurlFree> pins = list_of(policy.pinned_names);
  if (!listed) return failure("out of memory");

  char error_buffer[CURL_ERROR_SIZE] = {};
  bool set = true;
  const auto option = [&](CURLoption name, auto value) {
    // After the first refusal the remaining options are skipped and the exchange is not started,
    // so it cannot run with one of the policy's rules missing.
    set = set && curl_easy_setopt(c, name, value) == CURLE_OK;
  };
  option(CURLOPT_ERRORBUFFER, error_buffer);
  option(CURLOPT_NOSIGNAL, 1L);
  option(CURLOPT_URL, transfer.url.c_str());
  if (policy.path_as_is) option(CURLOPT_PATH_AS_IS, 1L);
  option(CURLOPT_PROTOCOLS_STR, policy.protocols.c_str());
  option(CURLOPT_REDIR_PROTOCOLS_STR, policy.protocols.c_str());
  option(CURLOPT_FOLLOWLOCATION, 0L);
  if (!policy.use_proxy) {
    option(CURLOPT_PROXY, "");
    option(CURLOPT_NOPROXY, "*");
  }
  if (policy.fresh_connection) {
    option(CURLOPT_FORBID_REUSE, 1L);
    option(CURLOPT_FRESH_CONNECT, 1L);
  }
  if (policy.http1_only) option(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  // libcurl decodes the body before on_body sees it, so a sink's limit counts decoded bytes.
  if (!policy.accept_encoding.empty()) option(CURLOPT_ACCEPT_ENCODING, policy.accept_encoding.c_str());
  option(CURLOPT_SSL_VERIFYPEER, 1L);
  option(CURLOPT_SSL_VERIFYHOST, 2L);
  curl_blob authority{};
  if (policy.ca_pem) {
    // CURL_BLOB_COPY makes libcurl take its own copy. When both are given, `ca_pem` wins over
    // `ca_file`.
    authority = {const_cast<char*>(policy.ca_pem->data()), policy.ca_pem->size(), CURL_BLOB_COPY};
    option(CURLOPT_CAINFO_BLOB, &authority);
    option(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  } else if (!policy.ca_file.empty()) {
    option(CURLOPT_CAINFO, policy.ca_file.c_str());
  }
  // libcurl keeps the pointer without copying the list, so `pins`, like `headers`, must live until
  // the exchange is over.
  if (pins) option(CURLOPT_RESOLVE, pins.get());
  if (policy.admit_address) {
    option(CURLOPT_OPENSOCKETFUNCTION, open_socket);
    option(CURLOPT_OPENSOCKETDATA, static_cast<void*>(&run));
  }
  option(CURLOPT_USERAGENT, transfer.user_agent.c_str());
  option(CURLOPT_HTTPHEADER, headers.get());
  if (transfer.body) {
    // The body is a view without a closing NUL, so its size has to be given. POSTFIELDS selects
    // POST, and CUSTOMREQUEST then replaces only the method word, for example with PUT.
    option(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(transfer.body->size()));
    option(CURLOPT_POSTFIELDS, transfer.body->data());
    option(CURLOPT_CUSTOMREQUEST, transfer.method.c_str());
  } else if (transfer.method == "GET") {
    option(CURLOPT_HTTPGET, 1L);
  } else {
    option(CURLOPT_CUSTOMREQUEST, transfer.method.c_str());
  }
  if (transfer.connect_timeout.count() > 0)
    option(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(transfer.connect_timeout.count()));
  if (transfer.total_timeout.count() > 0)
    option(CURLOPT_TIMEOUT_MS, static_cast<long>(transfer.total_timeout.count()));
  // Progress calls are off by default; without this line neither `abort` nor the stall time-out
  // would work.
  option(CURLOPT_NOPROGRESS, 0L);
  option(CURLOPT_XFERINFOFUNCTION, on_progress);
  option(CURLOPT_XFERINFODATA, static_cast<void*>(&run));
  option(CURLOPT_HEADERFUNCTION, on_header);
  option(CURLOPT_HEADERDATA, static_cast<void*>(&run));
  option(CURLOPT_WRITEFUNCTION, on_body);
  option(CURLOPT_WRITEDATA, static_cast<void*>(&run));
  if (!set) return failure("the HTTP agent refused an option");

  const CURLcode code = curl_easy_perform(c);
  HttpTransferResult result;
  // Status and headers are taken whatever the code says, so an answer that broke off or was
  // stopped still shows its head.
  result.status = status_of(c);
  result.headers = std::move(run.headers);
  result.stalled = run.stalled;
  if (result.status >= 300 && result.status <= 399) {
    char* location = nullptr;
    // The string belongs to the handle, so it is copied before the handle is released.
    if (curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location != nullptr)
      result.redirect_url = std::string(location);
  }
  if (code == CURLE_OK) {
    result.end = HttpTransferResult::End::complete;
  } else if (code == CURLE_WRITE_ERROR && run.stopped) {
    result.end = HttpTransferResult::End::stopped;
  } else {
    result.end = HttpTransferResult::End::failed;
    // A stall reaches libcurl as a plain callback abort, so it gets its own text. The buffer was
    // zeroed at the start and is empty if libcurl wrote nothing, in which case the code's general
    // description is used.
    result.error = run.stalled ? "no data for too long" : error_buffer;
    if (result.error.empty()) result.error = curl_easy_strerror(code);
  }
  return result;
}

}  // namespace lumra::base
