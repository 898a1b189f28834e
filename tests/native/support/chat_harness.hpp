// ChatHarness: a fake application with a ChatState registered, pointed at a loopback test
// server, and `call`, which sends one invocation through the real dispatcher and waits for
// its answer.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "base/url.hpp"
#include "chat/dispatch.hpp"
#include "chat/server_address.hpp"
#include "chat/state.hpp"
#include "support/fake_app.hpp"
#include "support/scratch_dir.hpp"

namespace lumra::testing {

class ChatHarness {
 public:
  explicit ChatHarness(const std::string& base_url, std::optional<chat::Session> session = std::nullopt)
      : app(std::make_shared<FakeAppHandle>()) {
    auto base = chat::normalize_base_url(base_url);
    if (!base) std::abort();
    chat = std::make_shared<chat::ChatState>(*base, data.path(), std::move(session));
    app->manage(chat);
  }

  // Sends the command and waits for its answer (fails the wait after `timeout`).
  Answer call(const std::string& name, std::variant<nlohmann::json, base::Bytes> payload = nlohmann::json::object(),
              std::map<std::string, std::string> headers = {},
              std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    auto reply = std::make_shared<RecordingReply>();
    base::Invocation inv{name, std::move(payload), std::move(headers), app, reply};
    if (!chat::invoke_dispatch(std::move(inv))) return Answer{Answer::Kind::rejected, "unknown command", {}, {}};
    auto answer = reply->wait(timeout);
    if (!answer) return Answer{Answer::Kind::rejected, "no answer in time", {}, {}};
    return *answer;
  }

  ScratchDir data;
  std::shared_ptr<FakeAppHandle> app;
  std::shared_ptr<chat::ChatState> chat;
};

// The `api` command's arguments for a request without a body.
inline nlohmann::json api_args(const char* method, const char* path) {
  return nlohmann::json{{"method", method}, {"path", path}};
}

inline std::string text_of(const base::Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }
inline base::Bytes bytes_of(std::string_view text) { return base::Bytes(text.begin(), text.end()); }

}  // namespace lumra::testing
