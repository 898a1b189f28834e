// The strict JSON reader and the writers.
#include "base/json.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lumra::base {
namespace {

// Tests the strict JSON reader, the yes-or-no check is_json_value, and the writers. The texts from
// refused_texts serve twice: read_json must refuse them under its default options, and
// is_json_value must agree with read_json once repeated keys are allowed. That agreement is then
// tried on further texts and on small changes to one full document. The remaining tests pin down
// depth limits, number types, the duplicate callback and the exact bytes written. Depth is probed
// with nested, where 2 gives [[]].
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

struct Case {
  const char* name;
  // A std::string rather than a pointer, so that a text can hold a NUL byte, as the trailing NUL
  // row does.
  std::string text;
};

// Texts the reader refuses; only the duplicate keys are refused for being repeated.
std::vector<Case> refused_texts() {
  // Raw literals hand the backslash escapes to the reader, while \xc3 in a plain literal is one
  // byte. The "1" after the byte-order mark is a literal of its own because the hex escape before
  // it would take the digit in.
  return {
      {"empty", ""},
      {"white space only", " \n\t"},
      {"byte-order mark", "\xef\xbb\xbf{}"},
      {"byte-order mark before a number",
       "\xef\xbb\xbf"
       "1"},
      {"ill-formed UTF-8 in a string", "\"\xc3\""},
      {"overlong UTF-8 in a string", "\"\xc0\xaf\""},
      {"Latin-1 byte", "[\"caf\xe9\"]"},
      {"duplicate key", R"({"a":1,"a":2})"},
      {"duplicate key deeper", R"({"x":[{"k":1,"k":1}]})"},
      {"second value", "1 2"},
      {"trailing garbage", "{} x"},
      {"trailing NUL", std::string("{}\0", 3)},
      {"form feed around", "\f{}"},
      {"no-break space around", "\xc2\xa0{}"},
      {"comment", "{} // c"},
      {"trailing comma", "[1,]"},
      {"single quotes", "['a']"},
      {"leading zero", "01"},
      {"plus sign", "+1"},
      {"NaN", "NaN"},
      {"infinite number", "1e400"},
      {"raw control character", "\"a\tb\""},
      {"lone high surrogate", R"("\ud800")"},
      {"lone low surrogate", R"("\udc00x")"},
      {"cut text", R"({"a":)"},
      {"too deep", nested(128)},
  };
}

TEST(ReadJson, RefusesWhatIsNotOneStrictJsonValue) {
  // With no on_duplicate set, a repeated key is an error in itself.
  for (const auto& c : refused_texts()) EXPECT_FALSE(read_json(c.text).ok()) << c.name;
}

// The check answers what the reader does when a repeated key's later value may count.
TEST(IsJsonValue, AgreesWithTheReaderThatAllowsRepeatedKeys) {
  JsonReadOptions repeats;
  // Returning true lets the later value count, so the duplicate-key rows are valid for the reader
  // in this test.
  repeats.on_duplicate = [](std::size_t, const std::string&, const Json&) { return true; };
  std::vector<Case> cases = refused_texts();
  // Valid texts are needed next to the refused ones, or a check that says no to everything would
  // agree as well.
  cases.insert(cases.end(), {{"deepest", nested(127)},
                             {"space around", " \t\r\n{\"a\":[1,{\"b\":null}]}\n"},
                             {"escapes", R"(["\u00e9\ud83d\ude00/\/", "\u0000"])"},
                             {"numbers", "[0,-0,1.5e-3,18446744073709551615,123456789012345678901234567890]"},
                             {"scalar", "\"text\""}});
  // The number rows probe size as well as grammar. 0.1e310 is 1e309, beyond the largest double of
  // about 1.8e308, while 0.000e999999999 is zero despite its exponent. Neither the exponent nor
  // the digit count settles the matter alone.
  cases.insert(cases.end(), {{"large numbers", "[1e308,-1.7976931348623157e308,1e-400,-2.5E-330,0.000e999999999]"},
                             {"too large, negative", "-1e400"},
                             {"too large in tenths", "[0.1e310]"},
                             {"too large, an integer of 400 digits", std::string(400, '7')},
                             {"an integer of 300 digits", std::string(300, '7')},
                             {"number cut", "[1.]"},
                             {"exponent cut", "[1e+]"},
                             {"minus alone", "[-]"},
                             {"leading zero, negative", "-01"},
                             {"fraction without integer", "[.5]"},
                             {"hexadecimal", "0x10"},
                             {"escape of a single quote", R"(["\'"])"},
                             {"escape cut", R"(["\u12"])"},
                             {"escape not hexadecimal", R"(["\u12g4"])"},
                             {"high surrogate before another high", R"(["\ud800\ud800"])"},
                             {"surrogate pair in capitals", R"(["\uD83D\uDE00"])"},
                             {"surrogate written as UTF-8", "[\"\xed\xa0\x80\"]"},
                             {"beyond U+10FFFF", "[\"\xf4\x90\x80\x80\"]"},
                             {"DEL in a string", "[\"\x7f\"]"},
                             {"byte above 0x7F outside strings", "[1,\xc3\xa9]"},
                             {"empty containers", R"({"a":{},"b":[],"c":[{}],"d":{"e":[]}})"},
                             {"key not a string", "{1:2}"},
                             {"colon missing", R"({"a" 1})"},
                             {"object closed by a bracket", R"({"a":1])"},
                             {"array closed by a brace", "[1}"},
                             {"literal cut", "[tru]"},
                             {"literal in capitals", "[True]"},
                             {"unclosed", "[1,[2]"},
                             {"closed twice", "[1]]"}});
  // The reader supplies the expected answer, so a new row needs just a name and a text.
  for (const auto& c : cases) EXPECT_EQ(is_json_value(c.text), read_json(c.text, repeats).ok()) << c.name;
  EXPECT_TRUE(is_json_value(R"({"a":1,"a":{"a":2,"a":3}})"));
  // The second argument limits the depth as max_depth does for the reader: two levels pass a limit
  // of 2, three do not.
  EXPECT_TRUE(is_json_value("[[1]]", 2));
  EXPECT_FALSE(is_json_value("[[[1]]]", 2));
}

// Every text one byte away from a document that uses the whole grammar (a byte left out,
// doubled, or replaced by one that matters to it): the check and the reader agree on each.
TEST(IsJsonValue, AgreesWithTheReaderOnTextsOneByteAway) {
  JsonReadOptions repeats;
  repeats.on_duplicate = [](std::size_t, const std::string&, const Json&) { return true; };
  const std::string document =
      " {\"id\":12,\"name\":\"caf\xc3\xa9 \\\"x\\\" \\u00e9\\ud83d\\ude00\\n\",\"n\":[-0.5e+3,0,1E2,-7],"
      "\"ok\":true,\"no\":false,\"none\":null,\"deep\":[[{}],{\"a\":[]}],\"big\":18446744073709551616}\n";
  // Were the document itself refused, most of its neighbours would be too, and agreement on them
  // would show little.
  ASSERT_TRUE(is_json_value(document));
  // Marks, digits and letters of the grammar, plus a control character, DEL and the first byte of
  // a two-byte UTF-8 character. Where a swap equals the byte already there, the unchanged document
  // is tested again.
  const std::string swaps = "{}[]:,\"\\ \t\x01\x7f-+.0123eEtfnu/x\xc3";
  for (std::size_t i = 0; i < document.size(); ++i) {
    // The first text leaves byte i out, the second has it twice: "abc" at 1 gives "ac" and "abbc".
    std::vector<std::string> near = {document.substr(0, i) + document.substr(i + 1),
                                     document.substr(0, i + 1) + document.substr(i)};
    for (const char c : swaps) {
      std::string text = document;
      text[i] = c;
      near.push_back(std::move(text));
    }
    for (const auto& text : near) {
      ASSERT_EQ(is_json_value(text), read_json(text, repeats).ok()) << "at byte " << i << ": " << text;
    }
  }
}

TEST(ReadJson, AcceptsValuesAtTheEdges) {
  // The deepest nesting that the default options accept; nested(128) is among the refused texts.
  EXPECT_TRUE(read_json(nested(127)).ok());
  EXPECT_TRUE(read_json(" \t\r\n{\"a\":[1,{\"b\":null}]}\n").ok());
  JsonReadOptions shallow;
  shallow.max_depth = 2;
  EXPECT_TRUE(read_json("[[1]]", shallow).ok());
  EXPECT_FALSE(read_json("[[[1]]]", shallow).ok());
  // Objects count as levels just as arrays do, and so does an empty one, which makes three here.
  EXPECT_FALSE(read_json(R"({"a":{"b":{}}})", shallow).ok());

  auto text = read_json(R"(["\u00e9\ud83d\ude00/\/", "\u0000"])");
  ASSERT_TRUE(text.ok()) << text.error();
  EXPECT_EQ((*text)[0], "\xc3\xa9\xf0\x9f\x98\x80//");
  EXPECT_EQ((*text)[1].get<std::string>(), std::string("\0", 1));
}

TEST(ReadJson, TellsIntegersFromOtherNumbersExactly) {
  struct Case {
    const char* text;
    bool integer;
    std::optional<std::int64_t> int64;
  };
  // A fraction or an exponent makes a number a float even when its value is whole, as with 1e2.
  // Plain integers stay exact from INT64_MIN to UINT64_MAX, and one step past either end gives a
  // float.
  const Case cases[] = {
      {"0", true, 0},
      {"-0", true, 0},
      {"9223372036854775807", true, INT64_MAX},
      {"-9223372036854775808", true, INT64_MIN},
      {"9223372036854775808", true, std::nullopt},    // fits unsigned only
      {"18446744073709551615", true, std::nullopt},   // the largest unsigned
      {"18446744073709551616", false, std::nullopt},  // beyond 64 bits: a double
      {"-9223372036854775809", false, std::nullopt},
      {"1.0", false, std::nullopt},
      {"1e2", false, std::nullopt},
      {"1E+2", false, std::nullopt},
      {"-0.0", false, std::nullopt},
  };
  for (const auto& c : cases) {
    auto value = read_json(c.text);
    ASSERT_TRUE(value.ok()) << c.text << ": " << value.error();
    // True for signed and unsigned storage alike, so UINT64_MAX counts as an integer although
    // json_int64 has no value for it.
    EXPECT_EQ(value->is_number_integer(), c.integer) << c.text;
    EXPECT_EQ(value->is_number_float(), !c.integer) << c.text;
    EXPECT_EQ(json_int64(*value), c.int64) << c.text;
  }
  EXPECT_EQ(read_json("18446744073709551615")->get<std::uint64_t>(), UINT64_MAX);
  // Json("1") is a string value, not parsed text, and json_int64 does not convert it.
  EXPECT_EQ(json_int64(Json("1")), std::nullopt);
  EXPECT_EQ(json_int64(Json(true)), std::nullopt);
  EXPECT_EQ(json_int64(Json(nullptr)), std::nullopt);
}

TEST(ReadJson, DuplicateCallbackSeesDepthAndTheEarlierValue) {
  std::vector<std::string> seen;
  JsonReadOptions options;
  options.on_duplicate = [&](std::size_t depth, const std::string& key, const Json& earlier) {
    seen.push_back(std::to_string(depth) + ":" + key + "=" + earlier.dump());
    // Depth 1 is the outermost object: a repeat there is let through, while one further down makes
    // the read fail.
    return depth == 1;
  };
  auto value = read_json(R"({"a":{"t":1},"b":2,"a":{"t":3}})", options);
  ASSERT_TRUE(value.ok()) << value.error();
  EXPECT_EQ(write_json(*value), R"({"a":{"t":3},"b":2})");  // the later member wins
  // One call, for the second "a". The two "t" keys stand in different objects, so they do not
  // repeat each other.
  EXPECT_EQ(seen, std::vector<std::string>{R"(1:a={"t":1})"});

  seen.clear();
  EXPECT_FALSE(read_json(R"({"a":{"t":1,"t":2}})", options).ok());
  EXPECT_EQ(seen, std::vector<std::string>{"2:t=1"});
}

TEST(WriteJson, IsCompactWithKeysInByteOrder) {
  auto value = read_json(R"({"b":1,"a":{"z":[true,null],"Z":"x"},"~":0,"\u00e9":1,"B":2,"":3})");
  ASSERT_TRUE(value.ok());
  // Byte order puts the empty key first, then B (42), a (61), b (62), ~ (7e) and last é, which
  // starts with c3 and is written as UTF-8, not as an escape.
  EXPECT_EQ(write_json(*value),
            "{\"\":3,\"B\":2,\"a\":{\"Z\":\"x\",\"z\":[true,null]},\"b\":1,\"~\":0,\"\xc3\xa9\":1}");

  struct Case {
    Json value;
    std::string text;
  };
  // The slash and DEL are written as they are, and control characters are escaped. The ill-formed
  // byte ff becomes U+FFFD instead of failing the write. 1.0 keeps its fraction, so it reads back
  // as a float.
  const Case cases[] = {
      {Json("q\"b\\s/\n\t\x01\x1f\x7f"), R"("q\"b\\s/\n\t\u0001\u001f)"
                                         "\x7f\""},
      {Json("caf\xc3\xa9"), "\"caf\xc3\xa9\""},
      {Json("bad\xff"), "\"bad\xef\xbf\xbd\""},
      {Json(UINT64_MAX), "18446744073709551615"},
      {Json(INT64_MIN), "-9223372036854775808"},
      {Json(1.5), "1.5"},
      {Json(1.0), "1.0"},
      {Json::array(), "[]"},
      {Json::object(), "{}"},
  };
  for (const auto& c : cases) EXPECT_EQ(write_json(c.value), c.text);

  // ordered_json keeps insertion order, so status stays ahead of body, where sorted keys would
  // swap them.
  nlohmann::ordered_json record;
  record["status"] = 200;
  record["body"] = nullptr;
  EXPECT_EQ(write_json(record), R"({"status":200,"body":null})");
}

TEST(JsonObjectWriter, WritesMembersInCallOrder) {
  EXPECT_EQ(JsonObjectWriter().finish(), "{}");
  EXPECT_EQ(JsonObjectWriter(2, 0).finish(), "{}");
  // The writer's own members keep call order, while the keys inside the Json value come out
  // sorted.
  EXPECT_EQ(JsonObjectWriter().integer("status", 404).value("body", Json{{"b", 1}, {"a", 2}}).finish(),
            R"({"status":404,"body":{"a":2,"b":1}})");

  // The arguments are the indent width and the level at which the object stands. At level 1 the
  // members get 2 * (1 + 1) = 4 spaces and the closing brace 2. The level must match the place
  // where raw puts the finished text.
  JsonObjectWriter inner(2, 1);
  inner.string("token", "t\"1").string("device", "d/1").integer("user", -5);
  JsonObjectWriter outer(2, 0);
  outer.raw("https://a.example", inner.finish()).raw("http://b", "{}");
  EXPECT_EQ(outer.finish(),
            "{\n"
            "  \"https://a.example\": {\n"
            "    \"token\": \"t\\\"1\",\n"
            "    \"device\": \"d/1\",\n"
            "    \"user\": -5\n"
            "  },\n"
            "  \"http://b\": {}\n"
            "}");
}

}  // namespace
}  // namespace lumra::base
