// `socket_connect` and `socket_send`: the page's two commands for the live socket, and the
// socket address and event payloads they share with the socket task.
#include "chat/socket.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <exception>
#include <iostream>
#include <utility>

#include "base/http_status.hpp"
#include "base/json.hpp"
#include "base/runtime.hpp"

namespace lumra::chat {

base::Url websocket_url(const base::Url& server) {
  base::Url url = server;
  url.scheme = server.scheme == "https" ? "wss" : "ws";
  url.opaque_path = false;
  url.path = {"api", "chat", "v1", "ws"};
  return url;
}

std::string socket_open_payload() { return R"({"state":"open"})"; }

std::string socket_closed_payload(std::uint16_t code, std::string_view reason) {
  // An object of the sorted-key writer: code, reason, state.
  base::Json payload = base::Json::object();
  payload["code"] = code;
  payload["reason"] = std::string(reason);
  payload["state"] = "closed";
  return base::write_json(payload);
}

std::uint16_t reported_close_code(std::uint16_t code) { return code >= 5000 ? 1002 : code; }

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.reserve(out.size() + text.size() + 2);
  out.push_back('"');
  std::size_t run = 0;  // start of the bytes not yet copied
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.data() + run, i - run);
    run = i + 1;
    out.push_back('\\');
    switch (c) {
      case '"':
        out.push_back('"');
        break;
      case '\\':
        out.push_back('\\');
        break;
      case '\b':
        out.push_back('b');
        break;
      case '\f':
        out.push_back('f');
        break;
      case '\n':
        out.push_back('n');
        break;
      case '\r':
        out.push_back('r');
        break;
      case '\t':
        out.push_back('t');
        break;
      default:
        out.append("u00");
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
  }
  out.append(text.data() + run, text.size() - run);
  out.push_back('"');
}

std::string socket_refused_reason(unsigned status) {
  std::string reason = "the server refused the socket (HTTP ";
  reason += std::to_string(status);
  reason += ' ';
  reason += base::reason_phrase(status);
  reason += ')';
  return reason;
}

namespace {

void report_task_failure(std::exception_ptr failure) {
  if (!failure) return;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    std::cerr << "lumra-chat: the socket task failed: " << e.what() << '\n';
  } catch (...) {
    std::cerr << "lumra-chat: the socket task failed\n";
  }
}

}  // namespace

Task<nlohmann::ordered_json> socket_connect(App app, Chat chat, SocketOptions options) {
  // A task that still holds a live queue (connected or still connecting) is confirmed, and
  // no second connection is made.
  const bool live = chat->with_socket([&](std::optional<SocketSender>& slot) {
    if (!slot || !slot->receiver_alive()) return false;
    app->emit("socket", socket_open_payload());
    return true;
  });
  if (live) co_return nlohmann::ordered_json(nullptr);

  auto token = current_token(*chat);
  if (!token) co_return base::error(std::string(kSocketSignInAgain));

  // Every handler of the task runs on this strand, so the reader, the writer and the timers
  // never run at the same time.
  auto strand = boost::asio::make_strand(app->runtime().io());
  auto [sender, receiver] = make_socket_queue(strand);
  // Raises the generation and replaces the sender; the old queue loses its last sender.
  const std::uint64_t generation = chat->begin_socket_generation(std::move(sender));
  base::Url url = websocket_url(current_server(*chat));

  boost::asio::co_spawn(strand,
                        run_chat_socket(app, std::move(url), std::move(*token), std::move(receiver), chat,
                                        generation, std::move(options)),
                        report_task_failure);
  co_return nlohmann::ordered_json(nullptr);
}

Task<nlohmann::ordered_json> socket_connect(App app, Chat chat) {
  return socket_connect(std::move(app), std::move(chat), SocketOptions{});
}

JsonAnswer socket_send(Chat chat, std::string text) {
  const bool queued = chat->with_socket([&](std::optional<SocketSender>& slot) {
    // `send` checks that the receiver is still there and appends in one step.
    return slot && slot->send(std::move(text));
  });
  if (!queued) return base::error(std::string(kSocketReconnecting));
  return nlohmann::ordered_json(nullptr);
}

}  // namespace lumra::chat
