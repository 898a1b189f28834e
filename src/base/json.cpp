// JSON rules: the strict reader and the writers.
#include "base/json.hpp"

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

// Follows the parser's events without keeping anything: only the depth is counted.
class DepthCheck : public nlohmann::json_sax<Json> {
 public:
  explicit DepthCheck(std::size_t max_depth) : max_depth_(max_depth) {}

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return false; }
  bool key(string_t&) override { return true; }
  bool start_object(std::size_t) override { return open(); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  bool open() { return ++depth_ <= max_depth_; }
  bool close() {
    --depth_;
    return true;
  }

  std::size_t max_depth_;
  std::size_t depth_ = 0;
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
  DepthCheck check(max_depth);
  try {
    return Json::sax_parse(text.begin(), text.end(), &check, nlohmann::json::input_format_t::json,
                           /*strict=*/true, /*ignore_comments=*/false);
  } catch (const std::exception&) {
    return false;
  }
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
