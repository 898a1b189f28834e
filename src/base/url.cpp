// The URL Standard's basic URL parser (without state override), its failure reasons and the URL
// serializer.
#include "base/url.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/url_detail.hpp"

namespace lumra::base {
namespace {

using url_detail::append_encoded;
using url_detail::EncodeSet;

// Parses a URL, alone or against a base, into a Url record and writes such records back as text.
// The input is trimmed and repaired first, then Parser::run feeds it byte by byte to the function
// of the current state, which fills url_, gathers text in buffer_ and picks the next state. The
// end of input is fed in as kEof, so that the last state can store what it gathered. A state may
// step the pointer back to let another state see the same byte, and rewound_ tells the loop about
// it. The Url methods at the end only assemble text from parts that are already encoded.
constexpr int kEof = -1;

bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

// Percent-encoded dots count as dots, in either letter case, so "/a/%2E%2e/b" climbs out of "a"
// just as "/a/../b" does.
bool single_dot(std::string_view s) { return s == "." || iequals(s, "%2e"); }
bool double_dot(std::string_view s) {
  return s == ".." || iequals(s, ".%2e") || iequals(s, "%2e.") || iequals(s, "%2e%2e");
}

bool windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}
bool normalized_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && s[1] == ':';
}
// The letter must be a whole segment: "C:" and "C|/x" qualify, "C:x" does not.
bool starts_with_windows_drive_letter(std::string_view s) {
  if (s.size() < 2 || !windows_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  const char c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

void shorten_path(Url& url) {
  if (url.scheme == "file" && url.path.size() == 1 && normalized_windows_drive_letter(url.path[0])) return;
  if (!url.path.empty()) url.path.pop_back();
}

// Tab and newline removal, then trimming of leading and trailing C0 controls and spaces;
// ill-formed UTF-8 becomes U+FFFD so that everything after works on scalar values.
std::string prepare_input(std::string_view raw) {
  // Trimming the ends before dropping tabs and newlines gives the same result as the other order,
  // since those characters are themselves below 0x20.
  std::size_t begin = 0, end = raw.size();
  while (begin < end && static_cast<unsigned char>(raw[begin]) <= 0x20) ++begin;
  while (end > begin && static_cast<unsigned char>(raw[end - 1]) <= 0x20) --end;
  std::string out;
  out.reserve(end - begin);
  for (std::size_t i = begin; i < end; ++i) {
    const char c = raw[i];
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  }
  // The repair comes last, so a multi-byte character that a removed newline had split is whole
  // again by now.
  return url_detail::utf8_repair(out);
}

enum class State {
  scheme_start,
  scheme,
  no_scheme,
  special_relative_or_authority,
  path_or_authority,
  relative,
  relative_slash,
  special_authority_slashes,
  special_authority_ignore_slashes,
  authority,
  host,
  port,
  file,
  file_slash,
  file_host,
  path_start,
  path,
  opaque_path,
  query,
  fragment,
};

// The basic URL parser's state machine: one member function per state, each taking the code
// point at the pointer (kEof past the end) and returning false when parsing fails.
class Parser {
 public:
  // The base is borrowed, not copied, so it must outlive run(); null means that there is none.
  Parser(std::string input, const Url* base) : input_(std::move(input)), base_(base) {}

  UrlParse run() {
    // Every state moves the pointer forward except for two bounded rewinds (the scheme
    // state starting over once, the authority state handing its buffer to the host
    // state once), so the work stays linear in the input.
    for (;; ++p_) {
      const int c = at(p_);
      if (!step(c)) return {.failure = failure_};
      if (c == kEof && !rewound_) break;
      rewound_ = false;
    }
    // The result is moved out, so a Parser serves for one run.
    return {.url = std::move(url_)};
  }

 private:
  bool step(int c) {
    // clang-format off
    switch (state_) {
      case State::scheme_start: return scheme_start_state(c);
      case State::scheme: return scheme_state(c);
      case State::no_scheme: return no_scheme_state(c);
      case State::special_relative_or_authority: return special_relative_or_authority_state(c);
      case State::path_or_authority: return path_or_authority_state(c);
      case State::relative: return relative_state(c);
      case State::relative_slash: return relative_slash_state(c);
      case State::special_authority_slashes: return special_authority_slashes_state(c);
      case State::special_authority_ignore_slashes: return special_authority_ignore_slashes_state(c);
      case State::authority: return authority_state(c);
      case State::host: return host_state(c);
      case State::port: return port_state(c);
      case State::file: return file_state(c);
      case State::file_slash: return file_slash_state(c);
      case State::file_host: return file_host_state(c);
      case State::path_start: return path_start_state(c);
      case State::path: return path_state(c);
      case State::opaque_path: return opaque_path_state(c);
      case State::query: return query_state(c);
      case State::fragment: return fragment_state(c);
    }
    // clang-format on
    return false;
  }

  bool scheme_start_state(int c);
  bool scheme_state(int c);
  bool no_scheme_state(int c);
  bool special_relative_or_authority_state(int c);
  bool path_or_authority_state(int c);
  bool relative_state(int c);
  bool relative_slash_state(int c);
  bool special_authority_slashes_state(int c);
  bool special_authority_ignore_slashes_state(int c);
  bool authority_state(int c);
  bool host_state(int c);
  bool port_state(int c);
  bool file_state(int c);
  bool file_slash_state(int c);
  bool file_host_state(int c);
  bool path_start_state(int c);
  bool path_state(int c);
  bool opaque_path_state(int c);
  bool query_state(int c);
  bool fragment_state(int c);

  // Yields single bytes, not whole code points; the states test for ASCII only and pass other
  // bytes along. The unsigned cast matters: a byte 0xFF read as a signed char would equal kEof.
  int at(std::ptrdiff_t i) const {
    return i >= 0 && static_cast<std::size_t>(i) < input_.size() ? static_cast<unsigned char>(input_[i])
                                                                 : kEof;
  }
  // What follows the current byte, without it; from_pointer includes it. Both are empty past the
  // end.
  std::string_view remaining() const {
    const auto next = static_cast<std::size_t>(p_ + 1);
    return next < input_.size() ? std::string_view(input_).substr(next) : std::string_view{};
  }
  std::string_view from_pointer() const {
    const auto here = static_cast<std::size_t>(p_);
    return here < input_.size() ? std::string_view(input_).substr(here) : std::string_view{};
  }
  // Sets the state and decreases the pointer by one, so that the new state sees `c` again.
  void reconsume_in(State state) {
    state_ = state;
    --p_;
    // Without the flag the loop would stop at kEof before the new state had handled the end.
    rewound_ = true;
  }
  bool fail(UrlFailure why) {
    failure_ = why;
    return false;
  }
  bool special() const { return special_; }
  // The code points that end the authority, the host and the port.
  bool ends_authority(int c) const {
    return c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\');
  }
  void set_scheme(std::string scheme) {
    url_.scheme = std::move(scheme);
    // Cached because many states ask for it; the scheme has to be changed through this method or
    // the two drift apart.
    special_ = special_scheme(url_.scheme);
  }
  void copy_authority_from_base() {
    url_.username = base_->username;
    url_.password = base_->password;
    url_.host_kind = base_->host_kind;
    url_.host = base_->host;
    url_.port = base_->port;
  }
  void set_empty_host() {
    url_.host_kind = Url::HostKind::empty;
    url_.host.clear();
  }
  // The host parser on `text`; the host is the URL's, or parsing fails with the host's reason.
  bool set_host(std::string_view text) {
    // The second argument is true for schemes that are not special, whose hosts the URL Standard
    // treats as opaque text rather than as domains.
    url_detail::HostParse parsed = url_detail::parse_host(text, !special());
    if (!parsed.host) return fail(parsed.failure);
    url_.host_kind = parsed.host->kind;
    url_.host = std::move(parsed.host->text);
    return true;
  }
  // "//" moves past both slashes to the authority's; anything else is read again in `otherwise`.
  bool two_slashes_or(int c, State otherwise) {
    if (c == '/' && remaining().starts_with('/')) {
      state_ = State::special_authority_ignore_slashes;
      // Steps over the second slash; the loop's own increment has yet to step over the first.
      ++p_;
    } else {
      reconsume_in(otherwise);
    }
    return true;
  }
  // "?" starts the query and "#" the fragment; true when `c` was one of them.
  bool starts_query_or_fragment(int c) {
    if (c == '?') {
      url_.query = std::string{};
      state_ = State::query;
      return true;
    }
    if (c == '#') {
      url_.fragment = std::string{};
      state_ = State::fragment;
      return true;
    }
    return false;
  }

  std::string input_;
  // May be null. The relative states use it unchecked, since they are reached only after a check
  // that it exists.
  const Url* base_;
  Url url_;
  UrlFailure failure_ = UrlFailure::relative_without_base;
  State state_ = State::scheme_start;
  std::ptrdiff_t p_ = 0;
  // Set when a state moved the pointer back; run() clears it after each step.
  bool rewound_ = false;
  bool special_ = false;
  // Text gathered by the current state. States empty it before handing over, except for the
  // scheme's first letter and a drive letter found in place of a file host.
  std::string buffer_;
  bool at_sign_seen_ = false;
  bool inside_brackets_ = false;
  bool password_token_seen_ = false;
  bool port_digits_ = false;
  std::uint32_t port_value_ = 0;
};

bool Parser::scheme_start_state(int c) {
  if (is_alpha(c)) {
    buffer_ += ascii_lower(static_cast<char>(c));
    state_ = State::scheme;
  } else {
    reconsume_in(State::no_scheme);
  }
  return true;
}

bool Parser::scheme_state(int c) {
  if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
    buffer_ += ascii_lower(static_cast<char>(c));
  } else if (c == ':') {
    set_scheme(std::move(buffer_));
    // A moved-from string has no specified content, so it is emptied explicitly before the next
    // state appends to it.
    buffer_.clear();
    if (url_.scheme == "file") {
      state_ = State::file;
    } else if (special() && base_ && base_->scheme == url_.scheme) {
      state_ = State::special_relative_or_authority;
    } else if (special()) {
      state_ = State::special_authority_slashes;
    } else if (remaining().starts_with('/')) {
      state_ = State::path_or_authority;
      ++p_;
    } else {
      url_.opaque_path = true;
      // An opaque path, as in "mailto:x", is one string held in a single segment, which
      // opaque_path_state appends to.
      url_.path.assign(1, std::string{});
      state_ = State::opaque_path;
    }
  } else {
    // No scheme after all: start over from the first code point.
    buffer_.clear();
    state_ = State::no_scheme;
    p_ = -1;
    // The end of input also leads here: "abc" is read to kEof before it turns out to have no
    // colon, and the flag keeps the loop going.
    rewound_ = true;
  }
  return true;
}

bool Parser::no_scheme_state(int c) {
  // A base with an opaque path has no segments to resolve against, so only a fragment such as "#a"
  // can be applied to it.
  if (!base_ || (base_->opaque_path && c != '#')) return fail(UrlFailure::relative_without_base);
  if (base_->opaque_path) {
    set_scheme(base_->scheme);
    url_.path = base_->path;
    url_.opaque_path = true;
    url_.query = base_->query;
    url_.fragment = std::string{};
    state_ = State::fragment;
  } else if (base_->scheme != "file") {
    reconsume_in(State::relative);
  } else {
    reconsume_in(State::file);
  }
  return true;
}

bool Parser::special_relative_or_authority_state(int c) { return two_slashes_or(c, State::relative); }

bool Parser::path_or_authority_state(int c) {
  if (c == '/') {
    state_ = State::authority;
  } else {
    reconsume_in(State::path);
  }
  return true;
}

bool Parser::relative_state(int c) {
  set_scheme(base_->scheme);
  if (c == '/' || (special() && c == '\\')) {
    // Nothing but the scheme is taken from the base yet, because a second slash would bring a new
    // authority.
    state_ = State::relative_slash;
    return true;
  }
  copy_authority_from_base();
  url_.path = base_->path;
  url_.query = base_->query;
  if (!starts_query_or_fragment(c) && c != kEof) {
    url_.query.reset();
    shorten_path(url_);
    reconsume_in(State::path);
  }
  return true;
}

bool Parser::relative_slash_state(int c) {
  if (special() && (c == '/' || c == '\\')) {
    state_ = State::special_authority_ignore_slashes;
  } else if (c == '/') {
    state_ = State::authority;
  } else {
    // The base path is not copied: a reference with one leading slash replaces it whole.
    copy_authority_from_base();
    reconsume_in(State::path);
  }
  return true;
}

bool Parser::special_authority_slashes_state(int c) {
  return two_slashes_or(c, State::special_authority_ignore_slashes);
}

bool Parser::special_authority_ignore_slashes_state(int c) {
  if (c != '/' && c != '\\') reconsume_in(State::authority);
  return true;
}

bool Parser::authority_state(int c) {
  if (c == '@') {
    if (at_sign_seen_) buffer_.insert(0, "%40");
    at_sign_seen_ = true;
    for (const char b : buffer_) {
      // Only the first colon separates the password; later ones are part of it. The flag is a
      // member so that it survives a further "@".
      if (b == ':' && !password_token_seen_) {
        password_token_seen_ = true;
        continue;
      }
      append_encoded(password_token_seen_ ? url_.password : url_.username, static_cast<unsigned char>(b),
                     EncodeSet::userinfo);
    }
    buffer_.clear();
  } else if (ends_authority(c)) {
    if (at_sign_seen_ && buffer_.empty()) return fail(UrlFailure::empty_host);
    // The host state reads the buffer again, from its first code point.
    p_ -= static_cast<std::ptrdiff_t>(buffer_.size()) + 1;
    rewound_ = true;
    buffer_.clear();
    state_ = State::host;
  } else {
    buffer_ += static_cast<char>(c);
  }
  return true;
}

bool Parser::host_state(int c) {
  // Colons inside brackets belong to an IPv6 address: in "[::1]:80" only the last one starts the
  // port.
  if (c == ':' && !inside_brackets_) {
    if (buffer_.empty()) return fail(UrlFailure::empty_host);
    if (!set_host(buffer_)) return false;
    buffer_.clear();
    state_ = State::port;
  } else if (ends_authority(c)) {
    if (special() && buffer_.empty()) return fail(UrlFailure::empty_host);
    if (buffer_.empty()) {
      set_empty_host();
    } else if (!set_host(buffer_)) {
      return false;
    }
    buffer_.clear();
    reconsume_in(State::path_start);
  } else {
    if (c == '[') inside_brackets_ = true;
    if (c == ']') inside_brackets_ = false;
    buffer_ += static_cast<char>(c);
  }
  return true;
}

bool Parser::port_state(int c) {
  if (is_digit(c)) {
    // The value saturates just above the limit, so a long run of digits costs nothing.
    port_value_ = std::min<std::uint32_t>(port_value_ * 10 + static_cast<std::uint32_t>(c - '0'), 65536);
    port_digits_ = true;
  } else if (ends_authority(c)) {
    if (port_digits_) {
      if (port_value_ > 65535) return fail(UrlFailure::invalid_port);
      const auto port = static_cast<std::uint16_t>(port_value_);
      const auto fallback = default_port(url_.scheme);
      if (fallback && *fallback == port) {
        url_.port.reset();
      } else {
        url_.port = port;
      }
      port_digits_ = false;
    }
    reconsume_in(State::path_start);
  } else {
    return fail(UrlFailure::invalid_port);
  }
  return true;
}

bool Parser::file_state(int c) {
  set_scheme("file");
  set_empty_host();
  if (c == '/' || c == '\\') {
    state_ = State::file_slash;
  } else if (base_ && base_->scheme == "file") {
    url_.host_kind = base_->host_kind;
    url_.host = base_->host;
    url_.path = base_->path;
    url_.query = base_->query;
    if (!starts_query_or_fragment(c) && c != kEof) {
      url_.query.reset();
      // A reference that starts with a drive letter, such as "D:/x", replaces the base path
      // instead of extending it.
      if (!starts_with_windows_drive_letter(from_pointer())) {
        shorten_path(url_);
      } else {
        url_.path.clear();
      }
      reconsume_in(State::path);
    }
  } else {
    reconsume_in(State::path);
  }
  return true;
}

bool Parser::file_slash_state(int c) {
  if (c == '/' || c == '\\') {
    state_ = State::file_host;
    return true;
  }
  if (base_ && base_->scheme == "file") {
    url_.host_kind = base_->host_kind;
    url_.host = base_->host;
    if (!starts_with_windows_drive_letter(from_pointer()) && !base_->path.empty() &&
        normalized_windows_drive_letter(base_->path[0])) {
      url_.path.push_back(base_->path[0]);
    }
  }
  reconsume_in(State::path);
  return true;
}

bool Parser::file_host_state(int c) {
  if (c != kEof && c != '/' && c != '\\' && c != '?' && c != '#') {
    buffer_ += static_cast<char>(c);
    return true;
  }
  if (windows_drive_letter(buffer_)) {
    // The drive letter stays in the buffer and becomes the first path segment.
    reconsume_in(State::path);
    return true;
  }
  if (buffer_.empty()) {
    set_empty_host();
  } else {
    if (!set_host(buffer_)) return false;
    if (url_.host == "localhost") set_empty_host();
    buffer_.clear();
  }
  reconsume_in(State::path_start);
  return true;
}

bool Parser::path_start_state(int c) {
  // The path state starts after a leading slash, or with `c` itself.
  const auto enter_path = [this](bool after_slash) {
    if (after_slash) {
      state_ = State::path;
    } else {
      reconsume_in(State::path);
    }
  };
  if (special()) {
    enter_path(c == '/' || c == '\\');
  } else if (!starts_query_or_fragment(c) && c != kEof) {
    enter_path(c == '/');
  }
  return true;
}

bool Parser::path_state(int c) {
  const bool slash = c == '/' || (special() && c == '\\');
  if (c != kEof && !slash && c != '?' && c != '#') {
    append_encoded(buffer_, static_cast<unsigned char>(c), EncodeSet::path);
    return true;
  }
  if (double_dot(buffer_)) {
    shorten_path(url_);
    // Climbing at the end leaves a directory: "/a/b/.." becomes "/a/" through this empty segment.
    // When a slash follows, the next segment fills the place.
    if (!slash) url_.path.emplace_back();
  } else if (single_dot(buffer_) && !slash) {
    url_.path.emplace_back();
  } else if (!single_dot(buffer_)) {
    // Only the first segment of a file path can be a drive, and "C|" is stored as "C:" so that
    // shorten_path recognises it.
    if (url_.scheme == "file" && url_.path.empty() && windows_drive_letter(buffer_)) buffer_[1] = ':';
    // Empty segments are kept, so "/a//b" has three segments.
    url_.path.push_back(buffer_);
  }
  buffer_.clear();
  // After a slash or at the end this does nothing, and the path state stays in place for the next
  // segment.
  starts_query_or_fragment(c);
  return true;
}

bool Parser::opaque_path_state(int c) {
  if (!starts_query_or_fragment(c) && c != kEof) {
    append_encoded(url_.path[0], static_cast<unsigned char>(c), EncodeSet::c0_control);
  }
  return true;
}

bool Parser::query_state(int c) {
  if (c != kEof && c != '#') {
    buffer_ += static_cast<char>(c);
    return true;
  }
  // The query is encoded in one go when it ends, with the set chosen by whether the scheme is
  // special.
  append_encoded(*url_.query, buffer_, special() ? EncodeSet::special_query : EncodeSet::query);
  buffer_.clear();
  starts_query_or_fragment(c);
  return true;
}

bool Parser::fragment_state(int c) {
  if (c != kEof) append_encoded(*url_.fragment, static_cast<unsigned char>(c), EncodeSet::fragment);
  return true;
}

}  // namespace

bool Url::special() const { return special_scheme(scheme); }

std::string Url::href() const {
  std::string out = scheme + ":";
  if (host_kind != HostKind::none) {
    out += "//";
    // A password without a user name is still written, as ":p@".
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += '@';
    }
    out += host;
    if (port) out += ":" + std::to_string(*port);
  } else if (!opaque_path && path.size() > 1 && path[0].empty()) {
    // Without a host, a path that begins with an empty segment would be written with two slashes
    // and read back as a host. The segments "" and "x" therefore give "foo:/.//x".
    out += "/.";
  }
  out += pathname();
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

std::string Url::origin() const {
  if (scheme == "blob") {
    // A blob URL takes the origin of the URL in its path. Only http and https are accepted inside,
    // so the recursion goes one level deep.
    const auto inner = parse_url(pathname());
    if (inner && (inner->scheme == "http" || inner->scheme == "https")) return inner->origin();
    return "null";
  }
  if (scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp") {
    std::string out = scheme + "://" + host;
    if (port) out += ":" + std::to_string(*port);
    return out;
  }
  // Schemes outside the list, file among them, have the opaque origin, written as "null".
  return "null";
}

std::string Url::protocol() const { return scheme + ":"; }

std::string Url::host_port() const {
  if (host_kind == HostKind::none) return {};
  if (!port) return host;
  return host + ":" + std::to_string(*port);
}

std::string Url::hostname() const { return host_kind == HostKind::none ? std::string{} : host; }

std::string Url::port_text() const { return port ? std::to_string(*port) : std::string{}; }

std::string Url::pathname() const {
  if (opaque_path) return path.empty() ? std::string{} : path[0];
  std::string out;
  // No segments give an empty string, while one empty segment gives "/".
  for (const std::string& segment : path) {
    out += '/';
    out += segment;
  }
  return out;
}

// An empty query gives an empty string here, although href() still writes its "?".
std::string Url::search() const { return query && !query->empty() ? "?" + *query : std::string{}; }

std::string Url::hash() const { return fragment && !fragment->empty() ? "#" + *fragment : std::string{}; }

// port_state uses this to drop redundant ports. The file scheme is special but has none.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

std::string_view url_failure_text(UrlFailure failure) {
  static constexpr std::pair<UrlFailure, std::string_view> kTexts[] = {
      {UrlFailure::relative_without_base, "relative URL without a base"},
      {UrlFailure::empty_host, "empty host"},
      {UrlFailure::invalid_domain_character, "invalid domain character"},
      {UrlFailure::invalid_domain_name, "invalid international domain name"},
      {UrlFailure::invalid_ipv4, "invalid IPv4 address"},
      {UrlFailure::invalid_ipv6, "invalid IPv6 address"},
      {UrlFailure::invalid_port, "invalid port number"},
  };
  for (const auto& [kind, text] : kTexts) {
    if (kind == failure) return text;
  }
  return "invalid URL";
}

UrlParse parse_url_detailed(std::string_view input, const Url* base) {
  return Parser(prepare_input(input), base).run();
}

std::optional<Url> parse_url(std::string_view input, const Url* base) {
  // Drops the failure reason; callers that need it use parse_url_detailed.
  return std::move(parse_url_detailed(input, base).url);
}

}  // namespace lumra::base
