// Bridge: checks each call, turns it into an Invocation for the dispatcher, and answers it once.
#include "shell/bridge.hpp"

#include <QWebEnginePage>
#include <atomic>
#include <cmath>
#include <nlohmann/json.hpp>

#include "base/encoding.hpp"
#include "base/json.hpp"
#include "base/large_buffer.hpp"
#include "chat/state.hpp"
#include "shell/main_queue.hpp"

namespace lumra::shell {

std::string not_allowed_text(std::string_view command) {
  return "The command \"" + std::string(command) + "\" is not allowed from this page.";
}
std::string not_found_text(std::string_view command) {
  return "There is no command named \"" + std::string(command) + "\".";
}
std::string unanswered_text(std::string_view command) {
  return "The command \"" + std::string(command) + "\" ended without an answer.";
}
std::string bad_body_text(std::string_view command) {
  return "The call of \"" + std::string(command) + "\" carried a body that could not be read.";
}

namespace {

std::u16string_view utf16_view(const QString& text) {
  return {reinterpret_cast<const char16_t*>(text.utf16()), static_cast<std::size_t>(text.size())};
}

QString json_text(const std::string& text) {
  return QString::fromStdString(
      nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

// Answers one call exactly once, from any thread; the answer hops to the main thread, where the
// bridge may already be gone (its page closed), in which case the answer is dropped.
class QtReply final : public base::Reply {
 public:
  QtReply(QPointer<Bridge> bridge, QString id, std::string command)
      : bridge_(std::move(bridge)), id_(std::move(id)), command_(std::move(command)) {}

  ~QtReply() override {
    if (!answered_.exchange(true)) send("reject", json_text(unanswered_text(command_)));
  }

  void resolve_json(std::string json_text_value) override {
    if (answered_.exchange(true)) return;
    if (json_text_value.size() >= Bridge::kJsonByBytes) {
      auto held = std::make_shared<base::Bytes>(json_text_value.begin(), json_text_value.end());
      MainQueue::post([bridge = bridge_, id = id_, held] {
        if (bridge) bridge->deliver_bytes(id, std::move(*held), QStringLiteral("json-bytes"));
      });
      return;
    }
    send("json", QString::fromStdString(json_text_value));
  }

  void resolve_bytes(base::Bytes bytes) override {
    if (answered_.exchange(true)) return;
    // The buffer itself travels on to the page's one read: no copy on the way.
    auto held = std::make_shared<base::Bytes>(std::move(bytes));
    MainQueue::post([bridge = bridge_, id = id_, held] {
      if (bridge) bridge->deliver_bytes(id, std::move(*held));
    });
  }

  void reject(std::string text) override {
    if (answered_.exchange(true)) return;
    send("reject", json_text(text));
  }

 private:
  void send(const char* kind, QString data) {
    MainQueue::post([bridge = bridge_, id = id_, kind = QString::fromLatin1(kind), data = std::move(data)] {
      if (bridge) bridge->deliver(id, kind, data);
    });
  }

  std::atomic<bool> answered_{false};
  QPointer<Bridge> bridge_;
  QString id_;
  std::string command_;
};

}  // namespace

Bridge::Bridge(BridgeHost& host, QWebEnginePage* page, QString window_label, QObject* parent)
    : QObject(parent), host_(host), page_(page), window_label_(std::move(window_label)) {}

void Bridge::invoke(const QString& id, const QString& command, const QString& kind, const QString& body,
                    const QString& headers) {
  const std::string name = command.toStdString();
  auto reply = std::make_shared<QtReply>(QPointer<Bridge>(this), id, name);

  if (!host_.page_allowed(*this)) {
    reply->reject(not_allowed_text(name));
    return;
  }
  if (!host_.command_granted(*this, name)) {
    // Not one of the program's commands: there is nothing it could be allowed to reach.
    reply->reject(not_found_text(name));
    return;
  }

  base::Invocation invocation;
  invocation.name = name;
  if (kind == QLatin1String("bytes")) {
    // Decoded once, straight from the text the channel delivered into the body's own buffer.
    base::Bytes raw;
    if (!base::base64_decode_append(utf16_view(body), raw)) {
      reply->reject(bad_body_text(name));
      return;
    }
    invocation.payload = std::move(raw);
  } else if (kind == QLatin1String("chunks")) {
    // The body came ahead in pieces (`put_bytes`); `body` holds its length.
    auto held = chunks_.find(id);
    bool ok = held != chunks_.end() && !held->second.refused && held->second.bytes.size() == held->second.total;
    if (ok) ok = QString::number(static_cast<qulonglong>(held->second.total)) == body;
    if (!ok) {
      if (held != chunks_.end()) chunks_.erase(held);
      reply->reject(bad_body_text(name));
      return;
    }
    invocation.payload = std::move(held->second.bytes);
    chunks_.erase(held);
  } else if (kind == QLatin1String("json")) {
    // Page script can reach the channel's transport directly, so the body may be anything:
    // the strict reader bounds its depth before anything walks it.
    auto parsed = base::read_json(body.toStdString());
    if (!parsed.ok()) {
      reply->reject(bad_body_text(name));
      return;
    }
    invocation.payload = std::move(*parsed);
  } else {
    reply->reject(bad_body_text(name));
    return;
  }
  auto parsed_headers = base::read_json(headers.toStdString());
  if (parsed_headers.ok() && parsed_headers->is_object()) {
    for (const auto& [key, value] : parsed_headers->items()) {
      if (!value.is_string()) continue;
      std::string lower = key;
      for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      }
      invocation.headers[lower] = value.get<std::string>();
    }
  }
  invocation.app = host_.app_handle();
  invocation.reply = reply;
  if (!host_.dispatch(std::move(invocation))) reply->reject(not_found_text(name));
}

bool Bridge::put_bytes(const QString& id, double total, const QString& base64) {
  if (!host_.page_allowed(*this)) return false;
  auto held = chunks_.find(id);
  if (held == chunks_.end()) {
    // A body announced beyond what any command takes, or more bodies under way than a page
    // sends at once, is never started; its call is then refused.
    if (!(total >= 0 && total <= static_cast<double>(kMaxChunkedBody)) || chunks_.size() >= kMaxChunkedCalls) {
      return false;
    }
    held = chunks_.emplace(id, Chunked{}).first;
    held->second.total = static_cast<std::size_t>(total);
    base::reserve_large(held->second.bytes, held->second.total);
  }
  Chunked& body = held->second;
  if (body.refused) return false;
  // n symbols decode to at most n/4*3 + 2 bytes, and a piece's padding can make that estimate
  // two more than it gives: a piece that would overrun the announced length by more is
  // refused before anything of it is decoded.
  const auto most = static_cast<std::size_t>(base64.size()) / 4 * 3 + 2;
  const bool fits = body.bytes.size() + most <= body.total + 4;
  if (!fits || !base::base64_decode_append(utf16_view(base64), body.bytes) || body.bytes.size() > body.total) {
    body.refused = true;
    base::Bytes().swap(body.bytes);
    return false;
  }
  return true;
}

void Bridge::taken(double batch) {
  if (!host_.page_allowed(*this)) return;
  if (!(batch >= 0 && batch <= 9007199254740991.0) || batch != std::floor(batch)) return;
  const auto app = host_.app_handle();
  const auto chat = app ? app->state<chat::ChatState>() : nullptr;
  if (!chat) return;
  if (batch == 0) {
    chat->page_flow.start_afresh();
  } else {
    chat->page_flow.acknowledge(static_cast<std::uint64_t>(batch));
  }
}

void Bridge::deliver(const QString& id, const QString& kind, const QString& data) {
  Q_EMIT answered(id, kind, data);
}

void Bridge::deliver_bytes(const QString& id, base::Bytes bytes, const QString& kind) {
  Q_EMIT answered(id, kind, host_.park_bytes(std::move(bytes)));
}

QString Bridge::desktop_state() const {
  if (!host_.page_allowed(*this)) return QStringLiteral("null");
  return host_.desktop_state();
}

void Bridge::send_event(const QString& name, const QString& payload_json) {
  Q_EMIT emitted(name, payload_json);
}

}  // namespace lumra::shell
