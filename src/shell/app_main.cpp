// app_main: assembles the shell, builds the application context on an 8 MiB start-up thread,
// and hands the main thread to the Qt event loop.
#include "shell/app_main.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <QApplication>
#include <QByteArray>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QSocketNotifier>
#include <QTimer>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "chat/dispatch.hpp"
#include "chat/setup.hpp"
#include "context/context.hpp"
#include "shell/app_handle.hpp"
#include "shell/desktop.hpp"
#include "shell/dialogs.hpp"
#include "shell/main_queue.hpp"
#include "shell/quit.hpp"
#include "shell/scheme.hpp"
#include "shell/shell.hpp"
#include "shell/single_instance.hpp"
#include "shell/window_place.hpp"
#include "updates/state.hpp"

namespace lumra::shell {
namespace {

constexpr std::size_t kStartupStackBytes = 8 * 1024 * 1024;
constexpr int kStartupFailureExit = 101;
constexpr int kSetupFailureExit = 1;

int signal_pipe[2] = {-1, -1};

void on_quit_signal(int) {
  const char byte = 1;
  // Nothing else is safe in a signal handler; the event loop reads the byte and quits.
  [[maybe_unused]] auto written = ::write(signal_pipe[1], &byte, 1);
}

void install_signal_handling() {
  std::signal(SIGPIPE, SIG_IGN);
  if (::pipe2(signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    std::fprintf(stderr, "[shell] cannot watch for quit signals: %s\n", std::strerror(errno));
    return;
  }
  struct sigaction action {};
  action.sa_handler = on_quit_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
}

[[noreturn]] void fail_startup(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
  std::_Exit(kStartupFailureExit);
}

// What the start-up thread hands back: the context, or the report of why it could not be built.
struct StartupWork {
  std::function<context::AppContext()> build;
  std::optional<context::AppContext> context;
  std::string failure;
};

void* run_startup_work(void* raw) {
  auto* work = static_cast<StartupWork*>(raw);
  try {
    work->context.emplace(work->build());
  } catch (const std::exception& e) {
    work->failure = e.what();
  } catch (...) {
    work->failure = "unknown error";
  }
  return nullptr;
}

}  // namespace

context::AppContext build_context_on_startup_thread(std::function<context::AppContext()> build) {
  StartupWork work{std::move(build), std::nullopt, {}};
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  if (int failed = pthread_attr_setstacksize(&attributes, kStartupStackBytes); failed != 0) {
    fail_startup(std::string("Lumra Chat: the start-up thread with an 8 MiB stack failed to start: ") +
                 std::strerror(failed));
  }
  pthread_t thread;
  if (int failed = pthread_create(&thread, &attributes, run_startup_work, &work); failed != 0) {
    fail_startup(std::string("Lumra Chat: the start-up thread with an 8 MiB stack failed to start: ") +
                 std::strerror(failed));
  }
  pthread_attr_destroy(&attributes);
  pthread_join(thread, nullptr);
  if (!work.context) {
    std::fprintf(stderr, "[shell] start-up thread: %s\n", work.failure.c_str());
    fail_startup("Lumra Chat: the generated application context failed during creation.");
  }
  return std::move(*work.context);
}

namespace {

// Whether the desktop's OpenGL is drawn by the processor (Mesa's llvmpipe or softpipe: a virtual
// machine, a remote desktop, Xvfb). Asked of the context Qt shares with the web engine, which
// exists from the start since the application shares OpenGL contexts.
bool opengl_is_software() {
  QOpenGLContext* context = QOpenGLContext::globalShareContext();
  if (context == nullptr) return false;
  QOffscreenSurface surface;
  surface.setFormat(context->format());
  surface.create();
  if (!context->makeCurrent(&surface)) return false;
  const auto* renderer = reinterpret_cast<const char*>(context->functions()->glGetString(GL_RENDERER));
  const QByteArray name = QByteArray(renderer != nullptr ? renderer : "").toLower();
  context->doneCurrent();
  return name.contains("llvmpipe") || name.contains("softpipe") || name.contains("software rasterizer") ||
         name.contains("swiftshader");
}

// With OpenGL drawn by the processor, the web view's scene graph draws in software, and so does
// the engine: its GPU thread is started without GL. Through llvmpipe both cost some 60 MiB of the
// program's own memory at idle and most of a second at start, and the engine's GPU thread, left
// on the shared context, keeps llvmpipe's threads busy on every frame it composites, for nothing
// the page uses: the engine draws the page in software on such a renderer anyway (GPU
// compositing, canvas and video decoding are off there). A choice the user made for Qt Quick
// (QT_QUICK_BACKEND, QSG_RHI_BACKEND) or a GPU switch given to the engine stands. The log says
// which way the program draws.
void choose_view_rendering() {
  if (qEnvironmentVariableIsSet("QT_QUICK_BACKEND") || qEnvironmentVariableIsSet("QSG_RHI_BACKEND")) {
    std::fprintf(stderr, "[shell] drawing: as QT_QUICK_BACKEND or QSG_RHI_BACKEND chose\n");
    return;
  }
  if (!opengl_is_software()) {
    std::fprintf(stderr, "[shell] drawing: through OpenGL\n");
    return;
  }
  QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
  const char* current = std::getenv("QTWEBENGINE_CHROMIUM_FLAGS");
  std::string flags = current != nullptr ? current : "";
  if (flags.find("gpu") != std::string::npos || flags.find("--use-gl") != std::string::npos ||
      flags.find("--use-angle") != std::string::npos) {
    std::fprintf(stderr, "[shell] drawing: OpenGL is software; the view in software, the engine with the GPU switches given\n");
    return;
  }
  flags += flags.empty() ? "--disable-gpu" : " --disable-gpu";
  ::setenv("QTWEBENGINE_CHROMIUM_FLAGS", flags.c_str(), 1);
  std::fprintf(stderr, "[shell] drawing: OpenGL is software; the view and the engine in software\n");
}

}  // namespace

void enable_page_accessibility() { ::setenv("QTWEBENGINE_ENABLE_LINUX_ACCESSIBILITY", "1", 0); }

CommandLine read_command_line(std::span<const std::string_view> arguments) {
  CommandLine line;
  for (const std::string_view argument : arguments) {
    if (argument == "--help" || argument == "-h") {
      line.ask = CommandLine::Ask::help;
      return line;
    }
    if (argument == "--version" || argument == "-v") {
      line.ask = CommandLine::Ask::version;
    } else {
      line.ask = CommandLine::Ask::refused;
      line.refused_argument = argument;
      return line;
    }
  }
  return line;
}

std::string usage_text() {
  return "Usage: lumra-chat [--help | --version]\n"
         "Lumra Chat, the desktop client of an end-to-end encrypted team chat.\n"
         "Started without arguments it opens its window, or shows the one already running.\n"
         "\n"
         "  -h, --help     print this text and exit\n"
         "  -v, --version  print the program's version and exit\n";
}

std::string version_text(std::string_view version) { return "Lumra Chat " + std::string(version) + "\n"; }

std::string refusal_text(std::string_view argument) {
  return "lumra-chat: unknown argument \u2018" + std::string(argument) +
         "\u2019\nTry \u2018lumra-chat --help\u2019 for the arguments it takes.\n";
}

int app_main(int argc, char** argv) {
  // The command line is answered before anything else starts.
  std::vector<std::string_view> arguments;
  for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);
  const CommandLine line = read_command_line(arguments);
  if (line.ask == CommandLine::Ask::help) {
    std::fputs(usage_text().c_str(), stdout);
    return 0;
  }
  if (line.ask == CommandLine::Ask::refused) {
    std::fputs(refusal_text(line.refused_argument).c_str(), stderr);
    return 2;
  }
  if (line.ask == CommandLine::Ask::version) {
    const context::AppContext context = context::build_app_context(context::page_assets());
    std::fputs(version_text(context.version_text).c_str(), stdout);
    return 0;
  }

  // Before any thread exists: libcurl's global state, and the signals we handle.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  install_signal_handling();
  if (::geteuid() == 0) ::setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 0);
  enable_page_accessibility();
  // Relative base folders are invalid and ignored, by us and by Qt alike.
  for (const char* name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"}) {
    if (const char* value = std::getenv(name); value != nullptr && value[0] != '/') ::unsetenv(name);
  }

  // Assemble: the handle with its managed state, the setup hook and the dispatcher.
  auto app = std::make_shared<QtAppHandle>();
  register_update_dialogs(*app);
  app->manage(std::make_shared<updates::Updates>());
  const Dispatcher dispatcher = [](base::Invocation invocation) {
    return chat::invoke_dispatch(std::move(invocation));
  };

  // The application context, built on its own thread.
  auto context = std::make_shared<const context::AppContext>(build_context_on_startup_thread(
      [assets = context::page_assets()] { return context::build_context_thread(assets); }));
  app->set_context(context);

  // The application: the scheme is registered before Qt starts the web engine.
  register_app_scheme();
  // Qt and the engine see no argument of the user's: the command line is answered above.
  static int qt_argc = 1;
  static char program_name[] = "lumra-chat";
  static char* qt_argv[] = {program_name, nullptr};
  std::unique_ptr<QApplication> qt;
  // Qt reports a platform it cannot start (no display, say) as a fatal message.
  const QtMessageHandler previous_handler =
      qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& message) {
        if (type == QtFatalMsg) fail_startup("Lumra Chat failed to start: " + message.toStdString());
        std::fprintf(stderr, "%s\n", message.toLocal8Bit().constData());
      });
  try {
    QApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    qt = std::make_unique<QApplication>(qt_argc, qt_argv);
  } catch (const std::exception& e) {
    fail_startup(std::string("Lumra Chat failed to start: ") + e.what());
  }
  qInstallMessageHandler(previous_handler);
  QApplication::setApplicationName(QString::fromStdString(context->identifier));
  QApplication::setApplicationDisplayName(QString::fromStdString(context->product_name));
  QApplication::setApplicationVersion(QString::fromStdString(context->version_text));
  // The installed desktop entry is named after the identifier: the Wayland app id and the
  // entry the desktop matches the window with.
  QGuiApplication::setDesktopFileName(QString::fromStdString(context->identifier));
  QApplication::setQuitOnLastWindowClosed(false);

  // One program per data folder: a second launch shows the running one's window and ends.
  const auto data_dir = app_data_dir(context->identifier);
  const QString instance_name = data_dir ? instance_server_name(*data_dir) : QString();
  if (!instance_name.isEmpty() && ask_running_instance(instance_name)) {
    qt.reset();
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(0);
  }

  MainQueue::attach(qt.get());

  if (signal_pipe[0] >= 0) {
    auto* notifier = new QSocketNotifier(signal_pipe[0], QSocketNotifier::Read, qt.get());
    QObject::connect(notifier, &QSocketNotifier::activated, qt.get(), [] {
      char sink[16];
      while (::read(signal_pipe[0], sink, sizeof sink) > 0) {
      }
      quit_program();
    });
  }

  // The settings folder, with the settings older versions kept in the data folder, before the
  // engine reads the theme at its start.
  const auto config_dir = app_config_dir(context->identifier);
  if (data_dir && config_dir && chat::ensure_data_dir(*config_dir)) move_settings_to_config_dir(*data_dir, *config_dir);
  if (config_dir) prepare_page_theme(*config_dir);
  choose_view_rendering();
  auto shell = std::make_unique<Shell>(app, dispatcher, data_dir.ok());
  if (const auto state_dir = app_state_dir(context->identifier);
      data_dir && state_dir && chat::ensure_data_dir(*state_dir)) {
    shell->keep_window_place(*state_dir / kWindowPlaceFileName);
  }
  if (!instance_name.isEmpty()) {
    listen_for_instances(
        instance_name, [app] { app->show_main_window(); }, qt.get());
  }

  // Ready: window "main" first, then setup, before the loop handles any call from the page.
  QTimer::singleShot(0, qt.get(), [&] {
    shell->create_main_window();
    if (auto done = setup_app(*app, *shell); !done) {
      std::fprintf(stderr, "Lumra Chat: setup failed: %s\n", done.error().c_str());
      std::fflush(stderr);
      std::_Exit(kSetupFailureExit);
    }
  });

  const int code = QApplication::exec();

  // Wind down: no more hops to the main thread, the web engine before Qt, then the runtime.
  MainQueue::detach();
  shell.reset();
  qt.reset();
  app->shutdown_runtime();
  std::fflush(stdout);
  std::fflush(stderr);
  // The update thread is detached and never ends; leave without running static destructors
  // under its feet.
  std::_Exit(code);
}

}  // namespace lumra::shell
