// JSON rules: the strict reader and the writers.
#include "base/json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "base/encoding.hpp"

namespace lumra::base {

namespace {

// Builds the value from the parser's events, checking depth and repeated keys on the way.
class StrictBuilder : public nlohmann::json_sax<Json> {
 public:
  explicit StrictBuilder(const JsonReadOptions& options) : options_(options) {}

  bool null() override { return put(Json(nullptr)); }
  bool boolean(bool v) override { return put(Json(v)); }
  bool number_integer(number_integer_t v) override { return put(Json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return put(Json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return put(Json(v)); }
  bool string(string_t& v) override { return put(Json(std::move(v))); }
  bool binary(binary_t&) override { return fail("binary values are not JSON"); }

  bool start_object(std::size_t) override { return open(Json::object()); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Json::array()); }
  bool end_array() override { return close(); }

  bool key(string_t& k) override {
    Json& object = *stack_.back();
    if (const auto found = object.find(k); found != object.end()) {
      if (!options_.on_duplicate || !options_.on_duplicate(stack_.size(), k, *found)) {
        return fail("duplicate key " + json_string(k));
      }
      object.erase(found);
    }
    key_ = std::move(k);
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    return fail(e.what());
  }

  Json take() { return std::move(root_); }
  const std::string& error_text() const { return error_; }

 private:
  // Places a value where the parser stands; answers where it now lives.
  Json* place(Json&& v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Json& parent = *stack_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(v));
      return &parent.back();
    }
    Json& slot = parent[key_];
    slot = std::move(v);
    return &slot;
  }

  bool put(Json&& v) {
    place(std::move(v));
    return true;
  }

  bool open(Json&& container) {
    if (stack_.size() >= options_.max_depth) {
      return fail("nested deeper than " + std::to_string(options_.max_depth) + " levels");
    }
    stack_.push_back(place(std::move(container)));
    return true;
  }

  bool close() {
    stack_.pop_back();
    return true;
  }

  bool fail(std::string text) {
    if (error_.empty()) error_ = std::move(text);
    return false;
  }

  const JsonReadOptions& options_;
  Json root_;
  std::vector<Json*> stack_;
  std::string key_;
  std::string error_;
};

// Walks one JSON text by the reader's grammar without keeping anything: strings, numbers and
// literals are checked in place and only the kinds of the open containers are kept. A large
// answer (a long list of conversations) is checked several times faster than by following the
// parser's events, which build every string and number on the way.
class ValueScan {
 public:
  ValueScan(std::string_view text, std::size_t max_depth)
      : at_(text.data()), end_(text.data() + text.size()), max_depth_(max_depth) {}

  bool whole() {
    for (;;) {
      // A value is due: a scalar, or a container whose first item or member follows.
      space();
      if (at_ == end_) return false;
      const char c = *at_;
      if (c == '{' || c == '[') {
        if (open_.size() >= max_depth_) return false;
        ++at_;
        space();
        if (at_ != end_ && *at_ == (c == '{' ? '}' : ']')) {
          ++at_;
        } else {
          open_.push_back(c);
          if (c == '{' && !member_key()) return false;
          continue;
        }
      } else if (!scalar()) {
        return false;
      }
      // After a value: the end of the text, the next item or member, or containers closing.
      for (;;) {
        space();
        if (open_.empty()) return at_ == end_;
        if (at_ == end_) return false;
        if (*at_ == ',') {
          ++at_;
          if (open_.back() == '{' && !member_key()) return false;
          break;
        }
        if (*at_ != (open_.back() == '{' ? '}' : ']')) return false;
        ++at_;
        open_.pop_back();
      }
    }
  }

 private:
  bool scalar() {
    switch (*at_) {
      case '"':
        return string();
      case 't':
        return word("true");
      case 'f':
        return word("false");
      case 'n':
        return word("null");
      default:
        return number();
    }
  }

  // A member's key and its colon, with the space around them.
  bool member_key() {
    space();
    if (at_ == end_ || *at_ != '"' || !string()) return false;
    space();
    if (at_ == end_ || *at_ != ':') return false;
    ++at_;
    return true;
  }

  void space() {
    while (at_ != end_ && (*at_ == ' ' || *at_ == '\n' || *at_ == '\r' || *at_ == '\t')) ++at_;
  }

  bool word(std::string_view w) {
    if (static_cast<std::size_t>(end_ - at_) < w.size() || std::string_view(at_, w.size()) != w) return false;
    at_ += w.size();
    return true;
  }

  // The text's bytes are known to be UTF-8 without NUL: in a string only control characters,
  // escapes and the closing quote need a look.
  bool string() {
    ++at_;
    while (at_ != end_) {
      const auto c = static_cast<unsigned char>(*at_++);
      if (c == '"') return true;
      if (c < 0x20) return false;
      if (c != '\\') continue;
      if (at_ == end_) return false;
      switch (*at_++) {
        case '"':
        case '\\':
        case '/':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't':
          break;
        case 'u': {
          const int unit = hex4();
          if (unit < 0) return false;
          if (unit >= 0xDC00 && unit <= 0xDFFF) return false;
          if (unit >= 0xD800 && unit <= 0xDBFF) {
            if (end_ - at_ < 2 || at_[0] != '\\' || at_[1] != 'u') return false;
            at_ += 2;
            const int low = hex4();
            if (low < 0xDC00 || low > 0xDFFF) return false;
          }
          break;
        }
        default:
          return false;
      }
    }
    return false;
  }

  int hex4() {
    if (end_ - at_ < 4) return -1;
    int unit = 0;
    for (int i = 0; i < 4; ++i) {
      const int digit = hex_value(*at_++);
      if (digit < 0) return -1;
      unit = unit * 16 + digit;
    }
    return unit;
  }

  std::size_t digits() {
    const char* from = at_;
    while (at_ != end_ && *at_ >= '0' && *at_ <= '9') ++at_;
    return static_cast<std::size_t>(at_ - from);
  }

  // -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)? whose value is finite as a double (the
  // reader refuses a number too large for one).
  bool number() {
    const char* from = at_;
    if (*at_ == '-') ++at_;
    if (at_ == end_) return false;
    std::size_t whole = 0;
    if (*at_ == '0') {
      ++at_;
      whole = 1;
    } else {
      whole = digits();
      if (whole == 0) return false;
    }
    bool exact = true;
    if (at_ != end_ && *at_ == '.') {
      ++at_;
      if (digits() == 0) return false;
      exact = false;
    }
    if (at_ != end_ && (*at_ == 'e' || *at_ == 'E')) {
      ++at_;
      if (at_ != end_ && (*at_ == '+' || *at_ == '-')) ++at_;
      if (digits() == 0) return false;
      exact = false;
    }
    // Integers of up to 19 digits fit 64 bits; any other number is read as a double.
    if (exact && whole <= 19) return true;
    double parsed = 0;
    const auto [rest, error] = std::from_chars(from, at_, parsed);
    if (rest != at_) return false;
    if (error == std::errc::result_out_of_range) return !too_large(from, at_);
    return error == std::errc() && std::isfinite(parsed);
  }

  // Out of a double's range: too large rather than too small (which reads as zero). The
  // power of ten of the first significant digit tells them apart, being far past ±300 either way.
  static bool too_large(const char* from, const char* to) {
    const char* e = std::find_if(from, to, [](char c) { return c == 'e' || c == 'E'; });
    long long exponent = 0;
    if (e != to) {
      const char* d = e + 1;
      const bool negative = d != to && *d == '-';
      if (d != to && (*d == '+' || *d == '-')) ++d;
      for (; d != to && exponent < 1000000; ++d) exponent = exponent * 10 + (*d - '0');
      if (negative) exponent = -exponent;
    }
    const char* point = std::find(from, e, '.');
    const char* first = std::find_if(from, e, [](char c) { return c >= '1' && c <= '9'; });
    if (first == e) return false;
    const long long power = first < point ? (point - first) - 1 : -(first - point);
    return power + exponent > 0;
  }

  const char* at_;
  const char* end_;
  std::size_t max_depth_;
  std::vector<char> open_;
};

// What the reader refuses before the parser sees the text.
std::optional<std::string> refused_before_parsing(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) return "JSON text starts with a byte-order mark";
  if (const auto bad = first_invalid_utf8(text)) return "JSON text is not UTF-8 (byte " + std::to_string(*bad) + ")";
  // The parser takes a NUL byte for the end of the input; raw NUL is never valid JSON.
  if (const auto nul = text.find('\0'); nul != std::string_view::npos) {
    return "JSON text holds a NUL byte (byte " + std::to_string(nul) + ")";
  }
  return std::nullopt;
}

}  // namespace

Result<Json> read_json(std::string_view text, const JsonReadOptions& options) {
  if (auto refused = refused_before_parsing(text)) return error(std::move(*refused));
  StrictBuilder builder(options);
  bool ok = false;
  try {
    ok = Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json,
                         /*strict=*/true, /*ignore_comments=*/false);
  } catch (const std::exception& e) {
    return error(e.what());
  }
  if (!ok) return error(builder.error_text().empty() ? "invalid JSON" : builder.error_text());
  return builder.take();
}

bool is_json_value(std::string_view text, std::size_t max_depth) {
  if (refused_before_parsing(text)) return false;
  return ValueScan(text, max_depth).whole();
}

std::string write_json(const Json& value) {
  // nlohmann keeps object members in a std::map<std::string, ...>, whose order is the byte
  // order of the keys (char_traits<char> compares as unsigned char).
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string write_json(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string json_string(std::string_view text) {
  return Json(std::string(text)).dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::optional<std::int64_t> json_int64(const Json& value) {
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

JsonObjectWriter& JsonObjectWriter::raw(std::string_view key, std::string_view json_text) {
  if (!empty_) body_.push_back(',');
  if (indent_ >= 0) {
    body_.push_back('\n');
    body_.append(static_cast<std::size_t>(indent_ * (level_ + 1)), ' ');
  }
  body_.append(json_string(key));
  body_.append(indent_ >= 0 ? ": " : ":");
  body_.append(json_text);
  empty_ = false;
  return *this;
}

std::string JsonObjectWriter::finish() const {
  if (empty_) return "{}";
  std::string out = "{" + body_;
  if (indent_ >= 0) {
    out.push_back('\n');
    out.append(static_cast<std::size_t>(indent_ * level_), ' ');
  }
  out.push_back('}');
  return out;
}

}  // namespace lumra::base
