// Notifications on the session bus: each conversation's notification replaces its previous one
// through the service's replace id, and a burst handed over while one is on its way ends as one
// notification holding the last of it; the program's icon and actions, and which of the
// service's action signals reach the program.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QElapsedTimer>
#include <QObject>
#include <QStringList>
#include <QVariantMap>

#include "shell/notifications.hpp"

namespace {

// A stand-in notification service: records each Notify call and answers ids as the
// notification protocol has them (the replaced id, or a new one).
class FakeNotifications : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

 public:
  struct Call {
    quint32 replaces;
    QString summary;
    QString body;
    QString group;
    quint32 answered;
    QString icon;
    QStringList actions;
  };
  QList<Call> calls;
  QStringList capabilities{QStringLiteral("body")};

 public Q_SLOTS:
  QStringList GetCapabilities() { return capabilities; }
  uint Notify(const QString& app, uint replaces_id, const QString& icon, const QString& summary, const QString& body,
              const QStringList& actions, const QVariantMap& hints, int timeout) {
    (void)app;
    (void)timeout;
    const quint32 id = replaces_id != 0 ? replaces_id : ++next_;
    calls.append(
        Call{replaces_id, summary, body, hints.value(QStringLiteral("x-lumra-chat-group")).toString(), id, icon, actions});
    return id;
  }

 private:
  uint next_ = 40;
};

int argc = 1;
char arg0[] = "shell_notifications_test";
char* argv[] = {arg0, nullptr};

lumra::base::DesktopNotification note(const std::string& group, const std::string& body) {
  return {"Ben", body, false, "lumrachat.1.0000000000000000", group};
}

// One QCoreApplication for the whole program, as the shell has.
QCoreApplication& qt() {
  static QCoreApplication* app = new QCoreApplication(argc, argv);
  return *app;
}

bool wait_for(const std::function<bool()>& done) {
  QElapsedTimer waited;
  waited.start();
  while (!done() && waited.elapsed() < 10000) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  return done();
}

TEST(ShellNotifications, EachConversationHasOneNotificationReplacedInPlace) {
  qt();
  if (!QDBusConnection::sessionBus().isConnected()) GTEST_SKIP() << "no session bus";

  // The stand-in lives on a connection of its own, as a separate program would.
  QDBusConnection service = QDBusConnection::connectToBus(QDBusConnection::SessionBus, "fake-notifications");
  ASSERT_TRUE(service.isConnected());
  FakeNotifications notifications;
  ASSERT_TRUE(service.registerObject("/org/freedesktop/Notifications", &notifications, QDBusConnection::ExportAllSlots));
  ASSERT_TRUE(service.registerService("org.freedesktop.Notifications"));

  // A burst in one conversation and one message in another, handed over at once.
  for (const char* body : {"one", "two", "three", "four"}) lumra::shell::show_desktop_notification(note("channel-7", body), "Lumra Chat", "lumra-chat");
  lumra::shell::show_desktop_notification(note("channel-8", "elsewhere"), "Lumra Chat", "lumra-chat");
  // The first of the burst goes at once; the rest wait for its answer, and only the last of them is sent.
  ASSERT_TRUE(wait_for([&] { return notifications.calls.size() == 3; }));
  std::map<QString, QList<FakeNotifications::Call>> by_group;
  for (const auto& call : notifications.calls) by_group[call.group].append(call);
  ASSERT_EQ(by_group["channel-7"].size(), 2);
  EXPECT_EQ(std::make_pair(by_group["channel-7"][0].replaces, by_group["channel-7"][0].body), std::make_pair(0u, QString("one")));
  const quint32 seven = by_group["channel-7"][0].answered;
  EXPECT_EQ(std::make_pair(by_group["channel-7"][1].replaces, by_group["channel-7"][1].body), std::make_pair(seven, QString("four")));
  ASSERT_EQ(by_group["channel-8"].size(), 1);
  EXPECT_EQ(by_group["channel-8"][0].replaces, 0u) << "another conversation replaces nothing";
  const quint32 eight = by_group["channel-8"][0].answered;
  EXPECT_NE(seven, eight);

  // Later ones replace their own conversation's notification, never another's.
  lumra::shell::show_desktop_notification(note("channel-7", "five"), "Lumra Chat", "lumra-chat");
  lumra::shell::show_desktop_notification(note("channel-8", "again"), "Lumra Chat", "lumra-chat");
  ASSERT_TRUE(wait_for([&] { return notifications.calls.size() >= 5; }));
  std::map<QString, std::pair<quint32, QString>> later;
  for (const auto& call : notifications.calls.mid(3)) later[call.group] = {call.replaces, call.body};
  EXPECT_EQ(later["channel-7"], std::make_pair(seven, QString("five")));
  EXPECT_EQ(later["channel-8"], std::make_pair(eight, QString("again")));
  EXPECT_EQ(notifications.calls.size(), 5) << "nothing of the burst came after its last";
  QDBusConnection::disconnectFromBus("fake-notifications");
}

// The icon the desktop entry names, which the notifications must name too.
QString desktop_entry_icon() {
  std::ifstream entry(LUMRA_SOURCE_DIR "/packaging/example.lumra.chat.desktop.in");
  for (std::string line; std::getline(entry, line);) {
    if (line.rfind("Icon=", 0) == 0) return QString::fromStdString(line.substr(5));
  }
  return {};
}

void send_signal(QDBusConnection& from, const QString& member, const QVariantList& arguments) {
  QDBusMessage signal = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/Notifications"),
                                                   QStringLiteral("org.freedesktop.Notifications"), member);
  signal.setArguments(arguments);
  ASSERT_TRUE(from.send(signal));
}

TEST(ShellNotifications, ActionsOfOurNotificationsReachTheProgramAndNothingElseDoes) {
  qt();
  if (!QDBusConnection::sessionBus().isConnected()) GTEST_SKIP() << "no session bus";
  QDBusConnection service = QDBusConnection::connectToBus(QDBusConnection::SessionBus, "fake-notifications-actions");
  ASSERT_TRUE(service.isConnected());
  FakeNotifications notifications;
  notifications.capabilities << QStringLiteral("actions");
  ASSERT_TRUE(service.registerObject("/org/freedesktop/Notifications", &notifications, QDBusConnection::ExportAllSlots));
  ASSERT_TRUE(service.registerService("org.freedesktop.Notifications"));

  using Taken = std::tuple<std::string, std::string, std::string>;
  std::vector<Taken> taken;
  lumra::shell::on_notification_action([&](const lumra::shell::NotificationAction& action) {
    taken.emplace_back(action.id, action.action, action.activation_token);
  });

  const std::string message_id = "lumrachat.20.00000000000000aa";
  const std::string call_id = "lumrachat.20.00000000000000bb";
  lumra::shell::show_desktop_notification({"Ben", "hi", false, message_id, "channel-20"}, "Lumra Chat", "lumra-chat");
  ASSERT_TRUE(wait_for([&] { return notifications.calls.size() == 1; }));
  lumra::shell::show_desktop_notification({"Ben is calling", "Voice call", true, call_id, "channel-20", true},
                                          "Lumra Chat", "lumra-chat");
  ASSERT_TRUE(wait_for([&] { return notifications.calls.size() == 2; }));
  const auto message = notifications.calls[0];
  const auto call = notifications.calls[1];
  EXPECT_EQ(message.icon, desktop_entry_icon());
  EXPECT_FALSE(message.icon.isEmpty());
  EXPECT_EQ(call.icon, message.icon);
  EXPECT_EQ(message.actions, QStringList({"default", "Open"}));
  EXPECT_EQ(call.actions, QStringList({"default", "Open", "answer", "Answer", "decline", "Decline"}));
  EXPECT_EQ(call.replaces, 0u) << "a call's notification stands beside its conversation's message one";
  ASSERT_NE(call.answered, message.answered);

  // Another program on the bus cannot speak for the service.
  QDBusConnection other = QDBusConnection::connectToBus(QDBusConnection::SessionBus, "not-the-service");
  ASSERT_TRUE(other.isConnected());
  send_signal(other, "ActionInvoked", {call.answered, QStringLiteral("answer")});
  // Its signal is on its way before anything the service sends next: the bus answers this only
  // after it has routed everything the connection sent before.
  ASSERT_FALSE(other.interface()->serviceOwner(QStringLiteral("org.freedesktop.Notifications")).value().isEmpty());

  send_signal(service, "ActivationToken", {call.answered, QStringLiteral("token-1")});
  send_signal(service, "ActionInvoked", {call.answered, QStringLiteral("answer")});
  send_signal(service, "ActionInvoked", {message.answered, QStringLiteral("default")});
  send_signal(service, "ActionInvoked", {message.answered, QStringLiteral("answer")});  // a message has none
  send_signal(service, "ActionInvoked", {call.answered, QStringLiteral("mute")});      // nor a call this one
  send_signal(service, "ActionInvoked", {uint(999), QStringLiteral("default")});      // never ours
  send_signal(service, "NotificationClosed", {message.answered, uint(2)});
  send_signal(service, "ActionInvoked", {message.answered, QStringLiteral("default")});  // closed: stale
  send_signal(service, "ActionInvoked", {call.answered, QStringLiteral("decline")});
  ASSERT_TRUE(wait_for([&] { return taken.size() >= 3; }));
  EXPECT_EQ(taken, (std::vector<Taken>{{call_id, "answer", "token-1"}, {message_id, "default", ""}, {call_id, "decline", ""}}));

  // The conversation's next message starts a new notification instead of replacing the closed one.
  lumra::shell::show_desktop_notification({"Ben", "again", false, "lumrachat.20.00000000000000cc", "channel-20"},
                                          "Lumra Chat", "lumra-chat");
  ASSERT_TRUE(wait_for([&] { return notifications.calls.size() == 3; }));
  EXPECT_EQ(notifications.calls[2].replaces, 0u);
  // A last action, sent after everything above, proves nothing else arrived in between.
  send_signal(service, "ActionInvoked", {notifications.calls[2].answered, QStringLiteral("default")});
  ASSERT_TRUE(wait_for([&] { return taken.size() >= 4; }));
  EXPECT_EQ(taken.size(), 4u);
  EXPECT_EQ(taken.back(), (Taken{"lumrachat.20.00000000000000cc", "default", ""}));
  lumra::shell::on_notification_action({});
  QDBusConnection::disconnectFromBus("not-the-service");
  QDBusConnection::disconnectFromBus("fake-notifications-actions");
}

}  // namespace

#include "shell_notifications_test.moc"
