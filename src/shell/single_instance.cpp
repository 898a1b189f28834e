// Single instance per data folder over a QLocalServer: the request, the answer and the limits.
#include "shell/single_instance.hpp"

#include <QByteArray>
#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

namespace lumra::shell {
namespace {

// One accepted connection: collects at most kMaxRequestBytes until a line ends, answers an
// exact "show" request and closes; closes too on anything else or when the client dawdles.
void serve_connection(QLocalSocket* socket, const std::function<void()>& on_show) {
  socket->setReadBufferSize(kMaxRequestBytes);
  auto buffer = std::make_shared<QByteArray>();
  auto done = std::make_shared<bool>(false);
  // Closing waits for the answer to be written; the socket goes once it is disconnected.
  auto finish = [socket, done] {
    if (*done) return;
    *done = true;
    socket->disconnectFromServer();
  };
  QObject::connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
  QTimer::singleShot(kRequestTimeout, socket, finish);
  QObject::connect(socket, &QLocalSocket::readyRead, socket, [socket, buffer, done, finish, on_show] {
    if (*done) return;
    buffer->append(socket->read(kMaxRequestBytes - buffer->size()));
    const qsizetype line_end = buffer->indexOf('\n');
    if (line_end < 0) {
      if (buffer->size() >= kMaxRequestBytes) finish();
      return;
    }
    if (*buffer == QByteArray(kShowRequest)) {
      socket->write(kShowAcknowledged);
      socket->flush();
      on_show();
    }
    finish();
  });
}

}  // namespace

QString instance_server_name(const std::filesystem::path& data_dir) {
  const QByteArray digest =
      QCryptographicHash::hash(QByteArray::fromStdString(data_dir.lexically_normal().string()),
                               QCryptographicHash::Sha256)
          .toHex()
          .left(32);
  const QString file_name = QStringLiteral("lumra-chat-") + QString::fromLatin1(digest);
  const char* runtime_dir = std::getenv("XDG_RUNTIME_DIR");
  if (runtime_dir != nullptr && runtime_dir[0] == '/' &&
      QFileInfo(QString::fromLocal8Bit(runtime_dir)).isDir()) {
    return QDir(QString::fromLocal8Bit(runtime_dir)).filePath(file_name);
  }
  return file_name;
}

bool ask_running_instance(const QString& name) {
  QLocalSocket socket;
  socket.connectToServer(name);
  if (!socket.waitForConnected(static_cast<int>(kAcknowledgeTimeout.count()))) return false;
  socket.write(kShowRequest);
  if (!socket.waitForBytesWritten(static_cast<int>(kAcknowledgeTimeout.count()))) {
    std::fprintf(stderr, "[shell] the running instance did not take the show request\n");
    return true;
  }
  QByteArray answer;
  while (answer.size() < static_cast<qsizetype>(std::strlen(kShowAcknowledged)) &&
         socket.waitForReadyRead(static_cast<int>(kAcknowledgeTimeout.count()))) {
    answer.append(socket.read(kMaxRequestBytes - answer.size()));
  }
  if (answer != QByteArray(kShowAcknowledged)) {
    std::fprintf(stderr, "[shell] the running instance did not acknowledge the show request\n");
  }
  return true;
}

QLocalServer* listen_for_instances(const QString& name, std::function<void()> on_show, QObject* parent) {
  auto server = std::make_unique<QLocalServer>();
  server->setSocketOptions(QLocalServer::UserAccessOption);
  // Only called after nobody answered on `name`: what is left there is a crashed run's socket.
  QLocalServer::removeServer(name);
  if (!server->listen(name)) {
    std::fprintf(stderr, "[shell] cannot listen for other launches on %s: %s\n",
                 name.toLocal8Bit().constData(), server->errorString().toLocal8Bit().constData());
    return nullptr;
  }
  QLocalServer* const listening = server.get();
  QObject::connect(listening, &QLocalServer::newConnection, listening,
                   [listening, on_show = std::move(on_show)] {
                     while (QLocalSocket* socket = listening->nextPendingConnection())
                       serve_connection(socket, on_show);
                   });
  listening->setParent(parent);
  return server.release();
}

}  // namespace lumra::shell
