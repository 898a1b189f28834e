// Showing a saved file: the file manager's ShowItems call over D-Bus, without waiting.
#include "shell/reveal.hpp"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QString>
#include <QStringList>
#include <QUrl>

#include "shell/app_handle.hpp"

namespace lumra::shell {

void reveal_in_file_manager(const std::string& path) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return;
  QDBusMessage call = QDBusMessage::createMethodCall(
      QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("/org/freedesktop/FileManager1"),
      QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
  const QString uri = QUrl::fromLocalFile(QString::fromStdString(path)).toString(QUrl::FullyEncoded);
  call << QStringList{uri} << QString();
  call.setAutoStartService(true);
  bus.asyncCall(call);  // the answer, and any failure, are of no interest
}

void QtAppHandle::reveal_file(const std::string& path) { reveal_in_file_manager(path); }

}  // namespace lumra::shell
