// The blocking HTTP client under every chat-server request: one exchange per request, http
// and https only, no proxy from the environment, no redirects followed, a body cap and the
// time-outs the caller names.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/http_transfer.hpp"
#include "base/invocation.hpp"
#include "base/result.hpp"

namespace lumra::chat {

class MemoryBudget;

// Room granted by a MemoryBudget, given back when the grant ends.
class MemoryGrant {
 public:
  MemoryGrant() = default;
  MemoryGrant(MemoryGrant&& other) noexcept { *this = std::move(other); }
  MemoryGrant& operator=(MemoryGrant&& other) noexcept;
  ~MemoryGrant() { release(); }

  std::size_t bytes() const { return bytes_; }
  void release();

 private:
  friend class MemoryBudget;
  MemoryGrant(MemoryBudget* budget, std::size_t bytes) : budget_(budget), bytes_(bytes) {}
  MemoryBudget* budget_ = nullptr;
  std::size_t bytes_ = 0;
};

// A total of memory that bodies held at once share: a body waits for room before it takes it.
class MemoryBudget {
 public:
  explicit MemoryBudget(std::size_t total) : total_(total) {}
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  // Room for `bytes` once it fits beside what is granted; none when it can never fit, or
  // when `deadline` passes or `abort` turns true first.
  std::optional<MemoryGrant> take(std::size_t bytes, std::chrono::steady_clock::time_point deadline,
                                  const std::atomic<bool>* abort);

  std::size_t total() const { return total_; }
  std::size_t in_use() const;
  // The most that was granted at once.
  std::size_t peak() const;
  // How many wait for room now.
  std::size_t waiting() const;

 private:
  friend class MemoryGrant;
  void give_back(std::size_t bytes);

  const std::size_t total_;
  mutable std::mutex mutex_;
  std::condition_variable freed_;
  std::size_t used_ = 0;
  std::size_t peak_ = 0;
  std::size_t waiting_ = 0;
};

// How a body is held when it must be held whole (a downloaded file): in one buffer of its
// final size, never grown by doubling. An announced length is checked against the limit
// before a byte is kept and its room is taken at once; a body without one goes to a private
// file in `spill_folder` as it arrives and is read back once its length is known. A body that
// breaks its announced length fails.
struct WholeBody {
  MemoryBudget* memory = nullptr;  // none: room is not counted
  std::filesystem::path spill_folder;
};

struct HttpRequest {
  std::string method;  // sent as it is
  std::string url;     // an http or https URL, already checked by the caller
  std::string user_agent;
  // Extra header lines ("Name: value"); the caller makes sure they hold no line breaks.
  std::vector<std::string> headers;
  std::optional<std::string_view> body;  // none: no body and no Content-Type; not owned
  std::string content_type;         // sent only with a body

  // Zero means no limit.
  std::chrono::milliseconds connect_timeout{0};
  // The longest wait for any single read or write: the exchange fails when no byte went
  // either way for this long.
  std::chrono::milliseconds stall_timeout{0};
  // The whole exchange: connecting, sending, the head and the body.
  std::chrono::milliseconds total_timeout{0};

  std::size_t body_limit = 0;
  // What a body longer than `body_limit` gives: its first `body_limit` bytes, or a failure.
  bool cut_long_body = true;
  // Set: the body is held whole (`cut_long_body` then plays no part: a longer body fails).
  std::optional<WholeBody> whole;
};

struct HttpResponse {
  std::uint16_t status = 0;
  base::Bytes body;
  MemoryGrant room;  // the body's room in the request's memory budget, if it has one
};

// Why an exchange failed.
enum class HttpFailure { transport, body_too_long };

struct HttpError {
  HttpFailure kind;
  std::string detail;  // libcurl's own description, for diagnostics only
};

// One blocking exchange. Any answer with a status, 3xx/4xx/5xx included, is a response.
struct HttpOutcome {
  std::optional<HttpResponse> response;
  std::optional<HttpError> error;
};
// On a runtime's blocking pool, an exchange ends (as a transport failure) soon after that
// runtime starts shutting down, so that its threads join without waiting out a silent server.
HttpOutcome http_exchange(const HttpRequest& request);

// Room in `body` for the body length that `headers` announce (one decimal Content-Length),
// never beyond `limit` (the server's word is not trusted past it) and none without a limit:
// a long body is then written once, in place, rather than copied at every doubling of its
// buffer. A length that lies costs only room within the bound, untouched until bytes arrive,
// and an exchange gives back room that its body left far from full.
void reserve_announced(base::Bytes& body, const base::HttpHeaders& headers, std::size_t limit);

using base::valid_header_value;

}  // namespace lumra::chat
