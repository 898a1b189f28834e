// The tray icon over the status-notifier protocol, against a stand-in watcher on a private
// session bus and an X server of the test's own: the item registers, its menu holds Show, the
// unread count and Quit, the count follows the badge, a host's request for the menu shows it,
// Show and the icon bring the window back and Quit takes the program's Quit action. Without a
// watcher, closing the window quits, and the first time only after saying so.
//
// Qt decides once per process whether the desktop has a tray, so each of the two cases runs in
// a program of its own (see dbus.cmake); run anywhere else, the suite skips. The user's close
// request comes from the desktop (the end-to-end suite sends it); here the window is asked
// directly, and a close by the program itself (as a quit closes every window) is checked
// to hide the window only.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusVariant>
#include <QElapsedTimer>
#include <QMenu>
#include <QMessageBox>
#include <QMutex>
#include <QPixmap>
#include <QThread>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "shell/shell.hpp"
#include "shell/tray.hpp"

extern char** environ;

namespace {

int argc = 1;
char arg0[] = "shell_tray_test";
char* argv[] = {arg0, nullptr};

bool on_private_bus() { return std::getenv("LUMRA_TEST_PRIVATE_BUS") != nullptr; }

// An X server for this program alone; it ends with the program.
class XServer {
 public:
  bool start() {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 3);
    char program[] = "Xvfb";
    char displayfd[] = "-displayfd", three[] = "3", screen[] = "-screen", zero[] = "0", size[] = "800x600x24",
         nolisten[] = "-nolisten", tcp[] = "tcp";
    char* args[] = {program, displayfd, three, screen, zero, size, nolisten, tcp, nullptr};
    const int spawned = posix_spawnp(&pid_, program, &actions, nullptr, args, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    if (spawned != 0) {
      ::close(pipe_fds[0]);
      return false;
    }
    // The server writes its display number once it accepts connections.
    std::string number;
    char c = 0;
    while (::read(pipe_fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(pipe_fds[0]);
    if (number.empty()) return false;
    ::setenv("DISPLAY", (":" + number).c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    return true;
  }
  ~XServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }

 private:
  pid_t pid_ = -1;
};

QApplication& qt() {
  // Ends, and takes its server with it, when the program does.
  static XServer x;
  static bool started = x.start();
  EXPECT_TRUE(started) << "Xvfb did not start";
  static QApplication* app = new QApplication(argc, argv);
  return *app;
}

bool wait_for(const std::function<bool()>& done) {
  QElapsedTimer waited;
  waited.start();
  while (!done() && waited.elapsed() < 20000) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  return done();
}

// A stand-in StatusNotifierWatcher with a host: it records the items that register. It answers
// from a thread of its own, as the desktop's would from its own process, since Qt reads its
// properties with blocking calls.
class FakeWatcher : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
  Q_PROPERTY(bool IsStatusNotifierHostRegistered READ host_registered)
  Q_PROPERTY(int ProtocolVersion READ protocol_version)
  Q_PROPERTY(QStringList RegisteredStatusNotifierItems READ items)

 public:
  bool host_registered() const { return true; }
  int protocol_version() const { return 0; }
  QStringList items() const {
    QMutexLocker lock(&mutex_);
    return items_;
  }

 public Q_SLOTS:
  void RegisterStatusNotifierItem(const QString& service) {
    QMutexLocker lock(&mutex_);
    items_ << service;
  }
  void RegisterStatusNotifierHost(const QString& service) { (void)service; }

 private:
  mutable QMutex mutex_;
  QStringList items_;
};

// A call from the stand-in host's own connection, answered while the event loop runs (the
// tray's objects answer on this thread).
QDBusMessage ask(QDBusConnection& bus, const QDBusMessage& call) {
  QDBusPendingCallWatcher watcher(bus.asyncCall(call, 15000));
  wait_for([&] { return watcher.isFinished(); });
  return watcher.reply();
}

struct MenuEntry {
  int id;
  QString label;
  bool enabled;
};

// One (ia{sv}av) node of a dbusmenu layout and its children, separators and hidden ones left out.
void read_layout(const QDBusArgument& node, std::vector<MenuEntry>& out, bool root) {
  int id = 0;
  QVariantMap properties;
  node.beginStructure();
  node >> id >> properties;
  const bool shown = properties.value(QStringLiteral("visible"), true).toBool() &&
                     properties.value(QStringLiteral("type")).toString() != QStringLiteral("separator");
  if (!root && shown) {
    out.push_back({id, properties.value(QStringLiteral("label")).toString(),
                   properties.value(QStringLiteral("enabled"), true).toBool()});
  }
  node.beginArray();
  while (!node.atEnd()) {
    QDBusVariant child;
    node >> child;
    read_layout(child.variant().value<QDBusArgument>(), out, false);
  }
  node.endArray();
  node.endStructure();
}

// What a host reads of the item: its menu's entries, through the item's Menu property.
class Host {
 public:
  Host(QDBusConnection bus, QString item) : bus_(std::move(bus)), item_(std::move(item)) {}

  std::optional<std::vector<MenuEntry>> menu() {
    QDBusMessage get = QDBusMessage::createMethodCall(item_, QStringLiteral("/StatusNotifierItem"),
                                                      QStringLiteral("org.freedesktop.DBus.Properties"),
                                                      QStringLiteral("Get"));
    get << QStringLiteral("org.kde.StatusNotifierItem") << QStringLiteral("Menu");
    const QDBusMessage path = ask(bus_, get);
    if (path.type() != QDBusMessage::ReplyMessage || path.arguments().isEmpty()) return std::nullopt;
    menu_path_ = path.arguments().first().value<QDBusVariant>().variant().value<QDBusObjectPath>().path();
    QDBusMessage layout = QDBusMessage::createMethodCall(item_, menu_path_, QStringLiteral("com.canonical.dbusmenu"),
                                                         QStringLiteral("GetLayout"));
    layout << 0 << -1 << QStringList();
    const QDBusMessage reply = ask(bus_, layout);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 2) return std::nullopt;
    std::vector<MenuEntry> entries;
    read_layout(reply.arguments().at(1).value<QDBusArgument>(), entries, true);
    return entries;
  }

  // Waits until the menu's labels are `labels`; answers the entries.
  std::vector<MenuEntry> menu_when(const QStringList& labels) {
    std::vector<MenuEntry> last;
    wait_for([&] {
      last = menu().value_or(std::vector<MenuEntry>{});
      QStringList now;
      for (const auto& entry : last) now << entry.label;
      return now == labels;
    });
    return last;
  }

  bool click(int id) {
    QDBusMessage event = QDBusMessage::createMethodCall(item_, menu_path_, QStringLiteral("com.canonical.dbusmenu"),
                                                        QStringLiteral("Event"));
    event << id << QStringLiteral("clicked") << QVariant::fromValue(QDBusVariant(0)) << uint(0);
    return ask(bus_, event).type() == QDBusMessage::ReplyMessage;
  }

  // A click on the icon ("Activate") or a right click ("ContextMenu"), at 0, 0.
  bool pointer(const QString& method) {
    QDBusMessage call = QDBusMessage::createMethodCall(item_, QStringLiteral("/StatusNotifierItem"),
                                                       QStringLiteral("org.kde.StatusNotifierItem"), method);
    call << 0 << 0;
    return ask(bus_, call).type() == QDBusMessage::ReplyMessage;
  }

 private:
  QDBusConnection bus_;
  QString item_;
  QString menu_path_;
};

QIcon test_icon() {
  QPixmap pixmap(32, 32);
  pixmap.fill(Qt::darkCyan);
  return QIcon(pixmap);
}

void show_window(QWidget& window) {
  window.show();
  window.raise();
  window.activateWindow();
}

std::vector<QMessageBox*> notices() {
  std::vector<QMessageBox*> shown;
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    if (auto* box = qobject_cast<QMessageBox*>(widget); box != nullptr && box->isVisible()) shown.push_back(box);
  }
  return shown;
}

TEST(TrayHost, TheItemRegistersWithItsMenuAndTheCountFollowsTheBadge) {
  if (!on_private_bus()) GTEST_SKIP() << "needs a private session bus (dbus.cmake)";
  qt();
  QThread watcher_thread;
  watcher_thread.start();
  auto* watcher = new FakeWatcher();
  watcher->moveToThread(&watcher_thread);
  QDBusConnection watcher_bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, "fake-watcher");
  ASSERT_TRUE(watcher_bus.isConnected());
  ASSERT_TRUE(watcher_bus.registerObject("/StatusNotifierWatcher", watcher,
                                         QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllProperties));
  ASSERT_TRUE(watcher_bus.registerService("org.kde.StatusNotifierWatcher"));

  lumra::shell::MainWindow window;
  QAction quit;
  int quits = 0;
  QObject::connect(&quit, &QAction::triggered, [&] { ++quits; });
  const auto marker = std::filesystem::path(::testing::TempDir()) / "tray-host-noticed";
  std::filesystem::remove(marker);
  lumra::shell::StatusTray tray(&window, [&] { show_window(window); }, &quit, test_icon(), marker);
  window.set_close_handler([&] { tray.window_close_requested(); });
  show_window(window);

  ASSERT_TRUE(wait_for([&] { return watcher->items().size() == 1; })) << "no item registered";
  EXPECT_TRUE(tray.shown());

  QDBusConnection host_bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, "fake-host");
  Host host(host_bus, watcher->items().first());
  const auto entries = host.menu_when({"Show Lumra Chat", "No unread messages", "Quit"});
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(std::vector<bool>({entries[0].enabled, entries[1].enabled, entries[2].enabled}),
            std::vector<bool>({true, false, true}))
      << "the count is shown, not pressed";

  // The count the page gives for the badge, as set_badge hands it on.
  const std::vector<std::pair<std::optional<std::int64_t>, QString>> counts{
      {3, "3 unread messages"}, {1, "1 unread message"}, {0, "No unread messages"}, {12, "12 unread messages"},
      {std::nullopt, "No unread messages"}};
  for (const auto& [count, text] : counts) {
    tray.set_unread(count);
    EXPECT_EQ(host.menu_when({"Show Lumra Chat", text, "Quit"}).size(), 3u) << text.toStdString();
  }

  // A host that asks the icon for its menu (rather than drawing the exported one) gets the
  // program's own menu.
  ASSERT_TRUE(host.pointer(QStringLiteral("ContextMenu")));
  ASSERT_TRUE(wait_for([] { return qobject_cast<QMenu*>(QApplication::activePopupWidget()) != nullptr; }));
  auto* popup = qobject_cast<QMenu*>(QApplication::activePopupWidget());
  QStringList shown;
  for (QAction* action : popup->actions()) {
    if (!action->isSeparator()) shown << action->text();
  }
  EXPECT_EQ(shown, QStringList({"Show Lumra Chat", "No unread messages", "Quit"}));
  popup->close();

  // With the icon on the tray, the user's close hides the window and quits nothing.
  ASSERT_TRUE(window.isVisible());
  window.request_close();
  EXPECT_FALSE(window.isVisible());
  EXPECT_TRUE(notices().empty());
  ASSERT_TRUE(host.click(entries[0].id));
  EXPECT_TRUE(wait_for([&] { return window.isVisible(); })) << "Show Lumra Chat";
  window.hide();
  ASSERT_TRUE(host.pointer(QStringLiteral("Activate")));
  EXPECT_TRUE(wait_for([&] { return window.isVisible(); })) << "a click on the icon";
  EXPECT_EQ(quits, 0);

  ASSERT_TRUE(host.click(entries[2].id));
  EXPECT_TRUE(wait_for([&] { return quits == 1; })) << "Quit takes the program's Quit action";
  EXPECT_FALSE(std::filesystem::exists(marker));

  QDBusConnection::disconnectFromBus("fake-host");
  QDBusConnection::disconnectFromBus("fake-watcher");
  QMetaObject::invokeMethod(watcher, [watcher] { delete watcher; }, Qt::BlockingQueuedConnection);
  watcher_thread.quit();
  watcher_thread.wait();
}

TEST(NoTrayHost, ClosingTheWindowQuitsAndSaysSoTheFirstTime) {
  if (!on_private_bus()) GTEST_SKIP() << "needs a private session bus (dbus.cmake)";
  qt();
  lumra::shell::MainWindow window;
  QAction quit;
  int quits = 0;
  QObject::connect(&quit, &QAction::triggered, [&] { ++quits; });
  const auto marker = std::filesystem::path(::testing::TempDir()) / "no-tray-host-noticed";
  std::filesystem::remove(marker);
  auto tray = std::make_unique<lumra::shell::StatusTray>(&window, [&] { show_window(window); }, &quit, test_icon(),
                                                         marker);
  window.set_close_handler([&] { tray->window_close_requested(); });
  EXPECT_FALSE(tray->shown());

  // The program's own close (a quit closes every window, and goes on once none shows) hides it.
  show_window(window);
  window.close();
  EXPECT_FALSE(window.isVisible());
  EXPECT_EQ(quits, 0);
  EXPECT_TRUE(notices().empty());

  show_window(window);
  window.request_close();
  ASSERT_TRUE(wait_for([&] { return notices().size() == 1; })) << "the first close says why the program quits";
  EXPECT_EQ(notices().front()->text(), QString::fromUtf8(lumra::shell::kCloseQuitsNotice));
  EXPECT_EQ(quits, 0) << "the program quits once the notice was read";
  tray->window_close_requested();
  EXPECT_EQ(notices().size(), 1u) << "one notice, however often the window is closed meanwhile";
  notices().front()->button(QMessageBox::Ok)->click();
  EXPECT_TRUE(wait_for([&] { return quits == 1; }));
  EXPECT_TRUE(std::filesystem::exists(marker)) << "the notice is recorded as given";

  // Later closes, in this run and the next, quit at once without a word.
  tray->window_close_requested();
  EXPECT_EQ(quits, 2);
  tray = std::make_unique<lumra::shell::StatusTray>(&window, [&] { show_window(window); }, &quit, test_icon(), marker);
  tray->window_close_requested();
  EXPECT_EQ(quits, 3);
  QCoreApplication::processEvents();
  EXPECT_TRUE(notices().empty());
}

}  // namespace

#include "shell_tray_test.moc"
