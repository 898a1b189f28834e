// JSON rules: a strict reader (UTF-8 only, no byte-order mark, duplicate keys refused, bounded
// depth, exact 64-bit integers) and writers: compact with members in ascending byte order of
// their keys, or member by member in a fixed order for records, compact or indented.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace lumra::base {

using Json = nlohmann::json;

// Arrays and objects may nest this deep; one more level is refused.
inline constexpr std::size_t kJsonMaxDepth = 127;

struct JsonReadOptions {
  std::size_t max_depth = kJsonMaxDepth;
  // Asked when an object repeats a key: the depth of that object (1 for the top level), the
  // key, and the value met first. True lets the later value replace it; false refuses the
  // text. Without a callback every repeated key is refused.
  std::function<bool(std::size_t depth, const std::string& key, const Json& earlier)> on_duplicate;
};

// One JSON value, optionally surrounded by space, tab, line feed and carriage return.
// Integers written without fraction or exponent that fit 64 bits come back as integers
// (`is_number_integer`); every other number is a double (`is_number_float`).
Result<Json> read_json(std::string_view text, const JsonReadOptions& options = {});

// Whether read_json would read the text when repeated keys are allowed (the later value
// counting, as JSON.parse takes it), without building the value: one JSON value, strict, UTF-8,
// nested at most `max_depth` deep.
bool is_json_value(std::string_view text, std::size_t max_depth = kJsonMaxDepth);

// Compact, with the members of every object in ascending byte order of their keys. Strings
// are written as UTF-8 with the standard escapes; an ill-formed byte becomes U+FFFD.
std::string write_json(const Json& value);
// Compact, with members in the order they were inserted (records with fixed fields).
std::string write_json(const nlohmann::ordered_json& value);

// A string as a JSON string literal: quotation mark, reverse solidus and control characters
// escaped, everything else (the solidus included) as itself.
std::string json_string(std::string_view text);

// A JSON integer that fits a signed 64-bit value; none for fractions, exponents, other types
// and numbers out of range.
std::optional<std::int64_t> json_int64(const Json& value);

// Writes one object member by member in the order of the calls. Compact by default; with an
// indent, every member goes on its own line, indented by `indent` spaces per level, and the
// object itself stands at `level` (a nested object passes its level + 1).
class JsonObjectWriter {
 public:
  JsonObjectWriter() = default;
  JsonObjectWriter(int indent, int level) : indent_(indent), level_(level) {}

  // `json_text` is a value already written as JSON.
  JsonObjectWriter& raw(std::string_view key, std::string_view json_text);
  JsonObjectWriter& string(std::string_view key, std::string_view text) {
    return raw(key, json_string(text));
  }
  JsonObjectWriter& integer(std::string_view key, std::int64_t value) {
    return raw(key, std::to_string(value));
  }
  JsonObjectWriter& value(std::string_view key, const Json& v) { return raw(key, write_json(v)); }

  std::string finish() const;

  int nested_level() const { return level_ + 1; }

 private:
  int indent_ = -1;
  int level_ = 0;
  std::string body_;
  bool empty_ = true;
};

}  // namespace lumra::base
