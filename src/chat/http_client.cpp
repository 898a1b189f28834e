// The chat server's HTTP client: the shared exchange under the chat server's policy.
#include "chat/http_client.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include "base/files.hpp"
#include "base/large_buffer.hpp"
#include "base/runtime.hpp"

namespace lumra::chat {
namespace {

// The body's length as the answer's head announces it: one decimal number, or nothing.
std::optional<std::size_t> announced_length(const base::HttpHeaders& headers) {
  // None stands both for a missing header and for one that is no plain number; a caller that must
  // tell them apart looks for the header itself first.
  const auto value = base::find_header(headers, "Content-Length");
  if (!value || value->empty()) return std::nullopt;
  std::size_t length = 0;
  const auto [end, error] = std::from_chars(value->data(), value->data() + value->size(), length);
  // The whole value has to be digits: "120" gives 120, while "120, 120", "+120" and a number too
  // large for size_t give none.
  if (error != std::errc() || end != value->data() + value->size()) return std::nullopt;
  return length;
}

bool aborted(const std::atomic<bool>* abort) { return abort != nullptr && abort->load(); }

// The sink of a body held whole. After the exchange, `finish` turns what it kept into the body.
class WholeSink {
 public:
  // `request.whole` must be set, as it is dereferenced here. The request is kept by reference and
  // has to outlive the sink.
  WholeSink(const HttpRequest& request, std::chrono::steady_clock::time_point deadline)
      : request_(request), whole_(*request.whole), deadline_(deadline), abort_(base::blocking_stop_flag()) {}
  ~WholeSink() {
    if (file_.fd >= 0) ::close(file_.fd);
  }
  WholeSink(const WholeSink&) = delete;
  WholeSink& operator=(const WholeSink&) = delete;

  // The first chunk settles where the body goes: into memory when its length is announced, else
  // into a file. Returning false stops the transfer, and the flags set on the way tell `finish`
  // why.
  bool operator()(const base::HttpHead& head, std::string_view chunk) {
    if (!started_ && !start(head)) return false;
    if (announced_) {
      // Keeps the body within the room granted for it, so the buffer does not outgrow its
      // reservation.
      if (body_.size() + chunk.size() > *announced_) {
        broken_ = true;  // more than the head announced
        return false;
      }
      body_.insert(body_.end(), chunk.begin(), chunk.end());
      return true;
    }
    if (file_(chunk)) return true;
    // Going past the limit is told apart from a failed write, which `finish` reports as a broken
    // answer.
    if (file_.over) too_long_ = true;
    return false;
  }

  // The body, or why there is none (`error` then set).
  std::optional<HttpError> finish(base::HttpTransferResult::End end) {
    // Tested first, because a sink that stops for length also leaves the transfer incomplete and
    // would otherwise be reported as a transport failure.
    if (too_long_) return HttpError{HttpFailure::body_too_long, "the answer is too long"};
    if (end != base::HttpTransferResult::End::complete || broken_)
      return HttpError{HttpFailure::transport, failure_.empty() ? "the answer broke off" : failure_};
    // An answer that announced 100 bytes and ended after 60 is refused rather than handed on
    // short.
    if (announced_ && body_.size() != *announced_) return HttpError{HttpFailure::transport, "the answer broke off"};
    if (file_.fd >= 0) return read_back();
    return std::nullopt;
  }

  base::Bytes& body() { return body_; }
  // Moved out together with the body, so the memory stays accounted for as long as the response
  // holds it.
  MemoryGrant& room() { return room_; }

 private:
  bool start(const base::HttpHead& head) {
    started_ = true;
    // A chunked body's length is its own, whatever a Content-Length beside it says.
    const bool chunked = base::find_header(head.headers, "Transfer-Encoding").has_value();
    if (const auto value = base::find_header(head.headers, "Content-Length"); value && !chunked) {
      // The header is known to be there, so none can only mean a malformed length.
      announced_ = announced_length(head.headers);
      if (!announced_) {
        broken_ = true;  // a length that is not one decimal number
        return false;
      }
      // A limit of 0 means no limit. The refusal comes from the head alone, before memory is asked
      // for.
      if (request_.body_limit != 0 && *announced_ > request_.body_limit) {
        too_long_ = true;
        return false;
      }
      // The grant comes before the allocation, so a body waiting for its turn takes no memory yet;
      // the transfer stands still meanwhile.
      if (!take_room(*announced_)) return false;
      base::reserve_large(body_, *announced_);
      return true;
    }
    // Without a length there is no telling how much room to ask for, so the body goes to disk
    // first and `read_back` asks once the size is known.
    auto fd = base::open_anonymous_file(whole_.spill_folder);
    if (!fd.ok()) {
      failure_ = fd.error();
      return false;
    }
    file_.fd = *fd;
    file_.limit = request_.body_limit;
    return true;
  }

  // Without a budget nothing is counted and the grant stays empty.
  bool take_room(std::size_t bytes) {
    if (whole_.memory == nullptr) return true;
    // More than the whole budget could never be granted, so it counts as too long at once instead
    // of waiting for the deadline.
    if (bytes > whole_.memory->total()) {
      too_long_ = true;
      return false;
    }
    auto granted = whole_.memory->take(bytes, deadline_, abort_);
    if (!granted) {
      failure_ = "no room for the answer in time";
      return false;
    }
    room_ = std::move(*granted);
    return true;
  }

  // Runs after the exchange has ended, yet the wait for room still falls under the request's own
  // deadline.
  std::optional<HttpError> read_back() {
    const std::size_t size = file_.written;
    if (!take_room(size)) {
      if (too_long_) return HttpError{HttpFailure::body_too_long, "the answer is too long"};
      return HttpError{HttpFailure::transport, failure_};
    }
    base::reserve_large(body_, size);
    body_.resize(size);
    std::size_t done = 0;
    while (done < size) {
      // Reads at an explicit offset, so the file position left at the end by the writes does not
      // matter. Short reads go on from `done`.
      const ssize_t n = ::pread(file_.fd, body_.data() + done, size - done, static_cast<off_t>(done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // Swapping with an empty buffer frees the memory; clearing would keep the capacity.
        base::Bytes().swap(body_);
        return HttpError{HttpFailure::transport, "the answer could not be read back"};
      }
      done += static_cast<std::size_t>(n);
    }
    return std::nullopt;
  }

  const HttpRequest& request_;
  const WholeBody& whole_;
  const std::chrono::steady_clock::time_point deadline_;
  const std::atomic<bool>* abort_;
  bool started_ = false;
  std::optional<std::size_t> announced_;
  base::Bytes body_;
  MemoryGrant room_;
  base::FileBody file_;
  bool too_long_ = false;
  bool broken_ = false;
  std::string failure_;
};

}  // namespace

// Gives back its own bytes first, then empties the other grant, so each grant is returned exactly
// once. Without the self-check, moving a grant onto itself would release it.
MemoryGrant& MemoryGrant::operator=(MemoryGrant&& other) noexcept {
  if (this != &other) {
    release();
    budget_ = std::exchange(other.budget_, nullptr);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

// May be called repeatedly: after the first time there is no budget left to give back to.
void MemoryGrant::release() {
  if (budget_ != nullptr) budget_->give_back(bytes_);
  budget_ = nullptr;
  bytes_ = 0;
}

// Blocks until the bytes fit, the deadline passes or the stop flag is set. Waiters are not served
// in order: a small request may overtake a large one. The grant points to this budget, which must
// outlive it.
std::optional<MemoryGrant> MemoryBudget::take(std::size_t bytes, std::chrono::steady_clock::time_point deadline,
                                              const std::atomic<bool>* abort) {
  if (bytes > total_) return std::nullopt;
  std::unique_lock lock(mutex_);
  // The stop flag has no way to wake the wait: it is looked at every little while.
  constexpr std::chrono::milliseconds kLook{200};
  ++waiting_;
  // With a total of 100 and 70 in use, a request for 40 waits; once 20 are given back, 50 + 40
  // fits. Room that is free at once is granted even when the deadline has passed.
  while (used_ + bytes > total_) {
    const auto now = std::chrono::steady_clock::now();
    if (aborted(abort) || now >= deadline) {
      --waiting_;
      return std::nullopt;
    }
    // With no deadline the time point is the maximum, and the short look interval is what bounds
    // each wait.
    freed_.wait_until(lock, std::min(deadline, now + kLook));
  }
  --waiting_;
  used_ += bytes;
  peak_ = std::max(peak_, used_);
  return MemoryGrant(this, bytes);
}

std::size_t MemoryBudget::in_use() const {
  std::lock_guard lock(mutex_);
  return used_;
}

std::size_t MemoryBudget::waiting() const {
  std::lock_guard lock(mutex_);
  return waiting_;
}

std::size_t MemoryBudget::peak() const {
  std::lock_guard lock(mutex_);
  return peak_;
}

void MemoryBudget::give_back(std::size_t bytes) {
  {
    std::lock_guard lock(mutex_);
    used_ -= bytes;
  }
  // Wakes all waiters, as they want different amounts: a single one woken might still not fit
  // while another would.
  freed_.notify_all();
}

void reserve_announced(base::Bytes& body, const base::HttpHeaders& headers, std::size_t limit) {
  const auto length = announced_length(headers);
  if (limit == 0 || !length || *length == 0) return;
  // Only a head start for the allocation: an announced 10 MB under a limit of 1 MB reserves 1 MB.
  base::reserve_large(body, std::min(*length, limit));
}

// Blocks until the exchange is over and gives either a response or an error. An HTTP error status
// is still a response; judging it is left to the caller.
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

  if (request.whole) {
    // A total time-out of 0 means none, so the wait for room gets no deadline either.
    const auto deadline = request.total_timeout.count() > 0
                              ? std::chrono::steady_clock::now() + request.total_timeout
                              : std::chrono::steady_clock::time_point::max();
    WholeSink whole(request, deadline);
    transfer.body_sink = [&](const base::HttpHead& head, std::string_view chunk) { return whole(head, chunk); };
    const base::HttpTransferResult result = base::http_transfer(transfer);
    // No status means that no answer began, so the transfer's own error says more than the sink
    // could. Once a head has arrived, `finish` names the reason.
    if (result.end == base::HttpTransferResult::End::failed && result.status <= 0)
      return {std::nullopt, HttpError{HttpFailure::transport, result.error}};
    if (auto error = whole.finish(result.end)) return {std::nullopt, std::move(error)};
    // The range check also makes the narrowing to 16 bits below lossless.
    if (result.status <= 0 || result.status > 999)
      return {std::nullopt, HttpError{HttpFailure::transport, "no status in the answer"}};
    return {HttpResponse{static_cast<std::uint16_t>(result.status), std::move(whole.body()), std::move(whole.room())},
            std::nullopt};
  }

  base::Bytes body;
  base::MemoryBody<base::Bytes> sink{body, request.body_limit, true};
  bool sized = false;
  // Reserves once, on the first chunk, since the head is not known before.
  transfer.body_sink = [&](const base::HttpHead& head, std::string_view chunk) {
    if (!sized) {
      sized = true;
      reserve_announced(body, head.headers, request.body_limit);
    }
    return sink(chunk);
  };

  const base::HttpTransferResult result = base::http_transfer(transfer);
  // Here a failure is an error even when a status had arrived; a partial body is not handed on.
  if (result.end == base::HttpTransferResult::End::failed)
    return {std::nullopt, HttpError{HttpFailure::transport, result.error}};
  // Stopped: the body went past the limit, the rest is neither read nor kept.
  if (result.end == base::HttpTransferResult::End::stopped && !request.cut_long_body)
    return {std::nullopt, HttpError{HttpFailure::body_too_long, "the answer is too long"}};
  // A body far shorter than its head announced gives back the room it was given.
  if (body.capacity() > 2 * body.size() + 4096) body.shrink_to_fit();
  if (result.status <= 0 || result.status > 999)
    return {std::nullopt, HttpError{HttpFailure::transport, "no status in the answer"}};
  // The grant is empty, as a body on this path is bounded by its limit alone and not counted in a
  // budget.
  return {HttpResponse{static_cast<std::uint16_t>(result.status), std::move(body), {}}, std::nullopt};
}

}  // namespace lumra::chat
