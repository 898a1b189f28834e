// The longest time one chat-server request of each kind may take as a whole: connecting,
// sending, the answer's head and its body. A server that keeps a body coming a byte at a time
// holds a request no longer than this; the connect and stall time-outs still apply within it.
#pragma once

#include <chrono>

namespace lumra::chat {

inline constexpr std::chrono::milliseconds API_DEADLINE{120'000};             // an `api` command's request
inline constexpr std::chrono::milliseconds TRANSFER_DEADLINE{30 * 60'000};    // an upload or a download
inline constexpr std::chrono::milliseconds LINK_EXCHANGE_DEADLINE{120'000};   // the device-link exchange
inline constexpr std::chrono::milliseconds DEVICE_REMOVAL_DEADLINE{30'000};   // the device removal at sign-out

struct RequestDeadlines {
  std::chrono::milliseconds api = API_DEADLINE;
  std::chrono::milliseconds transfer = TRANSFER_DEADLINE;
  std::chrono::milliseconds link_exchange = LINK_EXCHANGE_DEADLINE;
  std::chrono::milliseconds device_removal = DEVICE_REMOVAL_DEADLINE;
};

}  // namespace lumra::chat
