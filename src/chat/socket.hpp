// The live socket: `socket_connect` and `socket_send` for the page, and the socket task that
// carries one WebSocket connection to the chat server and reports it through events.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/url.hpp"
#include "chat/commands.hpp"
#include "chat/state.hpp"

namespace lumra::chat {

// The socket's path on the chat server, under the API prefix.
inline constexpr std::string_view SOCKET_PATH = "/api/chat/v1/ws";

inline constexpr std::string_view kSocketSignInAgain = "Sign in to Lumra Chat again.";
inline constexpr std::string_view kSocketReconnecting = "Lumra Chat is reconnecting.";
inline constexpr std::string_view kSocketNoAnswer = "the server did not answer within 15 seconds";
inline constexpr std::string_view kSocketBadHeader = "invalid HTTP header value";
// The keep-alive frame the task sends at every tick while the server was heard lately.
inline constexpr std::string_view kSocketPingFrame = R"({"type":"ping"})";

// The largest text frame the page is handed. The largest frame the chat server sends is a
// `message` frame carrying one stored message, whose request body the server takes up to 8 MiB;
// the rest is the frame's own few members. A longer frame is refused once this much of it has
// been read, and the connection ends with 1009 and this reason.
inline constexpr std::size_t kSocketFrameLimit = std::size_t{9} << 20;
inline constexpr std::string_view kSocketFrameTooLarge = "the server sent a frame larger than 9 MiB";
// Frames reach the page in batches: one `chat` event whose payload is the JSON object
// {"frames":[texts…],"batch":n}, n numbering the batches (PageFlow). The socket reads no
// further while the frames the main thread has not taken yet are this many, or take this many
// bytes as JSON text.
inline constexpr std::size_t kSocketBacklogFrames = 512;
inline constexpr std::size_t kSocketBacklogBytes = std::size_t{1} << 20;
// Nor while the batches handed to the page and not yet acknowledged by its bridge are this
// many, or their payloads this many bytes (a batch larger than that still goes, alone).
inline constexpr std::size_t kSocketUnackedBatches = 4;
inline constexpr std::size_t kSocketUnackedBytes = std::size_t{4} << 20;

// Intervals and bounds of the socket task.
struct SocketOptions {
  // The keep-alive period; the first tick is due as soon as the connection opens.
  std::chrono::milliseconds ping{25'000};
  // A tick that finds the server silent for longer than this ends the connection with 4000.
  std::chrono::milliseconds silence{75'000};
  // One deadline for name resolution, TCP, TLS and the opening handshake.
  std::chrono::milliseconds handshake{15'000};
  // How long a closing handshake may take (ours after the queue ended, or the server's)
  // before the connection is dropped anyway.
  std::chrono::milliseconds close_wait{2'000};
  // PEM certificates to trust for wss instead of the system's store; empty: the system store.
  // Only tests set it.
  std::string trust_pem;
};

// The socket address for a chat server URL: scheme wss for https and ws otherwise, path
// SOCKET_PATH; host, port, user information, query and fragment unchanged.
base::Url websocket_url(const base::Url& server);

// `socket_connect` with other intervals and bounds (tests).
Task<nlohmann::ordered_json> socket_connect(App app, Chat chat, SocketOptions options);

// The socket task: connects, carries frames both ways, and at its end reports the close to
// the page unless a later `socket_connect` or a sign-out has raised the generation. Runs on
// `app`'s runtime (a strand of it) and reports only through events.
boost::asio::awaitable<void> run_chat_socket(App app, base::Url url, std::string token,
                                             SocketReceiver receiver, Chat chat, std::uint64_t generation,
                                             SocketOptions options);

// The payloads of the `socket` event.
std::string socket_open_payload();
std::string socket_closed_payload(std::uint16_t code, std::string_view reason);

// The close code the page is told for a code the server's close frame carried: codes from 5000
// on are not allowed on the wire, and become 1002 (protocol error).
std::uint16_t reported_close_code(std::uint16_t code);

// Appends `text` (valid UTF-8) as a JSON string: one pass, the safe runs copied whole.
void append_json_string(std::string& out, std::string_view text);

// The reason for a handshake answered with `status` instead of 101:
// "the server refused the socket (HTTP 401 Unauthorized)".
std::string socket_refused_reason(unsigned status);

}  // namespace lumra::chat
