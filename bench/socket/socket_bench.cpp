// socket_bench: drives the real socket task against the loopback WebSocket server of the tests
// and prints (1) frames per second from the server's writes to the `chat` events for 1 KiB
// text frames and (2) the latency of one frame from the server's write to its event, next to
// the same frame read by a bare blocking WebSocket client. Arguments: frames, rounds, runtime
// workers (0: the program's own count). Figures mean something only in an optimised build.
// `socket_bench hostile [large|flood]` instead plays two hostile servers (20 text frames of 16 MiB of control
// characters; 100,000 small frames a second for 10 s) against the task and a main thread that
// takes the frames as the program's does, and prints the peak resident memory, the time until
// the page has everything (or the close), and the longest main-thread turn.
#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>

#include "chat/socket.hpp"
#include "chat/state.hpp"
#include "support/fake_app.hpp"
#include "support/scratch_dir.hpp"
#include "support/ws_server.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using lumra::testing::WsConnection;
using lumra::testing::WsServer;

// Counts `chat` events and keeps the time of the latest, without storing them.
class CountingApp : public lumra::testing::FakeAppHandle {
 public:
  // The program's own runtime size (max(2, cores) workers) unless told otherwise.
  explicit CountingApp(std::size_t workers = 0)
      : FakeAppHandle({.workers = workers, .blocking_threads = 8}) {}

  // The chat state whose batches the bench's page acknowledges as they arrive.
  std::weak_ptr<lumra::chat::ChatState> page;

  void emit(std::string_view event, std::string payload) override {
    // A batch is {"frames":[texts…],"batch":n}; the bench's texts hold no quotes, so each is
    // two, beside the four of the two names.
    std::size_t frames = 1;
    std::uint64_t batch = 0;
    if (event == "chat" && payload.starts_with(R"({"frames":[)")) {
      frames = (static_cast<std::size_t>(std::count(payload.begin(), payload.end(), '"')) - 4) / 2;
      batch = std::strtoull(payload.c_str() + payload.rfind(':') + 1, nullptr, 10);
    }
    if (auto chat = page.lock(); chat && batch != 0) chat->page_flow.acknowledge(batch);
    std::lock_guard lock(mutex_);
    if (event == "chat") {
      ++chat_events_;
      chats_ += frames;
      last_ = Clock::now();
      // Wakes the waiter only when its count is reached, so that the bench's own waiting
      // costs the emitting thread nothing on the other frames.
      if (chats_ >= wanted_) changed_.notify_all();
    } else {
      ++others_;
      changed_.notify_all();
    }
  }

  // Waits until `count` chat events came; the time of the last one, or none on time-out.
  std::optional<Clock::time_point> wait_chats(std::size_t count, std::chrono::seconds limit = 60s) {
    std::unique_lock lock(mutex_);
    wanted_ = count;
    if (!changed_.wait_for(lock, limit, [&] { return chats_ >= count; })) return std::nullopt;
    return last_;
  }
  std::size_t chat_events() {
    std::lock_guard lock(mutex_);
    return chat_events_;
  }
  bool wait_other(std::size_t count, std::chrono::seconds limit = 10s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return others_ >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t chats_ = 0;
  std::size_t chat_events_ = 0;
  std::size_t others_ = 0;
  std::size_t wanted_ = 0;
  Clock::time_point last_;
};

// The server's side of the latency runs: sends one frame each time the bench asks.
struct Trigger {
  std::mutex mutex;
  std::condition_variable changed;
  int asked = 0;
  bool done = false;
  std::vector<Clock::time_point> sent;

  // On the server's thread: waits for the next request; false when done.
  bool next(int already) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return done || asked > already; });
    return !done;
  }
  void ask() {
    std::lock_guard lock(mutex);
    ++asked;
    changed.notify_all();
  }
  void finish() {
    std::lock_guard lock(mutex);
    done = true;
    changed.notify_all();
  }
};

double median_us(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}
double percentile_us(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

std::size_t g_workers = 0;

double peak_rss_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// The program's main thread as far as frames go: runs what the task posts, and notes its
// longest turn. It looks for work every 20 us, which the latency figures include (the
// program's event loop is woken instead).
class MainThread {
 public:
  explicit MainThread(CountingApp& app)
      : thread_([this, &app] {
          while (!stop_) {
            const auto start = Clock::now();
            if (app.drain_main() == 0) {
              std::this_thread::sleep_for(20us);
              continue;
            }
            longest_ = std::max(longest_.load(), std::chrono::duration<double, std::milli>(Clock::now() - start).count());
          }
        }) {}
  ~MainThread() {
    stop_ = true;
    thread_.join();
  }
  double longest_ms() const { return longest_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<double> longest_{0};
  std::thread thread_;
};

lumra::chat::SocketOptions options() {
  lumra::chat::SocketOptions o;
  o.ping = 3600s;  // one ping at the start, none during the runs
  o.silence = 3600s;
  return o;
}

std::shared_ptr<lumra::chat::ChatState> chat_for(const WsServer& server, const std::filesystem::path& dir) {
  return std::make_shared<lumra::chat::ChatState>(*lumra::base::parse_url(server.server_url()), dir,
                                                  lumra::chat::Session{"bench-token", "d", 1});
}

boost::asio::awaitable<void> connect(std::shared_ptr<CountingApp> app,
                                     std::shared_ptr<lumra::chat::ChatState> chat) {
  (void)co_await lumra::chat::socket_connect(app, chat, options());
}

void throughput(std::size_t frames) {
  const std::string head = R"({"type":"message","body":")", tail = R"("})";
  const std::string frame = head + std::string(1024 - head.size() - tail.size(), 'x') + tail;
  std::atomic<Clock::rep> first_write{0};
  WsServer server([&](WsConnection& c) {
    if (!c.read_request() || !c.accept()) return;
    (void)c.read();  // the first ping
    first_write = Clock::now().time_since_epoch().count();
    for (std::size_t i = 0; i < frames; ++i) c.send_text(frame);
    c.hold(60s);
  });
  lumra::testing::ScratchDir dir;
  auto app = std::make_shared<CountingApp>(g_workers);
  MainThread main_thread(*app);
  auto chat = chat_for(server, dir.path());
  app->page = chat;
  boost::asio::co_spawn(app->runtime().io(), connect(app, chat), boost::asio::detached);
  const auto last = app->wait_chats(frames);
  if (!last) {
    std::fprintf(stderr, "socket_bench: the frames did not all arrive\n");
    std::exit(1);
  }
  const double seconds =
      std::chrono::duration<double>(*last - Clock::time_point(Clock::duration(first_write.load()))).count();
  std::printf("throughput: %zu frames of %zu bytes in %.3f s = %.0f frames/s (%.1f MiB/s)\n", frames,
              frame.size(), seconds, static_cast<double>(frames) / seconds,
              static_cast<double>(frames * frame.size()) / seconds / (1024.0 * 1024.0));
  // The task must not emit into the handle while it is being destroyed.
  app->runtime().shutdown();
  server.stop();

  // The same frames read by a bare blocking client: what the server and loopback allow.
  std::atomic<Clock::rep> bare_first{0};
  WsServer bare_server([&](WsConnection& c) {
    if (!c.read_request() || !c.accept()) return;
    bare_first = Clock::now().time_since_epoch().count();
    for (std::size_t i = 0; i < frames; ++i) c.send_text(frame);
    c.hold(60s);
  });
  namespace websocket = boost::beast::websocket;
  boost::asio::io_context io;
  websocket::stream<boost::asio::ip::tcp::socket> ws(io);
  ws.next_layer().connect({boost::asio::ip::make_address("127.0.0.1"), bare_server.port()});
  ws.handshake("127.0.0.1", std::string(lumra::chat::SOCKET_PATH));
  boost::beast::flat_buffer buffer;
  for (std::size_t i = 0; i < frames; ++i) {
    buffer.clear();
    ws.read(buffer);
  }
  const double bare_seconds =
      std::chrono::duration<double>(Clock::now() - Clock::time_point(Clock::duration(bare_first.load())))
          .count();
  std::printf("bare blocking reader: %.0f frames/s\n", static_cast<double>(frames) / bare_seconds);
  boost::system::error_code ignored;
  ws.next_layer().close(ignored);
  bare_server.stop();
}

void latency(int rounds) {
  const std::string frame(1024, 'y');
  Trigger trigger;
  WsServer server([&](WsConnection& c) {
    if (!c.read_request() || !c.accept()) return;
    for (int i = 0; trigger.next(i); ++i) {
      {
        std::lock_guard lock(trigger.mutex);
        trigger.sent.push_back(Clock::now());
      }
      c.send_text(frame);
    }
  });
  lumra::testing::ScratchDir dir;
  auto app = std::make_shared<CountingApp>(g_workers);
  MainThread main_thread(*app);
  auto chat = chat_for(server, dir.path());
  app->page = chat;
  boost::asio::co_spawn(app->runtime().io(), connect(app, chat), boost::asio::detached);
  app->wait_other(1);  // "open"
  std::vector<double> through_task;
  for (int i = 0; i < rounds; ++i) {
    trigger.ask();
    const auto arrived = app->wait_chats(static_cast<std::size_t>(i) + 1);
    if (!arrived) std::exit(1);
    std::lock_guard lock(trigger.mutex);
    through_task.push_back(std::chrono::duration<double, std::micro>(*arrived - trigger.sent[i]).count());
  }
  trigger.finish();
  app->runtime().shutdown();
  server.stop();

  // The same frames read by a bare blocking client on the bench's thread.
  Trigger bare_trigger;
  WsServer bare_server([&](WsConnection& c) {
    if (!c.read_request() || !c.accept()) return;
    for (int i = 0; bare_trigger.next(i); ++i) {
      {
        std::lock_guard lock(bare_trigger.mutex);
        bare_trigger.sent.push_back(Clock::now());
      }
      c.send_text(frame);
    }
  });
  namespace websocket = boost::beast::websocket;
  boost::asio::io_context io;
  websocket::stream<boost::asio::ip::tcp::socket> ws(io);
  ws.next_layer().connect({boost::asio::ip::make_address("127.0.0.1"), bare_server.port()});
  ws.handshake("127.0.0.1", std::string(lumra::chat::SOCKET_PATH));
  std::vector<double> bare;
  for (int i = 0; i < rounds; ++i) {
    bare_trigger.ask();
    boost::beast::flat_buffer buffer;
    ws.read(buffer);
    const auto arrived = Clock::now();
    std::lock_guard lock(bare_trigger.mutex);
    bare.push_back(std::chrono::duration<double, std::micro>(arrived - bare_trigger.sent[i]).count());
  }
  bare_trigger.finish();
  boost::system::error_code ignored;
  ws.next_layer().close(ignored);
  bare_server.stop();

  std::printf("latency of one 1 KiB frame, server write to event (%d rounds): median %.1f us, p99 %.1f us\n",
              rounds, median_us(through_task), percentile_us(through_task, 0.99));
  std::printf("bare blocking reader, server write to read: median %.1f us, p99 %.1f us\n", median_us(bare),
              percentile_us(bare, 0.99));
  std::printf("added by the socket task: median %.1f us\n", median_us(through_task) - median_us(bare));
}

}  // namespace

void hostile_large_frames() {
  const std::string frame(16u << 20, '\x01');
  WsServer server([&](WsConnection& c) {
    if (!c.read_request() || !c.accept()) return;
    for (int i = 0; i < 20; ++i) c.send_text(frame);
    c.send_close(1000, "");
  });
  lumra::testing::ScratchDir dir;
  auto app = std::make_shared<CountingApp>(g_workers);
  MainThread main_thread(*app);
  auto chat = chat_for(server, dir.path());
  app->page = chat;
  const auto start = Clock::now();
  boost::asio::co_spawn(app->runtime().io(), connect(app, chat), boost::asio::detached);
  const bool answered = app->wait_other(2, 300s);  // "open", then "closed"
  std::printf("20 frames of 16 MiB of control characters: %s after %.2f s, peak RSS %.0f MiB, "
              "longest main-thread turn %.1f ms\n",
              answered ? "closed" : "no answer", std::chrono::duration<double>(Clock::now() - start).count(),
              peak_rss_mib(), main_thread.longest_ms());
  app->runtime().shutdown();
  server.stop();
}

void hostile_frame_flood() {
  constexpr std::size_t kPerSecond = 100'000, kSeconds = 10;
  // As long as a typing frame; without quotes, so that the counting above holds.
  const std::string frame = "typing frame from a server that floods";
  WsServer server([&](WsConnection& c) {
    if (!c.read_request() || !c.accept()) return;
    const auto start = Clock::now();
    for (std::size_t i = 0; i < kPerSecond * kSeconds; ++i) {
      c.send_text(frame);
      // Paced per thousand frames.
      if (i % 1000 == 999) std::this_thread::sleep_until(start + std::chrono::microseconds(i * 10));
    }
    c.hold(120s);
  });
  lumra::testing::ScratchDir dir;
  auto app = std::make_shared<CountingApp>(g_workers);
  MainThread main_thread(*app);
  auto chat = chat_for(server, dir.path());
  app->page = chat;
  const auto start = Clock::now();
  boost::asio::co_spawn(app->runtime().io(), connect(app, chat), boost::asio::detached);
  const auto last = app->wait_chats(kPerSecond * kSeconds, 120s);
  std::printf("100,000 frames/s for 10 s: %s in %zu chat events after %.2f s, peak RSS %.0f MiB, "
              "longest main-thread turn %.1f ms\n",
              last ? "all arrived" : "not all arrived", app->chat_events(),
              std::chrono::duration<double>((last ? *last : Clock::now()) - start).count(), peak_rss_mib(),
              main_thread.longest_ms());
  app->runtime().shutdown();
  server.stop();
}

int main(int argc, char** argv) {
  // `hostile large` or `hostile flood` alone, so that the peak memory is that run's own.
  if (argc > 1 && std::string(argv[1]) == "hostile") {
    const std::string which = argc > 2 ? argv[2] : "";
    g_workers = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 0;
    if (which != "flood") hostile_large_frames();
    if (which != "large") hostile_frame_flood();
    return 0;
  }
  const std::size_t frames = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 50'000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 2'000;
  g_workers = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 0;
  std::printf("runtime workers: %s\n", g_workers == 0 ? "max(2, cores), as the program" : argv[3]);
  throughput(frames);
  latency(rounds);
  return 0;
}
