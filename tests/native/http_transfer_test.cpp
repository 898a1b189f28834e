// The shared HTTP exchange's pieces that every client relies on: which header values may go
// on the wire, and the two body sinks' bounds.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "base/http_transfer.hpp"
#include "support/scratch_dir.hpp"
#include "support/updates.hpp"

namespace lumra::base {
namespace {

TEST(HttpTransfer, HeaderValues) {
  struct Case {
    std::string value;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"Bearer abc.DEF-123_~+/=", true},
      {"a\tb c", true},
      {"caf\xc3\xa9 \xff", true},  // bytes of 0x80 and above go as they are
      {"a\r\nX-Injected: 1", false},
      {"a\nb", false},
      {"a\rb", false},
      {std::string("a\0b", 3), false},
      {"a\x1f", false},
      {"a\x7f", false},
  };
  for (const Case& c : cases) EXPECT_EQ(valid_header_value(c.value), c.valid) << c.value;
}

TEST(HttpTransfer, FindHeaderIgnoresCaseAndTakesTheFirst) {
  const HttpHeaders headers{{"Content-Type", "text/html"}, {"location", "/a"}, {"Location", "/b"}};
  EXPECT_EQ(find_header(headers, "content-type"), "text/html");
  EXPECT_EQ(find_header(headers, "LOCATION"), "/a");
  EXPECT_FALSE(find_header(headers, "content").has_value());
  EXPECT_FALSE(find_header(headers, "content-type-x").has_value());
}

TEST(HttpTransfer, MemoryBodyStopsAtItsBound) {
  struct Case {
    const char* name;
    bool keep_prefix;
    std::vector<std::string> chunks;
    std::string kept;
    bool over;
    std::size_t taken;  // chunks accepted
  };
  const Case cases[] = {
      {"exactly the bound", false, {"abc", "de"}, "abcde", false, 2},
      {"over, dropped", false, {"abc", "def"}, "abc", true, 1},
      {"over, prefix kept", true, {"abc", "def"}, "abcde", true, 1},
      {"one chunk over", true, {"abcdefgh"}, "abcde", true, 0},
  };
  for (const Case& c : cases) {
    std::string bytes;
    MemoryBody<std::string> body{bytes, 5, c.keep_prefix};
    std::size_t taken = 0;
    for (const std::string& chunk : c.chunks) {
      if (!body(chunk)) break;
      ++taken;
    }
    EXPECT_EQ(bytes, c.kept) << c.name;
    EXPECT_EQ(body.over, c.over) << c.name;
    EXPECT_EQ(taken, c.taken) << c.name;
  }
  std::string unbounded;
  MemoryBody<std::string> any{unbounded, 0};
  EXPECT_TRUE(any(std::string(1 << 20, 'x')));
  EXPECT_EQ(unbounded.size(), 1u << 20);
}

TEST(HttpTransfer, FileBodyWritesAsItGoesAndStopsAtItsBound) {
  lumra::testing::ScratchDir dir;
  const auto path = dir.path() / "body";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  FileBody body{fd, 10};
  EXPECT_TRUE(body("hello "));
  EXPECT_EQ(lumra::testing::read_whole(path), "hello ");  // on disk before the body ends
  EXPECT_TRUE(body("wor"));
  EXPECT_FALSE(body("ld!"));  // 12 bytes would pass the bound of 10
  EXPECT_TRUE(body.over);
  EXPECT_EQ(body.written, 9u);
  EXPECT_EQ(lumra::testing::read_whole(path), "hello wor");
  ::close(fd);

  // A descriptor the disk will not write to: the reading stops with the system's reason.
  const int read_only = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(read_only, 0);
  FileBody refused{read_only, 0};
  EXPECT_FALSE(refused("x"));
  EXPECT_EQ(refused.write_error, EBADF);
  EXPECT_FALSE(refused.over);
  ::close(read_only);
}

}  // namespace
}  // namespace lumra::base
