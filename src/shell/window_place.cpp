// Window "main"'s kept place: the rule that picks where it opens, its file, and the watcher
// that writes it.
#include "shell/window_place.hpp"

#include <QCoreApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QPointer>
#include <QScreen>
#include <QTimer>
#include <QWidget>
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <fstream>
#include <vector>

#include "base/files.hpp"

namespace lumra::shell {
namespace {

// Carries a window's place from one run to the next as a single line of text. At start the file is
// read and parsed, place_window fits the result to the present screens, and the window gets that
// frame before a Keeper object begins to watch it. The Keeper then turns the window's events into
// delayed or immediate writes of the same text format. The two limits below bound what the parser
// accepts, which keeps the int sums on a kept frame small: at most 1000000 + 100000 for a right or
// bottom edge.
constexpr int kMostSide = 100000;
constexpr int kMostCoordinate = 1000000;
// Bursts of moves and resizes (a drag) are written once they settle.
constexpr int kWriteDelayMs = 500;

// The shared area, or 0 when the rectangles lie apart or only touch. It is 64-bit because two
// sides of 100000 multiply to 10000000000, beyond int. A frame at x 1800, 800 wide, against a
// screen at x 0, 1920 wide, shares min(2600, 1920) - 1800 = 120 columns.
std::int64_t overlap(const Frame& a, const Frame& b) {
  const std::int64_t w = std::int64_t{std::min(a.x + a.width, b.x + b.width)} - std::max(a.x, b.x);
  const std::int64_t h = std::int64_t{std::min(a.y + a.height, b.y + b.height)} - std::max(a.y, b.y);
  // Both extents are tested because two negative ones would multiply to a positive area.
  return w > 0 && h > 0 ? w * h : 0;
}

// Sides are cut to the screen first, so the margins can't go negative. A width of 1200 on a 1920
// wide screen at x 0 gives x 360.
Frame centred(const Frame& screen, int width, int height) {
  const int w = std::min(width, screen.width), h = std::min(height, screen.height);
  return {screen.x + (screen.width - w) / 2, screen.y + (screen.height - h) / 2, w, h};
}

}  // namespace

std::string window_place_text(const WindowPlace& place) {
  const Frame& f = place.frame;
  return std::to_string(f.x) + " " + std::to_string(f.y) + " " + std::to_string(f.width) + " " +
         std::to_string(f.height) + " " + (place.maximised ? "1" : "0");
}

std::optional<WindowPlace> window_place_from_text(std::string_view text) {
  std::int64_t numbers[5];
  const char* at = text.data();
  const char* const end = text.data() + text.size();
  for (int i = 0; i < 5; ++i) {
    if (i > 0) {
      // Exactly one space separates the numbers; from_chars skips no white space, so a second
      // space fails there.
      if (at == end || *at != ' ') return std::nullopt;
      ++at;
    }
    const auto [next, failure] = std::from_chars(at, end, numbers[i]);
    if (failure != std::errc()) return std::nullopt;
    at = next;
  }
  if (at != end && !(at + 1 == end && *at == '\n')) return std::nullopt;
  // The ranges are checked on the 64-bit values, before the casts to int below could change them.
  const auto coordinate = [](std::int64_t v) { return v >= -kMostCoordinate && v <= kMostCoordinate; };
  const auto side = [](std::int64_t v) { return v >= 1 && v <= kMostSide; };
  if (!coordinate(numbers[0]) || !coordinate(numbers[1]) || !side(numbers[2]) || !side(numbers[3])) return std::nullopt;
  if (numbers[4] != 0 && numbers[4] != 1) return std::nullopt;
  return WindowPlace{{static_cast<int>(numbers[0]), static_cast<int>(numbers[1]), static_cast<int>(numbers[2]),
                      static_cast<int>(numbers[3])},
                     numbers[4] == 1};
}

std::optional<WindowPlace> read_window_place(const std::filesystem::path& path) {
  try {
    std::ifstream file(path, std::ios::binary);
    if (!file) return std::nullopt;
    // The file holds a few dozen bytes; a larger one is not ours.
    char buffer[129];
    file.read(buffer, sizeof buffer);
    // A short read sets the fail bit as well as end of file, so only bad() counts as an error.
    // Filling all 129 bytes means the file is longer than the 128 accepted.
    if (file.bad() || file.gcount() >= static_cast<std::streamsize>(sizeof buffer)) return std::nullopt;
    return window_place_from_text(std::string_view(buffer, static_cast<std::size_t>(file.gcount())));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

WindowPlace place_window(const std::optional<WindowPlace>& kept, std::span<const Frame> screens, int default_width,
                         int default_height, int min_width, int min_height) {
  // With no screen there is nothing to fit to, and front() below needs at least one.
  if (screens.empty()) return {{0, 0, default_width, default_height}, false};
  const Frame* home = nullptr;
  std::int64_t most = 0;
  if (kept) {
    for (const Frame& screen : screens) {
      const std::int64_t shared = overlap(kept->frame, screen);
      // Strictly greater, so a tie goes to the earlier screen and a frame that touches no screen
      // leaves home null.
      if (shared > most) {
        most = shared;
        home = &screen;
      }
    }
  }
  if (home == nullptr) return {centred(screens.front(), default_width, default_height), false};
  // Shrunk to the screen (never below the least size), then moved fully onto it.
  Frame f = kept->frame;
  // The least size is itself capped at the screen, so the result never exceeds it and the clamps
  // below get an upper bound no lower than their lower one. On a 1920 wide screen with a least
  // width of 400, 3000 becomes 1920 and 200 becomes 400.
  f.width = std::max(std::min(f.width, home->width), std::min(min_width, home->width));
  f.height = std::max(std::min(f.height, home->height), std::min(min_height, home->height));
  // A frame 800 wide at x 1800 on a 1920 wide screen at x 0 moves to 1120.
  f.x = std::clamp(f.x, home->x, home->x + home->width - f.width);
  f.y = std::clamp(f.y, home->y, home->y + home->height - f.height);
  return {f, kept->maximised};
}

bool restore_and_keep_window_place(QWidget& window, const std::filesystem::path& file, int default_width,
                                   int default_height) {
  std::vector<Frame> screens;
  const auto add = [&screens](const QScreen* screen) {
    const QRect a = screen->availableGeometry();
    screens.push_back({a.x(), a.y(), a.width(), a.height()});
  };
  // The primary screen goes first because place_window centres the default size on the first
  // entry.
  if (QScreen* primary = QGuiApplication::primaryScreen()) add(primary);
  for (QScreen* screen : QGuiApplication::screens())
    if (screen != QGuiApplication::primaryScreen()) add(screen);
  const QSize least = window.minimumSizeHint().expandedTo(window.minimumSize());
  const std::optional<WindowPlace> kept = read_window_place(file);
  const WindowPlace place =
      place_window(kept, screens, default_width, default_height, least.width(), least.height());
  // The normal frame is set before the maximised state, so the window has a size to return to.
  window.setGeometry(place.frame.x, place.frame.y, place.frame.width, place.frame.height);
  if (place.maximised) window.setWindowState(window.windowState() | Qt::WindowMaximized);

  // The watcher lives as long as the window.
  class Keeper : public QObject {
   public:
    Keeper(QWidget& watched, std::filesystem::path path) : QObject(&watched), window_(&watched), path_(std::move(path)) {
      timer_.setSingleShot(true);
      timer_.setInterval(kWriteDelayMs);
      QObject::connect(&timer_, &QTimer::timeout, this, [this] { write(); });
      QObject::connect(qApp, &QCoreApplication::aboutToQuit, this, [this] { write(); });
      watched.installEventFilter(this);
    }

   protected:
    bool eventFilter(QObject* object, QEvent* event) override {
      if (object == window_) {
        switch (event->type()) {
          case QEvent::Move:
          case QEvent::Resize:
          case QEvent::WindowStateChange:
            // Each event restarts the single-shot timer, so the write comes 500 ms after the last
            // one. Events before the window is visible start nothing.
            if (window_->isVisible()) timer_.start();
            break;
          case QEvent::Show:
            shown_ = true;
            break;
          case QEvent::Hide:
          case QEvent::Close:
            write();
            break;
          default:
            break;
        }
      }
      // The filter only observes; returning true would keep the event from the window.
      return false;
    }

   private:
    void write() {
      timer_.stop();
      // Before it first shows, the window has no place of its own; minimised or full screen,
      // the place kept is the one it had before.
      if (!window_ || !shown_ || window_->isMinimized() || window_->isFullScreen()) return;
      const bool maximised = window_->isMaximized();
      // A maximised window's geometry() is the maximised size, so the frame it returns to is saved
      // instead.
      const QRect normal = maximised ? window_->normalGeometry() : window_->geometry();
      if (normal.width() <= 0 || normal.height() <= 0) return;
      const std::string text =
          window_place_text({{normal.x(), normal.y(), normal.width(), normal.height()}, maximised});
      if (text == written_) return;
      // Remembered only on success, so after a failed write the next trigger tries the same text
      // again.
      if (base::write_file_atomic(path_, text).ok()) written_ = text;
    }

    QPointer<QWidget> window_;
    std::filesystem::path path_;
    QTimer timer_;
    std::string written_;
    bool shown_ = false;
  };
  new Keeper(window, file);
  // The same overlap test that picks a home screen in place_window, so this is true exactly when
  // the kept frame was used, even if it was shrunk or moved.
  return kept && std::any_of(screens.begin(), screens.end(),
                             [&](const Frame& screen) { return overlap(kept->frame, screen) > 0; });
}

}  // namespace lumra::shell
