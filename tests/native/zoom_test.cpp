// The page's zoom: its steps and the file that keeps it across starts, written by us or not.
#include "chat/zoom.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

namespace lumra::chat {
namespace {

TEST(Zoom, StepsUpAndDownAndStopsAtTheEnds) {
  struct Row {
    const char* what;
    double from;
    int direction;
    double expected;
  };
  // 1.3 lies between the steps 1.25 and 1.5, so each direction goes to the nearest step on its
  // side. Direction 0 gives 1.0 from anywhere, and a value that is not a number counts as 1.0
  // before the step is taken.
  const std::vector<Row> rows{
      {"up from the actual size", 1.0, 1, 1.1},
      {"down from the actual size", 1.0, -1, 0.9},
      {"up from a step", 1.25, 1, 1.5},
      {"between steps, up to the next", 1.3, 1, 1.5},
      {"between steps, down to the one below", 1.3, -1, 1.25},
      {"the largest stays", 3.0, 1, 3.0},
      {"beyond the largest comes down", 9.0, -1, 3.0},
      {"the smallest stays", 0.5, -1, 0.5},
      {"back to the actual size", 2.5, 0, 1.0},
      {"not a number: up from the actual size", std::numeric_limits<double>::quiet_NaN(), 1, 1.1},
  };
  for (const Row& row : rows) EXPECT_DOUBLE_EQ(next_zoom(row.from, row.direction), row.expected) << row.what;
  // From the smallest to the largest, every step once, and back down the same way.
  std::vector<double> up{0.5};
  // An end step returns itself, which ends the walk; the limit of 20 leaves room for the 13 steps
  // and stops a faulty cycle from looping forever.
  while (up.size() < 20 && next_zoom(up.back(), 1) != up.back()) {
    up.push_back(next_zoom(up.back(), 1));
  }
  EXPECT_EQ(up, (std::vector<double>{0.5, 0.67, 0.75, 0.8, 0.9, 1.0, 1.1, 1.25, 1.5, 1.75, 2.0, 2.5, 3.0}));
  std::vector<double> down{3.0};
  while (down.size() < 20 && next_zoom(down.back(), -1) != down.back()) {
    down.push_back(next_zoom(down.back(), -1));
  }
  // Read backwards, the way down must match the way up exactly.
  EXPECT_EQ(std::vector<double>(down.rbegin(), down.rend()), up);
}

TEST(Zoom, TheFileHoldsAStepOrCountsAsTheActualSize) {
  struct Row {
    const char* what;
    std::string bytes;
    double expected;
  };
  // The file holds whole percents: "125" means 1.25, while "1.25" is refused for its point and
  // "123" because no step has that value.
  const std::vector<Row> rows{
      {"a step", "125", 1.25},
      {"with a line end", "150\n", 1.5},
      {"the smallest", "50", 0.5},
      {"not a step", "123", 1.0},
      {"a huge number", "99999999999999999999", 1.0},
      {"negative", "-125", 1.0},
      {"a fraction", "1.25", 1.0},
      {"words after", "125 percent", 1.0},
      {"empty", "", 1.0},
      {"not UTF-8", "\xff\xfe", 1.0},
  };
  for (const Row& row : rows) EXPECT_DOUBLE_EQ(zoom_from_file_text(row.bytes), row.expected) << row.what;
  // 0.67 and 1.1 have no exact binary form, so this shows that going through text loses nothing.
  for (const double step : {0.5, 0.67, 0.9, 1.0, 1.1, 1.75, 3.0})
    EXPECT_DOUBLE_EQ(zoom_from_file_text(zoom_file_text(step)), step) << step;
}

TEST(Zoom, ReadingTheFileFromDisk) {
  // The process id keeps test runs at the same time out of each other's folder.
  const auto folder = std::filesystem::temp_directory_path() / ("lumra-zoom-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  const auto file = folder / std::string(kZoomFileName);
  EXPECT_DOUBLE_EQ(read_zoom_file(file), 1.0) << "missing";
  std::ofstream(file) << "175";
  EXPECT_DOUBLE_EQ(read_zoom_file(file), 1.75) << "written";
  // 1 << 20 is 1,048,576 digits; opening the stream first empties the file, so "175" is gone.
  std::ofstream(file) << std::string(1 << 20, '1');
  EXPECT_DOUBLE_EQ(read_zoom_file(file), 1.0) << "a large file is not ours";
  std::filesystem::remove(file);
  // Works only because the regular file of that name was removed first.
  std::filesystem::create_directory(file);
  EXPECT_DOUBLE_EQ(read_zoom_file(file), 1.0) << "a folder in its place";
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace lumra::chat
