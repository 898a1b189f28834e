// Notifications on the session bus: each conversation's notification replaces its previous one
// through the service's replace id, and a burst handed over while one is on its way ends as one
// notification holding the last of it.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <utility>

#include <QCoreApplication>
#include <QDBusConnection>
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
  };
  QList<Call> calls;

 public Q_SLOTS:
  QStringList GetCapabilities() { return {QStringLiteral("body")}; }
  uint Notify(const QString& app, uint replaces_id, const QString& icon, const QString& summary, const QString& body,
              const QStringList& actions, const QVariantMap& hints, int timeout) {
    (void)app;
    (void)icon;
    (void)actions;
    (void)timeout;
    const quint32 id = replaces_id != 0 ? replaces_id : ++next_;
    calls.append(Call{replaces_id, summary, body, hints.value(QStringLiteral("x-lumra-chat-group")).toString(), id});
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

bool wait_for(const std::function<bool()>& done) {
  QElapsedTimer waited;
  waited.start();
  while (!done() && waited.elapsed() < 10000) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  return done();
}

TEST(ShellNotifications, EachConversationHasOneNotificationReplacedInPlace) {
  QCoreApplication app(argc, argv);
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

}  // namespace

#include "shell_notifications_test.moc"
