// Server rediscovery: asks the base server for the chat server's current origin and moves
// ChatState's current server there when it changed.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/runtime.hpp"
#include "chat/state.hpp"

namespace lumra::chat {

// The whole discovery request (connect, send, head, body) must finish within this bound.
inline constexpr std::chrono::milliseconds kRediscoverBound{6000};

// Blocking: one anonymous GET of the base server's discovery endpoint. True only when the
// current server was replaced by a different URL; false in every other case, failures
// included (nothing is written, the server is left as it was). Run it on the blocking pool.
bool rediscover_server(ChatState& chat);
// The same with another bound (tests).
bool rediscover_server(ChatState& chat, std::chrono::milliseconds bound);

// The server that a discovery answer's "origin" text moves the client to, given the
// configured base URL: the normalised origin without user information, or none when it is
// not acceptable. A move from
// an https base to a plain-http server is refused, so that the bearer token never goes
// unencrypted to a server the user did not name.
std::optional<base::Url> discovered_server(const base::Url& base, std::string_view origin);

// For async callers: runs `rediscover_server` on the runtime's blocking pool, holding one
// reference to the state for the call, and yields its answer.
boost::asio::awaitable<bool> rediscover_blocking(base::Runtime& runtime, std::shared_ptr<ChatState> chat);

}  // namespace lumra::chat
