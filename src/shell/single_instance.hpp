// Single instance per data folder: a second launch asks the running program to show its window
// and ends, instead of starting a second program behind an invisible window.
#pragma once

#include <QObject>
#include <QString>
#include <chrono>
#include <filesystem>
#include <functional>

class QLocalServer;

namespace lumra::shell {

// The only request a running instance answers, and its answer.
inline constexpr char kShowRequest[] = "show\n";
inline constexpr char kShowAcknowledged[] = "ok\n";
// No request is longer than this; a client that sends more is dropped.
inline constexpr qint64 kMaxRequestBytes = 16;
// How long a client may take to send its request, and how long a second launch waits.
inline constexpr std::chrono::milliseconds kRequestTimeout{2000};
inline constexpr std::chrono::milliseconds kAcknowledgeTimeout{2000};

// The local server's name for this data folder: a socket in $XDG_RUNTIME_DIR (when it is an
// absolute path) named after a hash of the folder's path, else that bare name in Qt's default
// place. Different data folders never share a name.
QString instance_server_name(const std::filesystem::path& data_dir);

// Asks the instance listening on `name` to show its window. True when one was reached and took
// the request (acknowledged, or at least connected and sent: the instance is alive).
bool ask_running_instance(const QString& name);

// Listens on `name` (a stale socket from a crashed run is removed first), for this user only.
// Each exact "show" request runs `on_show` on the main thread; anything else closes the
// connection. Returns null, after writing the reason to standard error, when it cannot listen.
QLocalServer* listen_for_instances(const QString& name, std::function<void()> on_show, QObject* parent);

}  // namespace lumra::shell
