// The blocking HTTP client on libcurl.
#include "chat/http_client.hpp"

#include <atomic>
#include <memory>
#include <mutex>

#include <curl/curl.h>

#include "base/runtime.hpp"

namespace lumra::chat {

namespace {

using Clock = std::chrono::steady_clock;

void global_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
  const HttpRequest* request = nullptr;
  const std::atomic<bool>* abort = nullptr;
  base::Bytes body;
  bool cut = false;  // the body went past the limit
  Clock::time_point last_activity = Clock::now();
  curl_off_t down = 0;
  curl_off_t up = 0;
  bool stalled = false;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  t->last_activity = Clock::now();
  const std::size_t limit = t->request->body_limit;
  if (limit != 0 && t->body.size() + n > limit) {
    const std::size_t room = limit - t->body.size();
    t->body.insert(t->body.end(), data, data + room);
    t->cut = true;
    return CURL_WRITEFUNC_ERROR;  // stop reading: the rest is neither read nor kept
  }
  t->body.insert(t->body.end(), data, data + n);
  return n;
}

std::size_t on_header(char*, std::size_t size, std::size_t count, void* user) {
  static_cast<Transfer*>(user)->last_activity = Clock::now();
  return size * count;
}

// libcurl has no time-out per read or write: the exchange is ended here when no byte moved
// either way for longer than the stall time-out. libcurl calls this at least once a second.
int on_progress(void* user, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
  auto* t = static_cast<Transfer*>(user);
  if (t->abort != nullptr && t->abort->load()) return 1;
  const auto now = Clock::now();
  if (down != t->down || up != t->up) {
    t->down = down;
    t->up = up;
    t->last_activity = now;
    return 0;
  }
  if (t->request->stall_timeout.count() > 0 && now - t->last_activity > t->request->stall_timeout) {
    t->stalled = true;
    return 1;
  }
  return 0;
}

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

}  // namespace

bool valid_header_value(std::string_view value) {
  for (const char c : value) {
    const auto b = static_cast<unsigned char>(c);
    if ((b < 0x20 && b != '\t') || b == 0x7f) return false;
  }
  return true;
}

HttpOutcome http_exchange(const HttpRequest& request) {
  global_init_once();
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return {std::nullopt, HttpError{HttpFailure::transport, "no HTTP agent"}};
  CURL* e = easy.get();
  Transfer transfer;
  transfer.request = &request;
  transfer.abort = base::blocking_stop_flag();
  if (transfer.abort != nullptr && transfer.abort->load()) {
    return {std::nullopt, HttpError{HttpFailure::transport, "the program is shutting down"}};
  }
  char error_buffer[CURL_ERROR_SIZE] = {};

  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
  // Send the path exactly as the caller checked it.
  curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  // No proxy, whatever the environment says.
  curl_easy_setopt(e, CURLOPT_PROXY, "");
  curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(e, CURLOPT_USERAGENT, request.user_agent.c_str());
  if (request.connect_timeout.count() > 0) {
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
  }
  if (request.total_timeout.count() > 0) {
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(request.total_timeout.count()));
  }
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &transfer);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &transfer);

  curl_slist* raw_list = nullptr;
  auto add = [&raw_list](const std::string& line) {
    if (curl_slist* next = curl_slist_append(raw_list, line.c_str())) raw_list = next;
  };
  for (const auto& line : request.headers) add(line);
  add("Expect:");  // no 100-continue round trip before a large body
  if (request.body) {
    // An empty value makes libcurl leave the header out rather than add its own.
    add("Content-Type: " + request.content_type);
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, request.body->data());
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else if (request.method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  std::unique_ptr<curl_slist, ListDeleter> list(raw_list);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, list.get());

  const CURLcode code = curl_easy_perform(e);
  if (transfer.cut && code == CURLE_WRITE_ERROR) {
    if (!request.cut_long_body) {
      return {std::nullopt, HttpError{HttpFailure::body_too_long, "the answer is too long"}};
    }
  } else if (code != CURLE_OK) {
    std::string detail = transfer.stalled ? "no data for too long" : error_buffer;
    if (detail.empty()) detail = curl_easy_strerror(code);
    return {std::nullopt, HttpError{HttpFailure::transport, std::move(detail)}};
  }
  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  if (status <= 0 || status > 999) {
    return {std::nullopt, HttpError{HttpFailure::transport, "no status in the answer"}};
  }
  return {HttpResponse{static_cast<std::uint16_t>(status), std::move(transfer.body)}, std::nullopt};
}

}  // namespace lumra::chat
