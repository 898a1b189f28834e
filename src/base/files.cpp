// Files: whole-file reads, atomic replacement and exclusive creation on POSIX calls.
#include "base/files.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

namespace lumra::base {

namespace {

// Closes a descriptor once; keeps errno of the failure that matters.
class Descriptor {
 public:
  // Takes ownership of `fd`. A negative value, as a failed open gives, is accepted and never
  // closed.
  explicit Descriptor(int fd) : fd_(fd) {}
  // A copy would close the same number twice, and by then it might belong to another file.
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) {
      // Callers may still need the errno of the call that failed, and close could overwrite it on
      // the way out.
      const int saved = errno;
      ::close(fd_);
      errno = saved;
    }
  }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Closes now and reports the close's own failure (a deferred write error shows up here).
  int close_checked() {
    const int rc = ::close(fd_);
    // Cleared even when the close failed, so that the destructor does not close the number again.
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

// Takes the number by value, so a caller's errno is captured before later calls can change it.
// `out` may be null.
Error failure(int error_number, int* out) {
  if (out) *out = error_number;
  return error(system_error_text(error_number));
}

// Writes all bytes, retrying short writes and interruptions; 0 or errno.
int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // A short write leaves the remainder in `bytes`, and the next round continues from there.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

}  // namespace

std::string system_error_text(int error_number) {
  char buffer[256];
  // GNU strerror_r answers a pointer that may or may not be the buffer.
  const char* text = ::strerror_r(error_number, buffer, sizeof buffer);
  return text ? std::string(text) : "Unknown error " + std::to_string(error_number);
}

Result<std::string> read_file(const std::filesystem::path& path, int* error_number) {
  Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return failure(errno, error_number);
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return failure(errno, error_number);
  // Opening a folder for reading succeeds on Linux, so it is refused here with the error a read
  // would give.
  if (S_ISDIR(info.st_mode)) return failure(EISDIR, error_number);
  std::string content;
  // The size is only a hint for the allocation. The loop reads until end of file, because a file
  // may change meanwhile or report size 0 despite having content, as those under /proc do.
  if (info.st_size > 0) content.reserve(static_cast<std::size_t>(info.st_size));
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failure(errno, error_number);
    }
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
  }
  if (error_number) *error_number = 0;
  return content;
}

Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view bytes) {
  // The target's own permission still counts, as it would for a write in place.
  if (::access(path.c_str(), F_OK) == 0 && ::access(path.c_str(), W_OK) != 0) return failure(errno, nullptr);

  // A bare file name has an empty parent path, which cannot be opened for the flush at the end;
  // "." names the same folder.
  const std::filesystem::path folder =
      path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  // Same folder, hence same file system, which rename requires. is_temporary_of recognises this
  // exact shape, so the two must change together.
  std::string pattern = (folder / ("." + path.filename().string() + ".XXXXXX")).string();
  // mkostemp writes the chosen name over the X's, so it needs a writable buffer ending in a null
  // character.
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  // mkstemp creates the file with mode 0600 and O_EXCL.
  Descriptor fd(::mkostemp(name.data(), O_CLOEXEC));
  if (!fd.valid()) return failure(errno, nullptr);
  const std::string temporary(name.data());

  // Used for each failure once the temporary exists. The error number arrives by value, so the
  // unlink cannot disturb it.
  const auto abandon = [&](int error_number) {
    ::unlink(temporary.c_str());
    return failure(error_number, nullptr);
  };
  if (const int e = write_all(fd.get(), bytes)) return abandon(e);
  // The content must reach the disk before the rename; otherwise a crash could leave the target's
  // name on an empty or partial file.
  if (::fsync(fd.get()) != 0) return abandon(errno);
  if (fd.close_checked() != 0) return abandon(errno);
  if (::rename(temporary.c_str(), path.c_str()) != 0) return abandon(errno);

  // The rename itself is durable once the folder is flushed; a failure here loses nothing.
  Descriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.valid()) ::fsync(dir.get());
  return {};
}

namespace {

bool is_temporary_of(std::string_view file, std::string_view name) {
  constexpr std::size_t kSuffix = 6;
  // The 2 stands for the two dots: for "settings.json" (13 characters) only names of 13 + 2 + 6 =
  // 21 can match. Testing the size first also keeps the indexing below in range.
  if (file.size() != name.size() + 2 + kSuffix || file.front() != '.') return false;
  if (file.substr(1, name.size()) != name || file[name.size() + 1] != '.') return false;
  for (const char c : file.substr(name.size() + 2)) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum) return false;
  }
  return true;
}

}  // namespace

std::size_t remove_stale_temporaries(const std::filesystem::path& folder,
                                     std::initializer_list<std::string_view> names) {
  std::size_t removed = 0;
  std::error_code ec;
  // With `ec` given, a folder that cannot be opened yields no entries instead of an exception, and
  // the answer is 0.
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    const std::string file = entry.path().filename().string();
    bool ours = false;
    for (const std::string_view name : names) ours = ours || is_temporary_of(file, name);
    std::error_code kind;
    // is_regular_file follows links, so a link to a regular file would pass it; the separate link
    // test excludes that. An entry whose type cannot be read is skipped.
    if (!ours || !entry.is_regular_file(kind) || entry.is_symlink(kind)) continue;
    if (::unlink(entry.path().c_str()) == 0) ++removed;
  }
  return removed;
}

Result<void> create_file_exclusive(const std::filesystem::path& path, std::string_view bytes, mode_t mode,
                                   int* error_number) {
  // O_EXCL makes the check for an existing name and the creation one step. The process's umask may
  // still take bits away from `mode`.
  Descriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  // Returns without an unlink: on EEXIST the file at `path` is someone else's and must stay.
  if (!fd.valid()) return failure(errno, error_number);
  const auto abandon = [&](int e) {
    ::unlink(path.c_str());
    return failure(e, error_number);
  };
  if (const int e = write_all(fd.get(), bytes)) return abandon(e);
  if (::fsync(fd.get()) != 0) return abandon(errno);
  if (fd.close_checked() != 0) return abandon(errno);
  if (error_number) *error_number = 0;
  return {};
}

namespace {

Result<int> anonymous_file_in(const std::filesystem::path& folder) {
  int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  // The caller owns the raw descriptor and must close it.
  if (fd >= 0) return fd;
  // Without O_TMPFILE support: a named file, unlinked at once.
  std::string name = (folder / ".body.XXXXXX").string();
  fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return error(system_error_text(errno));
  ::unlink(name.c_str());
  return fd;
}

}  // namespace

Result<int> open_anonymous_file(const std::filesystem::path& folder) {
  // An empty folder goes straight to the system's temporary folder. When both places are tried,
  // only the second one's error is reported.
  if (!folder.empty()) {
    auto fd = anonymous_file_in(folder);
    if (fd.ok()) return fd;
  }
  std::error_code ignored;
  return anonymous_file_in(std::filesystem::temp_directory_path(ignored));
}

Result<void> restrict_folder(const std::filesystem::path& folder) {
  struct stat info {};
  if (::stat(folder.c_str(), &info) != 0) return failure(errno, nullptr);
  // No bits for group or others, so the mode stays untouched, even one such as 0500.
  if ((info.st_mode & 077) == 0) return {};
  // Removes rights without adding any: 0755 becomes 0700, and 0555 becomes 0500.
  if (::chmod(folder.c_str(), info.st_mode & 0700) != 0) return failure(errno, nullptr);
  return {};
}

FileMove move_file_to_new_place(const std::filesystem::path& from, const std::filesystem::path& to,
                                std::size_t most_bytes) {
  struct stat old_place {};
  // lstat looks at the entry itself, so a link at `from` is seen as a link and turned away by the
  // next test.
  if (::lstat(from.c_str(), &old_place) != 0) return errno == ENOENT ? FileMove::nothing_there : FileMove::failed;
  if (!S_ISREG(old_place.st_mode)) return FileMove::not_a_file;
  struct stat new_place {};
  // A link at `to` counts as taken even when its target does not exist.
  if (::lstat(to.c_str(), &new_place) == 0) return FileMove::new_place_taken;
  // ENOENT also covers a missing parent folder of `to`. No folder is created here, so the rename
  // below then fails.
  if (errno != ENOENT) return FileMove::failed;

  // In one step on one file system; RENAME_NOREPLACE keeps whatever appeared at `to` meanwhile.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return FileMove::moved;
  if (errno == EEXIST) return FileMove::new_place_taken;
  // Only these two errors lead on to the copy; the rest end the move with the old file in place.
  if (errno != EXDEV && errno != EINVAL) return FileMove::failed;

  // Another file system (or one without RENAME_NOREPLACE): copy, then remove the old one.
  Descriptor source(::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!source.valid()) return FileMove::failed;
  struct stat opened {};
  // Checked again on the open descriptor, because the entry at `from` may have been swapped since
  // the lstat. O_NONBLOCK above keeps the open from waiting if it has become a pipe.
  if (::fstat(source.get(), &opened) != 0 || !S_ISREG(opened.st_mode)) return FileMove::failed;
  // Tested before the buffer is allocated, so a large file costs no memory.
  if (static_cast<std::uintmax_t>(opened.st_size) > most_bytes) return FileMove::failed;
  std::string content(static_cast<std::size_t>(opened.st_size) + 1, '\0');
  std::size_t have = 0;
  while (have < content.size()) {
    const ssize_t got = ::read(source.get(), content.data() + have, content.size() - have);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return FileMove::failed;
    if (got == 0) break;
    have += static_cast<std::size_t>(got);
  }
  // It grew while being read: not the small file it was.
  if (have > most_bytes) return FileMove::failed;
  content.resize(have);
  int error_number = 0;
  // Exclusive creation gives the copy the same promise as the rename: something that appeared at
  // `to` meanwhile stands and is reported as taken. The old file's permission bits are passed on.
  if (!create_file_exclusive(to, content, opened.st_mode & 07777, &error_number).ok())
    return error_number == EEXIST ? FileMove::new_place_taken : FileMove::failed;
  ::unlink(from.c_str());
  return FileMove::moved;
}

}  // namespace lumra::base
