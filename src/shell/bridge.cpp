// Bridge: checks each call, turns it into an Invocation for the dispatcher, and answers it once.
#include "shell/bridge.hpp"

#include <QWebEnginePage>
#include <atomic>
#include <nlohmann/json.hpp>

#include "base/json.hpp"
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
    send("json", QString::fromStdString(json_text_value));
  }

  void resolve_bytes(base::Bytes bytes) override {
    if (answered_.exchange(true)) return;
    QByteArray data(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size()));
    MainQueue::post([bridge = bridge_, id = id_, data = std::move(data)]() mutable {
      if (bridge) bridge->deliver_bytes(id, std::move(data));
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
    auto decoded = QByteArray::fromBase64Encoding(body.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded) {
      reply->reject(bad_body_text(name));
      return;
    }
    const QByteArray& raw = *decoded;
    invocation.payload = base::Bytes(raw.begin(), raw.end());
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

void Bridge::deliver(const QString& id, const QString& kind, const QString& data) {
  Q_EMIT answered(id, kind, data);
}

void Bridge::deliver_bytes(const QString& id, QByteArray bytes) {
  Q_EMIT answered(id, QStringLiteral("bytes"), host_.park_bytes(std::move(bytes)));
}

void Bridge::send_event(const QString& name, const QString& payload_json) {
  Q_EMIT emitted(name, payload_json);
}

}  // namespace lumra::shell
