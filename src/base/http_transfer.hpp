// One HTTP exchange on libcurl, shared by every client of the program (chat server, link
// previews, updates). Each caller passes its policy (protocols, proxy, trust, pinned
// addresses) and a body sink; redirects are never followed here: a caller that follows them
// judges each target itself and makes a new exchange.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lumra::base {

// A header value that may go on the wire as it is: visible ASCII, space, tab and bytes of
// 0x80 and above; no line break (it would end the header and let the value write more of the
// request), no other control character.
bool valid_header_value(std::string_view value);

// The fields of an answer's last head, names as sent, values without surrounding white space.
using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// The first header of that name, compared without regard to ASCII case.
std::optional<std::string_view> find_header(const HttpHeaders& headers, std::string_view name);

// What a body sink sees of the answer while its body arrives.
struct HttpHead {
  long status = 0;
  const HttpHeaders& headers;
};

// Takes each chunk of the body as it arrives; false stops the reading there (the exchange then
// ends as `stopped`, which the caller reads as it means it: enough, or refused).
using HttpBodySink = std::function<bool(const HttpHead& head, std::string_view chunk)>;

// How an exchange may go: the caller's rules.
struct HttpPolicy {
  std::string protocols = "http,https";  // for the request (redirects are not followed)
  bool use_proxy = false;                // false: never a proxy, whatever the environment says
  bool path_as_is = true;                // send the path exactly as the caller wrote it
  bool fresh_connection = true;          // no connection reused or kept
  bool http1_only = false;
  std::string accept_encoding;  // encodings asked for and decoded; empty: none
  // Trust: a PEM file or PEM text used instead of the system's store; neither: the system's.
  std::string ca_file;
  std::optional<std::string> ca_pem;
  // "host:port:address,address" entries: these names are never looked up.
  std::vector<std::string> pinned_names;
  // When set, a connection is opened only to an address this admits.
  std::function<bool(const sockaddr* address, socklen_t length)> admit_address;
};

struct HttpTransfer {
  std::string method = "GET";
  std::string url;
  std::string user_agent;
  // Header lines ("Name: value"); the caller makes sure they hold no line breaks. "Name:"
  // alone removes a header libcurl would add.
  std::vector<std::string> headers;
  std::optional<std::string_view> body;  // none: no request body; not owned

  // Zero means no limit. Connecting; the whole exchange; and the longest time in which no
  // byte moved either way (head or body), after which the exchange fails as stalled.
  std::chrono::milliseconds connect_timeout{0};
  std::chrono::milliseconds total_timeout{0};
  std::chrono::milliseconds stall_timeout{0};
  // When it turns true the exchange ends as failed, soon (libcurl looks about once a second).
  const std::atomic<bool>* abort = nullptr;

  HttpPolicy policy;
  HttpBodySink body_sink;  // none: the body is read and dropped
};

struct HttpTransferResult {
  enum class End {
    complete,  // the whole answer was read
    stopped,   // the body sink stopped the reading
    failed,    // no answer, or the answer broke off, stalled or ran out of time
  };
  End end = End::failed;
  long status = 0;  // of the last head; 0 when none came
  HttpHeaders headers;
  std::optional<std::string> redirect_url;  // a 3xx answer's Location, made absolute
  bool stalled = false;
  std::string error;  // libcurl's description of a failure, for diagnostics only
};

HttpTransferResult http_transfer(const HttpTransfer& transfer);

// A body kept in memory up to `limit` bytes (0: no bound). A chunk that would pass the bound
// stops the reading and sets `over`; with `keep_prefix` the part of it that fits is kept.
template <class Bytes>
struct MemoryBody {
  Bytes& bytes;
  std::size_t limit = 0;
  bool keep_prefix = false;
  bool over = false;

  bool operator()(std::string_view chunk) {
    if (limit != 0 && bytes.size() + chunk.size() > limit) {
      if (keep_prefix) bytes.insert(bytes.end(), chunk.begin(), chunk.begin() + (limit - bytes.size()));
      over = true;
      return false;
    }
    bytes.insert(bytes.end(), chunk.begin(), chunk.end());
    return true;
  }
};

// A body written to an open file as it arrives, up to `limit` bytes (0: no bound); memory
// stays flat whatever the length. A body over the bound, or a write the disk refuses, stops
// the reading.
struct FileBody {
  int fd = -1;
  std::size_t limit = 0;
  std::size_t written = 0;
  bool over = false;
  int write_error = 0;  // errno of a refused write

  bool operator()(std::string_view chunk);
};

}  // namespace lumra::base
