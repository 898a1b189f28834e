// Notifications through org.freedesktop.Notifications and the badge through the launcher
// entry signal, both on the session bus.
#include "shell/notifications.hpp"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QObject>
#include <QStringList>
#include <QVariantMap>
#include <map>
#include <optional>
#include <utility>

namespace lumra::shell {
namespace {

const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");

QDBusMessage bus_call(const QString& method) {
  return QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"),
                                        QStringLiteral("/org/freedesktop/DBus"),
                                        QStringLiteral("org.freedesktop.DBus"), method);
}

// The service reads the body as markup when it says so; plain text stays plain there.
QString escape_markup(const QString& text) {
  QString out;
  out.reserve(text.size());
  for (const QChar c : text) {
    if (c == u'&')
      out += QStringLiteral("&amp;");
    else if (c == u'<')
      out += QStringLiteral("&lt;");
    else if (c == u'>')
      out += QStringLiteral("&gt;");
    else
      out += c;
  }
  return out;
}

// One notification on its way to the service.
struct Outgoing {
  QString app;
  QString title;
  QString body;
  QVariantMap hints;
  std::string id;
  bool call = false;
};

// What the service shows of one group (a conversation): the id of its notification, which the
// next one replaces, and the newest notification waiting while one is on its way, so a burst
// ends as one notification holding the last of it.
struct GroupState {
  quint32 shown = 0;
  bool busy = false;
  std::optional<Outgoing> waiting;
};

// Main thread only.
std::map<QString, GroupState>& group_states() {
  static std::map<QString, GroupState> states;
  return states;
}

// A notification the service shows for us, by the id the service gave it: the last one sent
// under that id (a replaced one is gone).
struct Live {
  std::string id;
  bool call = false;
};

struct Actions {
  std::map<quint32, Live> live;
  // Tokens the service handed ahead of an action, by the notification they came for.
  std::map<quint32, QString> tokens;
  std::function<void(const NotificationAction&)> handler;
};

// Main thread only.
Actions& actions() {
  static Actions state;
  return state;
}

// The service's signals about our notifications; connected to the service's owner only, so
// another program on the bus cannot speak for it.
class ServiceSignals : public QObject {
  Q_OBJECT
 public Q_SLOTS:
  void action_invoked(uint id, const QString& key) {
    Actions& state = actions();
    const auto found = state.live.find(id);
    if (found == state.live.end()) return;
    const bool offered = key == QStringLiteral("default") ||
                         (found->second.call && (key == QStringLiteral("answer") || key == QStringLiteral("decline")));
    if (!offered) return;
    NotificationAction action{found->second.id, key.toStdString(), {}};
    if (const auto token = state.tokens.find(id); token != state.tokens.end()) {
      action.activation_token = token->second.toStdString();
      state.tokens.erase(token);
    }
    if (state.handler) state.handler(action);
  }

  void activation_token(uint id, const QString& token) {
    Actions& state = actions();
    if (state.live.count(id) != 0) state.tokens[id] = token;
  }

  void closed(uint id, uint reason) {
    (void)reason;
    Actions& state = actions();
    state.live.erase(id);
    state.tokens.erase(id);
    // The next notification of that group starts a new one instead of replacing a closed id.
    for (auto& entry : group_states()) {
      if (entry.second.shown == id) entry.second.shown = 0;
    }
  }
};

void listen_to_service() {
  static bool listening = false;
  if (listening) return;
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return;
  listening = true;
  static ServiceSignals* receiver = new ServiceSignals();
  bus.connect(kService, kPath, kService, QStringLiteral("ActionInvoked"), receiver, SLOT(action_invoked(uint, QString)));
  bus.connect(kService, kPath, kService, QStringLiteral("ActivationToken"), receiver,
              SLOT(activation_token(uint, QString)));
  bus.connect(kService, kPath, kService, QStringLiteral("NotificationClosed"), receiver, SLOT(closed(uint, uint)));
}

// The action list of the Notify call (keys and labels in turn) for a service that shows actions.
QStringList action_list(bool call) {
  QStringList list{QStringLiteral("default"), QStringLiteral("Open")};
  if (call) list << QStringLiteral("answer") << QStringLiteral("Answer") << QStringLiteral("decline") << QStringLiteral("Decline");
  return list;
}

void send_to_service(const QString& group, Outgoing note);

void finish_sending(const QString& group) {
  GroupState& state = group_states()[group];
  state.busy = false;
  if (state.waiting) {
    Outgoing next = std::move(*state.waiting);
    state.waiting.reset();
    send_to_service(group, std::move(next));
  }
}

void send_to_service(const QString& group, Outgoing note) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return;
  group_states()[group].busy = true;
  // Ask first whether the service reads markup, so the body is shown exactly as written.
  const QDBusMessage capabilities =
      QDBusMessage::createMethodCall(kService, kPath, kService, QStringLiteral("GetCapabilities"));
  auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(capabilities, 5000));
  QObject::connect(watcher, &QDBusPendingCallWatcher::finished, [group, note](QDBusPendingCallWatcher* w) {
    w->deleteLater();
    const QDBusPendingReply<QStringList> reply = *w;
    if (reply.isError()) {
      finish_sending(group);
      return;
    }
    const bool markup = reply.value().contains(QStringLiteral("body-markup"));
    const bool with_actions = reply.value().contains(QStringLiteral("actions"));
    if (with_actions) listen_to_service();
    QDBusMessage notify = QDBusMessage::createMethodCall(kService, kPath, kService, QStringLiteral("Notify"));
    notify << note.app << group_states()[group].shown << QString::fromUtf8(kNotificationIcon) << note.title
           << (markup ? escape_markup(note.body) : note.body) << (with_actions ? action_list(note.call) : QStringList())
           << note.hints << qint32(-1);
    auto* sent = new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(notify, 5000));
    QObject::connect(sent, &QDBusPendingCallWatcher::finished,
                     [group, live = Live{note.id, note.call}, with_actions](QDBusPendingCallWatcher* n) {
                       n->deleteLater();
                       const QDBusPendingReply<quint32> shown = *n;
                       if (!shown.isError()) {
                         group_states()[group].shown = shown.value();
                         if (with_actions) actions().live[shown.value()] = live;
                       }
                       finish_sending(group);
                     });
  });
}

}  // namespace

void on_notification_action(std::function<void(const NotificationAction&)> handler) {
  actions().handler = std::move(handler);
  listen_to_service();
}

bool notification_service_present() {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return false;
  QDBusMessage has_owner = bus_call(QStringLiteral("NameHasOwner"));
  has_owner << kService;
  const QDBusMessage owned = bus.call(has_owner, QDBus::Block, 2000);
  if (owned.type() == QDBusMessage::ReplyMessage && !owned.arguments().isEmpty() &&
      owned.arguments().first().toBool()) {
    return true;
  }
  const QDBusMessage activatable =
      bus.call(bus_call(QStringLiteral("ListActivatableNames")), QDBus::Block, 2000);
  return activatable.type() == QDBusMessage::ReplyMessage && !activatable.arguments().isEmpty() &&
         activatable.arguments().first().toStringList().contains(kService);
}

void show_desktop_notification(const base::DesktopNotification& note, const std::string& app_name,
                               const std::string& desktop_entry) {
  if (!QDBusConnection::sessionBus().isConnected()) return;
  QVariantMap hints;
  hints.insert(QStringLiteral("desktop-entry"), QString::fromStdString(desktop_entry));
  hints.insert(QStringLiteral("category"), QStringLiteral("im.received"));
  if (note.sound) {
    hints.insert(QStringLiteral("sound-name"), QStringLiteral("message-new-instant"));
  } else {
    hints.insert(QStringLiteral("suppress-sound"), true);
  }
  hints.insert(QStringLiteral("x-lumra-chat-id"), QString::fromStdString(note.id));
  hints.insert(QStringLiteral("x-lumra-chat-group"), QString::fromStdString(note.group));
  Outgoing outgoing{QString::fromStdString(app_name), QString::fromStdString(note.title),
                    QString::fromStdString(note.body), hints, note.id, note.call};
  // A call's notification stands beside its conversation's message one: neither replaces the other.
  const QString group = QString::fromStdString(note.group) + (note.call ? QStringLiteral("/call") : QString());
  GroupState& state = group_states()[group];
  if (state.busy) {
    state.waiting = std::move(outgoing);
    return;
  }
  send_to_service(group, std::move(outgoing));
}

void send_launcher_badge(const std::string& desktop_file, std::optional<std::int64_t> count) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return;
  QDBusMessage signal = QDBusMessage::createSignal(QStringLiteral("/example/lumra/chat/launcher"),
                                                   QStringLiteral("com.canonical.Unity.LauncherEntry"),
                                                   QStringLiteral("Update"));
  QVariantMap properties;
  properties.insert(QStringLiteral("count"), qint64(count.value_or(0)));
  properties.insert(QStringLiteral("count-visible"), count.has_value());
  signal << QStringLiteral("application://") + QString::fromStdString(desktop_file) << properties;
  bus.send(signal);
}

}  // namespace lumra::shell

#include "notifications.moc"
