// Bridge: the one object a page reaches over its web channel; carries invocations in and
// answers and events out.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "base/invocation.hpp"

class QWebEnginePage;

namespace lumra::shell {

// The shell's own rejection texts.
std::string not_allowed_text(std::string_view command);
std::string not_found_text(std::string_view command);
std::string unanswered_text(std::string_view command);
std::string bad_body_text(std::string_view command);

class Bridge;

// What a bridge asks its owner for each call: the permission check and the dispatcher.
struct BridgeHost {
  virtual ~BridgeHost() = default;
  // Whether `command` may run for the page of `bridge` as it is now.
  virtual bool page_allowed(const Bridge& bridge) const = 0;
  virtual bool command_granted(const Bridge& bridge, std::string_view command) const = 0;
  virtual std::shared_ptr<base::AppHandle> app_handle() = 0;
  // Parks a bytes answer for the page and answers its token.
  virtual QString park_bytes(base::Bytes bytes) = 0;
  // Takes the invocation over when the command exists (returns false otherwise).
  virtual bool dispatch(base::Invocation invocation) = 0;
  // What the page hears of the desktop, as JSON text (see desktop_state_json).
  virtual QString desktop_state() const { return QStringLiteral("null"); }
};

class Bridge : public QObject {
  Q_OBJECT
 public:
  Bridge(BridgeHost& host, QWebEnginePage* page, QString window_label, QObject* parent = nullptr);

  const QString& window_label() const { return window_label_; }
  QWebEnginePage* page() const { return page_; }

  // One call from the page. `kind` is "json" (`body` is JSON text), "bytes" (`body` is
  // base64) or "chunks" (the body came ahead through `put_bytes`; `body` is its length in
  // decimal); `headers` is a JSON object of texts.
  Q_INVOKABLE void invoke(const QString& id, const QString& command, const QString& kind, const QString& body,
                          const QString& headers);

  // A piece of the raw body of call `id`, sent ahead of the call itself (kind "chunks") for
  // a large body: `total` is the whole body's length, `base64` this piece, decoded at once
  // into the body's one buffer. False once the body is refused (the call is then refused);
  // the page waits for these answers, so that few pieces are ever in flight.
  Q_INVOKABLE bool put_bytes(const QString& id, double total, const QString& base64);

  // The desktop's colour scheme and whether the session is sealed at rest, as JSON text; null
  // for a page that may not run commands.
  Q_INVOKABLE QString desktop_state() const;
  // The page's bridge dispatched the frames of every `chat` batch up to number `batch`; 0: a
  // new page, which waits for none of the batches sent before it. Anything that is not a
  // whole number from 0 up is ignored, and so is a call from a page that may not call.
  Q_INVOKABLE void taken(double batch);

  // The most a chunked body may hold, and how many may be in flight at once.
  static constexpr std::size_t kMaxChunkedBody = std::size_t{2} << 30;
  static constexpr std::size_t kMaxChunkedCalls = 16;

  // Main thread: answers call `id`. A JSON answer of at least kJsonByBytes bytes goes as
  // "json-bytes": its text is parked as bytes, read once by the page and parsed there, so the
  // channel's message carries a token rather than the text escaped inside it.
  void deliver(const QString& id, const QString& kind, const QString& data);
  void deliver_bytes(const QString& id, base::Bytes bytes, const QString& kind = QStringLiteral("bytes"));
  static constexpr std::size_t kJsonByBytes = std::size_t{64} << 10;
  // Main thread: sends event `name` with its payload's JSON text.
  void send_event(const QString& name, const QString& payload_json);

 Q_SIGNALS:
  void answered(const QString& id, const QString& kind, const QString& data);
  void emitted(const QString& event, const QString& payload);

 private:
  struct Chunked {
    std::size_t total = 0;
    base::Bytes bytes;
    bool refused = false;
  };

  BridgeHost& host_;
  std::map<QString, Chunked> chunks_;
  QPointer<QWebEnginePage> page_;
  QString window_label_;
};

}  // namespace lumra::shell
