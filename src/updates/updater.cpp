// The updater of one check.
#include "updates/updater.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <utility>

#include "base/files.hpp"
#include "base/http_status.hpp"
#include "base/json.hpp"
#include "updates/endpoint.hpp"
#include "updates/signature.hpp"

// Carries one update check from the request to the package's installation. `check_for_update`
// fills in the endpoint, fetches the manifest and yields a descriptor, nothing, or a failure text.
// `download_update` takes that descriptor, streams the installer into a `PackageFile` and hands it
// back once the signature is verified. `install_update` looks at the archive's head and passes the
// installer command to a runner such as `run_program`. The file on disk lives only as long as its
// `PackageFile`, so the caller must keep that object until the installation has returned.
extern char** environ;

namespace lumra::updates {

namespace {

// Goes on behind the inserted text, so a replacement that contains the pattern is not expanded
// again. `from` must not be empty: an empty pattern matches at every position and the loop would
// not end.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  std::size_t at = 0;
  while ((at = text.find(from, at)) != std::string::npos) {
    text.replace(at, from.size(), to);
    at += to.size();
  }
}

// Control characters, "+", DEL and bytes above 127 as "%XX".
std::string encode_version(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The byte must be unsigned: as a negative `char`, a value above 127 would index outside `kHex`.
  // "1.2.0+7" comes out as "1.2.0%2B7", which keeps the plus from being read as a space in a
  // query.
  for (unsigned char c : text) {
    if (c < 0x20 || c == '+' || c >= 0x7F) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string sending_failed(const std::string& url) { return "error sending request for url (" + url + ")"; }
std::string redirect_failed(const std::string& url) {
  return "error following redirect for url (" + url + ")";
}

// What went wrong with an answer's body: it could not be read as the check's document, or it
// broke off (or could not be kept) while it downloaded.
constexpr std::string_view kUndecodableBody = "error decoding response body";
constexpr std::string_view kBrokenBody = "request or response body error";
std::string body_failure(std::string_view what, const std::string& url) {
  return std::string(what) + " for url (" + url + ")";
}

// The failure text of an exchange that brought no whole answer, or none when it did.
std::optional<std::string> exchange_failure(const HttpsResult& answer, const std::string& href,
                                            std::string_view body_failed) {
  // Send and redirect failures name the URL first asked for, a broken body the URL reached after
  // redirects. `response` counts as no failure whatever its status, so callers judge the status
  // themselves.
  switch (answer.kind) {
    case HttpsResult::Kind::send_failed:
      return sending_failed(href);
    case HttpsResult::Kind::redirect_failed:
      return redirect_failed(href);
    case HttpsResult::Kind::body_failed:
      return body_failure(body_failed, answer.final_url);
    case HttpsResult::Kind::response:
      break;
  }
  return std::nullopt;
}

// A Debian package is an ar archive whose first member is "debian-binary".
bool is_debian_package(const std::filesystem::path& file) {
  static constexpr std::string_view kHead = "!<arch>\ndebian-binary";
  // With `O_NOFOLLOW` a symbolic link in the file's place fails to open and so counts as no
  // package.
  const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  char head[kHead.size()];
  std::size_t got = 0;
  // One `read` may bring fewer than the 21 bytes wanted, so the loop gathers them and repeats
  // after a signal. End of file or an error leaves `got` short, and the answer is false.
  while (got < sizeof head) {
    const ssize_t n = ::read(fd, head + got, sizeof head - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return got == sizeof head && std::string_view(head, sizeof head) == kHead;
}

// Shared by `PackageFile::create`, which writes it into folder names, and
// `remove_stale_downloads`, which looks for it. After a change, folders left under the old mark
// are no longer recognised.
constexpr std::string_view kUpdateFolderMark = "-update-";

// A file name part made of the product name and the version, without path separators.
std::string name_part(std::string text) {
  // "a/b" becomes "a_b", so the text stays one path component. The cast keeps bytes above 127 from
  // comparing as negative and being replaced.
  for (char& c : text)
    if (c == '/' || static_cast<unsigned char>(c) < 0x20) c = '_';
  return text;
}

}  // namespace

std::string request_url(const base::Url& endpoint, const base::Semver& current) {
  std::string text = endpoint.href();
  const std::string version = encode_version(current.text());
  const std::string installer(kInstallerKind);
  // The version is the one value that passes through `encode_version`. Both spellings of each
  // placeholder are tried because `href()` may give the braces escaped or plain.
  replace_all(text, "%7B%7Bcurrent_version%7D%7D", version);
  replace_all(text, "%7B%7Btarget%7D%7D", kUpdateTarget);
  replace_all(text, "%7B%7Barch%7D%7D", kUpdateArch);
  replace_all(text, "%7B%7Bbundle_type%7D%7D", installer);
  replace_all(text, "{{current_version}}", version);
  replace_all(text, "{{target}}", kUpdateTarget);
  replace_all(text, "{{arch}}", kUpdateArch);
  replace_all(text, "{{bundle_type}}", installer);
  return text;
}

base::Result<void> check_endpoint(const base::Url& endpoint) {
  if (endpoint.scheme != "https") return base::error(kInsecureEndpoint);
  return {};
}

base::Result<std::optional<UpdateDescriptor>> check_for_update(const base::Url& endpoint,
                                                               const base::Semver& current,
                                                               const UpdaterSettings& settings) {
  const std::string text = request_url(endpoint, current);
  // The filled text is parsed afresh, so the https test below applies to the URL that is really
  // requested and not to the template.
  const base::Result<base::Url> url = parse_update_url(text);
  if (!url) return base::error(url.error());
  if (url->scheme != "https") return base::error(kInsecureEndpoint);
  const std::string href = url->href();

  // No `body_file` is set, so the manifest arrives in memory, by default bounded at 1 MiB.
  HttpsGet get{.url = href,
               .accept = "application/json",
               .limits = settings.check_limits,
               .ca_file = settings.ca_file};
  HttpsResult answer = https_get(get);
  // Must precede the status tests: the status says something final only when the exchange ended as
  // a `response`.
  if (auto failed = exchange_failure(answer, href, kUndecodableBody)) return base::error(std::move(*failed));
  // 204 means that there is no update. It lies within 200-299, so it has to be caught before the
  // body is parsed.
  if (answer.status == 204) return std::optional<UpdateDescriptor>();
  if (answer.status < 200 || answer.status > 299) return base::error(kNoValidRelease);

  // A view into `answer.body`, not a copy; `answer` must stay unchanged until `read_json` is done.
  const std::string_view body(reinterpret_cast<const char*>(answer.body.data()), answer.body.size());
  base::Result<base::Json> document = base::read_json(body);
  if (!document) return base::error(body_failure(kUndecodableBody, answer.final_url));
  base::Result<ReleaseManifest> manifest = read_release_manifest(*document);
  if (!manifest) return base::error(manifest.error());

  // The platform entry is selected before `newer` is acted on. A manifest without a usable entry
  // for this platform is therefore a failure even when its version is not newer.
  const bool newer = update_version_is_newer(current, manifest->version);
  base::Result<PlatformEntry> entry = select_platform(*manifest, platform_keys());
  if (!entry) return base::error(entry.error());
  if (!newer) return std::optional<UpdateDescriptor>();

  UpdateDescriptor update;
  update.version = manifest->version.text();
  update.current_version = current.text();
  update.pub_date = manifest->pub_date;
  update.notes = manifest->notes;
  update.download_url = std::move(entry->url);
  update.signature = std::move(entry->signature);
  // Hands the whole document over to the descriptor; `document` must not be read after this.
  update.raw = std::move(*document);
  update.target = std::string(kUpdateTarget);
  return std::optional<UpdateDescriptor>(std::move(update));
}

std::string status_with_reason(int status) {
  return std::to_string(status) + " " + std::string(base::reason_phrase(static_cast<unsigned>(status)));
}

base::Result<PackageFile> download_update(const UpdateDescriptor& update, const UpdaterSettings& settings,
                                          const std::string& product_name) {
  // A URL that does not parse or has no host fails here, before a folder is made or a request
  // sent.
  const std::optional<base::Url> url = base::parse_url(update.download_url);
  if (!url || url->host_kind == base::Url::HostKind::none || url->host.empty())
    return base::error("builder error for url (" + update.download_url + ")");
  const std::string href = url->href();
  // Installers come over https only, like the check.
  if (url->scheme != "https") return base::error(sending_failed(href));

  std::filesystem::path parent = settings.download_folder;
  if (parent.empty()) {
    std::error_code ec;
    parent = std::filesystem::temp_directory_path(ec);
    if (ec) parent = "/tmp";
  }
  // Product "App" and version "1.4.0" give the folder "App-1.4.0-update-XXXXXX" and the file
  // "App_1.4.0_amd64.deb". From here on, each early return destroys `file` and with it the folder
  // and any partial download.
  base::Result<PackageFile> file =
      PackageFile::create(parent, name_part(product_name + "-" + update.version),
                          name_part(product_name + "_" + update.version) + "_amd64.deb");
  if (!file) return base::error(file.error());

  // The descriptor is lent, not given away: `file` still closes it. The transport empties and
  // rewinds it before each hop, so no bytes of an earlier hop stay in front of the package.
  HttpsGet get{.url = href,
               .accept = "application/octet-stream",
               .limits = settings.download_limits,
               .ca_file = settings.ca_file,
               .body_file = file->descriptor()};
  HttpsResult answer = https_get(get);
  if (auto failed = exchange_failure(answer, href, kBrokenBody)) return base::error(std::move(*failed));
  if (answer.status < 200 || answer.status > 299)
    return base::error("`Download request failed with status: " + status_with_reason(answer.status) + "`");
  // Finished before verification, because the signature check reads the file by its path and needs
  // all bytes written.
  if (auto finished = file->finish(); !finished)
    return base::error(body_failure(kBrokenBody, answer.final_url));
  if (auto verified = verify_update_signature_file(file->path(), update.signature, settings.pubkey,
                                                   update.version, settings.require_signed_version);
      !verified)
    return base::error(verified.error());
  return file;
}

base::Result<void> run_program(const std::vector<std::string>& argv) {
  // Holds pointers into the strings of `argv`, which must outlive the spawn. `argv` needs at least
  // the program's name, as its first element is used unconditionally.
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  // `posix_spawnp` searches PATH and returns the error number itself instead of setting `errno`.
  if (const int failed = ::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ); failed != 0)
    return base::error(argv[0] + ": " + std::strerror(failed));
  int status = 0;
  // A signal may interrupt the wait; it is then repeated, so the child is reaped and its real
  // status seen.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR)
      return base::error(std::string("waiting for the installer failed: ") + std::strerror(errno));
  }
  // Exit status 0 alone is success. A `pkexec` that ends with 126 gives "pkexec exited with status
  // 126".
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  if (WIFEXITED(status))
    return base::error(argv[0] + " exited with status " + std::to_string(WEXITSTATUS(status)));
  return base::error(argv[0] + " ended by signal " + std::to_string(WTERMSIG(status)));
}

base::Result<void> install_update(const std::filesystem::path& package, const InstallerRunner& runner,
                                  const std::function<void()>& before_exit) {
  // The hook runs after this test, so a refused file does not trigger it, and before the runner,
  // so it has run even if the installation then fails. `before_exit` may be empty, `runner` may
  // not.
  if (!is_debian_package(package)) return base::error(kInvalidBinaryFormat);
  if (before_exit) before_exit();
  return runner({"pkexec", "dpkg", "-i", package.string()});
}

base::Result<PackageFile> PackageFile::create(const std::filesystem::path& parent, const std::string& folder_name,
                                              const std::string& file_name) {
  // `mkdtemp` overwrites the six X in place, so the template has to be a writable string of its
  // own.
  std::string folder_template = (parent / (folder_name + std::string(kUpdateFolderMark) + "XXXXXX")).string();
  if (::mkdtemp(folder_template.data()) == nullptr) return base::error(base::system_error_text(errno));
  PackageFile made;
  // From this assignment `made` owns the folder. If the open below fails, the error text is built
  // from `errno` first and the destructor removes the folder afterwards.
  made.folder_ = folder_template;  // 0700 by mkdtemp
  made.file_ = made.folder_ / file_name;
  made.fd_ = ::open(made.file_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (made.fd_ < 0) return base::error(base::system_error_text(errno));  // `made` removes the folder
  return made;
}

PackageFile::PackageFile(PackageFile&& other) noexcept
    : folder_(std::move(other.folder_)), file_(std::move(other.file_)), fd_(std::exchange(other.fd_, -1)) {
  // A moved-from path has no guaranteed value. Without the clearing, the source's destructor could
  // delete the folder that now belongs to this object.
  other.folder_.clear();
  other.file_.clear();
}

PackageFile& PackageFile::operator=(PackageFile&& other) noexcept {
  // The target's former download is removed before it takes the new one; on a self-move that would
  // delete the very file to be kept.
  if (this != &other) {
    release();
    folder_ = std::move(other.folder_);
    file_ = std::move(other.file_);
    fd_ = std::exchange(other.fd_, -1);
    other.folder_.clear();
    other.file_.clear();
  }
  return *this;
}

PackageFile::~PackageFile() { release(); }

void PackageFile::release() {
  // Can run repeatedly: the members are reset below, and an object without a folder removes
  // nothing. Removal errors are dropped, since the destructor has nobody to report them to.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!folder_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
  }
  folder_.clear();
  file_.clear();
}

base::Result<void> PackageFile::finish() {
  // A repeated call, or one on an empty object, succeeds without doing anything.
  if (fd_ < 0) return {};
  const bool synced = ::fsync(fd_) == 0;
  // Saved at once, because the `close` that follows may overwrite `errno`.
  const int sync_error = errno;
  const bool closed = ::close(fd_) == 0;
  const int close_error = errno;
  // Cleared even when `close` failed. The number may soon belong to another file, which `release`
  // would otherwise close.
  fd_ = -1;
  if (!synced) return base::error(base::system_error_text(sync_error));
  if (!closed) return base::error(base::system_error_text(close_error));
  return {};
}

std::size_t remove_stale_downloads(const std::filesystem::path& folder) {
  std::size_t removed = 0;
  std::error_code ec;
  // A folder that cannot be read ends the loop at once, with the count so far. Nothing here tells
  // a live download from an abandoned one, so the call belongs before the first download.
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const std::size_t mark = name.rfind(kUpdateFolderMark);
    // Exactly six characters must follow the last mark. In "App-1.4.0-update-a1B2c3" the mark is
    // at 9, and 9 + 8 + 6 = 23 is the name's length.
    if (mark == std::string::npos || name.size() != mark + kUpdateFolderMark.size() + 6) continue;
    std::error_code kind_error;
    // `is_directory` follows links, so links are excluded separately.
    if (!it->is_directory(kind_error) || it->is_symlink(kind_error)) continue;
    std::error_code remove_error;
    // `remove_all` reports failure as the largest `uintmax_t`; a folder that could not be removed
    // is not counted.
    if (std::filesystem::remove_all(it->path(), remove_error) != static_cast<std::uintmax_t>(-1) && !remove_error)
      ++removed;
  }
  return removed;
}

}  // namespace lumra::updates
