// The desktop's colour scheme through the settings portal: a stand-in portal on a private
// session bus answers "prefer dark", then signals "prefer light", and what the shell hands the
// page follows; any other value or type is no preference.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QElapsedTimer>
#include <QObject>
#include <functional>

#include "shell/color_scheme.hpp"

namespace {

using lumra::shell::ColorScheme;

// A stand-in settings portal with one setting.
class FakePortal : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Settings")

 public:
  explicit FakePortal(uint scheme) : scheme_(scheme) {}
  int reads = 0;

 public Q_SLOTS:
  QDBusVariant ReadOne(const QString& name_space, const QString& key) {
    ++reads;
    if (name_space == "org.freedesktop.appearance" && key == "color-scheme") return QDBusVariant(scheme_);
    return QDBusVariant(QString());
  }

 private:
  uint scheme_;
};

// A portal of the first version: Read only, its value wrapped in one more variant.
class OldPortal : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Settings")

 public Q_SLOTS:
  QDBusVariant Read(const QString& name_space, const QString& key) {
    if (name_space == "org.freedesktop.appearance" && key == "color-scheme")
      return QDBusVariant(QVariant::fromValue(QDBusVariant(uint(2))));
    return QDBusVariant(QString());
  }
};

int argc = 1;
char arg0[] = "shell_color_scheme_test";
char* argv[] = {arg0, nullptr};

// One application for the suite: the session bus connection lives as long as it.
void ensure_application() {
  if (QCoreApplication::instance() == nullptr) new QCoreApplication(argc, argv);
}

bool wait_for(const std::function<bool()>& done) {
  QElapsedTimer waited;
  waited.start();
  while (!done() && waited.elapsed() < 10000) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  return done();
}

void signal_change(QDBusConnection& service, const QString& name_space, const QVariant& value) {
  QDBusMessage message = QDBusMessage::createSignal("/org/freedesktop/portal/desktop",
                                                    "org.freedesktop.portal.Settings", "SettingChanged");
  message << name_space << QString("color-scheme") << QVariant::fromValue(QDBusVariant(value));
  ASSERT_TRUE(service.send(message));
}

TEST(DesktopColorScheme, FollowsThePortalFromItsAnswerToItsSignals) {
  ensure_application();
  if (!QDBusConnection::sessionBus().isConnected()) GTEST_SKIP() << "no session bus";

  QDBusConnection service = QDBusConnection::connectToBus(QDBusConnection::SessionBus, "fake-portal");
  ASSERT_TRUE(service.isConnected());
  FakePortal portal(1);
  ASSERT_TRUE(service.registerObject("/org/freedesktop/portal/desktop", &portal, QDBusConnection::ExportAllSlots));
  ASSERT_TRUE(service.registerService("org.freedesktop.portal.Desktop"));

  lumra::shell::DesktopColorScheme watcher(QDBusConnection::sessionBus());
  QList<ColorScheme> heard;
  QObject::connect(&watcher, &lumra::shell::DesktopColorScheme::changed, [&](ColorScheme s) { heard.append(s); });
  EXPECT_EQ(watcher.scheme(), ColorScheme::none) << "nothing is known before the portal answers";
  ASSERT_TRUE(wait_for([&] { return watcher.scheme() == ColorScheme::dark; }));
  EXPECT_EQ(portal.reads, 1);
  EXPECT_EQ(lumra::shell::desktop_state_json(watcher.scheme(), false),
            R"({"colorScheme":"dark","sessionSealed":false})");

  // Another namespace's setting of the same name changes nothing; the appearance one does.
  signal_change(service, "org.example.other", QVariant(uint(2)));
  signal_change(service, "org.freedesktop.appearance", QVariant(uint(2)));
  ASSERT_TRUE(wait_for([&] { return watcher.scheme() == ColorScheme::light; }));
  EXPECT_EQ(heard, (QList<ColorScheme>{ColorScheme::dark, ColorScheme::light}));
  EXPECT_EQ(lumra::shell::desktop_state_json(watcher.scheme(), std::nullopt),
            R"({"colorScheme":"light","sessionSealed":null})");

  // A value of the wrong type from a lying portal is no preference.
  signal_change(service, "org.freedesktop.appearance", QVariant(QString("dark")));
  ASSERT_TRUE(wait_for([&] { return watcher.scheme() == ColorScheme::none; }));
  service.unregisterService("org.freedesktop.portal.Desktop");
  QDBusConnection::disconnectFromBus("fake-portal");
}

TEST(DesktopColorScheme, ReadsAPortalOfTheFirstVersion) {
  ensure_application();
  if (!QDBusConnection::sessionBus().isConnected()) GTEST_SKIP() << "no session bus";
  QDBusConnection service = QDBusConnection::connectToBus(QDBusConnection::SessionBus, "old-portal");
  ASSERT_TRUE(service.isConnected());
  OldPortal portal;
  ASSERT_TRUE(service.registerObject("/org/freedesktop/portal/desktop", &portal, QDBusConnection::ExportAllSlots));
  ASSERT_TRUE(service.registerService("org.freedesktop.portal.Desktop"));
  lumra::shell::DesktopColorScheme watcher(QDBusConnection::sessionBus());
  EXPECT_TRUE(wait_for([&] { return watcher.scheme() == ColorScheme::light; }));
  service.unregisterService("org.freedesktop.portal.Desktop");
  QDBusConnection::disconnectFromBus("old-portal");
}

TEST(DesktopColorScheme, OnlyOneAndTwoArePreferences) {
  const struct {
    QVariant value;
    ColorScheme scheme;
  } cases[] = {
      {QVariant(uint(1)), ColorScheme::dark},
      {QVariant(uint(2)), ColorScheme::light},
      {QVariant(uint(0)), ColorScheme::none},
      {QVariant(uint(3)), ColorScheme::none},
      {QVariant(int(1)), ColorScheme::none},
      {QVariant(QString("1")), ColorScheme::none},
      {QVariant(), ColorScheme::none},
      // The portal's first version wraps the value once more.
      {QVariant::fromValue(QDBusVariant(QVariant(uint(1)))), ColorScheme::dark},
  };
  for (const auto& c : cases)
    EXPECT_EQ(lumra::shell::color_scheme_from_portal(c.value), c.scheme) << c.value.typeName();
}

}  // namespace

#include "shell_color_scheme_test.moc"
