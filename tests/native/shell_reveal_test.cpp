// Showing a saved file: the file manager on the session bus receives ShowItems with the file's URI.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QElapsedTimer>
#include <QObject>
#include <QStringList>

#include "shell/reveal.hpp"

namespace {

// A stand-in file manager: records each ShowItems call it receives.
class FakeFileManager : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.FileManager1")

 public:
  QList<QStringList> shown;
  QStringList startup_ids;

 public Q_SLOTS:
  void ShowItems(const QStringList& uris, const QString& startup_id) {
    shown.append(uris);
    startup_ids.append(startup_id);
  }
};

int argc = 1;
char arg0[] = "shell_reveal_test";
char* argv[] = {arg0, nullptr};

TEST(ShellReveal, TheFileManagerIsAskedToShowTheSavedFile) {
  QCoreApplication app(argc, argv);
  if (!QDBusConnection::sessionBus().isConnected()) GTEST_SKIP() << "no session bus";

  // The stand-in lives on a connection of its own, as a separate program would.
  QDBusConnection service = QDBusConnection::connectToBus(QDBusConnection::SessionBus, "fake-file-manager");
  ASSERT_TRUE(service.isConnected());
  FakeFileManager manager;
  ASSERT_TRUE(service.registerObject("/org/freedesktop/FileManager1", &manager, QDBusConnection::ExportAllSlots));
  ASSERT_TRUE(service.registerService("org.freedesktop.FileManager1"));

  lumra::shell::reveal_in_file_manager("/home/someone/Downloads/report 1 (2).pdf");

  QElapsedTimer waited;
  waited.start();
  while (manager.shown.isEmpty() && waited.elapsed() < 5000) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  ASSERT_EQ(manager.shown.size(), 1);
  EXPECT_EQ(manager.shown[0], QStringList{"file:///home/someone/Downloads/report%201%20(2).pdf"});
  EXPECT_EQ(manager.startup_ids[0], QString());
  QDBusConnection::disconnectFromBus("fake-file-manager");
}

}  // namespace

#include "shell_reveal_test.moc"
