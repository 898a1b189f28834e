// Files: whole-file reads, atomic replacement and exclusive creation. Failures carry the
// system's own error text ("No such file or directory") and its error number.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace lumra::base {

// The system's error text for an error number.
std::string system_error_text(int error_number);

// The whole content of a file. On failure `*error_number` (when given) receives errno, so
// that callers can tell a missing file (ENOENT) from one they may not read.
Result<std::string> read_file(const std::filesystem::path& path, int* error_number = nullptr);

// Replaces the file's whole content atomically: a temporary file in the same folder, created
// with mode 0600, written, flushed to disk, then renamed over the target; the folder is then
// flushed too. A reader sees the old content or the new, never a part. An existing target
// that this process may not write is refused (EACCES), as an in-place write would be.
Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view bytes);

// Removes what killed atomic writes of the named files left in `folder`: their temporary files
// (".<name>.XXXXXX", six letters or digits). Meant for start-up, before anything writes; other
// files are left alone. Answers how many were removed.
std::size_t remove_stale_temporaries(const std::filesystem::path& folder,
                                     std::initializer_list<std::string_view> names);

// Creates a new file and writes it whole: never replaces a file and never follows a link at
// the last component. EEXIST in `*error_number` means the name is taken; a file left half
// written by a failed write is removed.
Result<void> create_file_exclusive(const std::filesystem::path& path, std::string_view bytes,
                                   mode_t mode = 0600, int* error_number = nullptr);

// A file without a name in `folder` (or, where the folder cannot hold one, in the system's
// temporary folder), open for reading and writing by this process only; it is gone when its
// descriptor is closed. Answers the descriptor.
Result<int> open_anonymous_file(const std::filesystem::path& folder);

// Makes a folder reachable by its owner only (0700) when it grants more.
Result<void> restrict_folder(const std::filesystem::path& folder);

// What move_file_to_new_place did.
enum class FileMove {
  nothing_there,    // nothing at the old place
  moved,            // the old file is now at the new place, and gone from the old one
  new_place_taken,  // something is at the new place already: it stands, the old file stays
  not_a_file,       // the old place holds a link, a folder or the like: left alone, unread
  failed,           // the move failed; the old file stays as it was
};

// Moves the regular file at `from` to `to` (an older version's place of a file to its new
// one). Never replaces anything at `to`, never follows a link at either place, and removes
// the old file only once its content is whole at the new place (across file systems: copied,
// flushed, then removed). Files larger than `most_bytes` are not copied across file systems.
FileMove move_file_to_new_place(const std::filesystem::path& from, const std::filesystem::path& to,
                                std::size_t most_bytes = 64 * 1024);

}  // namespace lumra::base
