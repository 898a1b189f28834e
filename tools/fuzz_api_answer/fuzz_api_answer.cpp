// Fuzzes the reader of the chat server's API answers: the first two bytes are the status, the
// rest the body as the server sent it. Nothing may crash; the reply handed to the page must
// be one JSON text that reads back to the same status and body, and a body that is one JSON
// value must reach the page as that value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "chat/api_command.hpp"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace lumra;
  if (size < 2) return 0;
  chat::HttpReply answer;
  answer.status = static_cast<std::uint16_t>(data[0] << 8 | data[1]);
  answer.body.assign(data + 2, data + size);
  const chat::ApiReply reply = chat::api_reply_json(answer);
  check(reply.status == answer.status);

  const std::string text = chat::serialize_api_reply(reply);
  auto read = base::read_json(text);
  check(read.ok());
  check(read->is_object() && read->size() == 2);
  check(read->at("status") == answer.status);
  check(read->at("body") == reply.body);
  check(base::write_json(chat::api_reply_value(reply)) == text);

  // Any text the strict reader accepts is a body the page receives unchanged.
  const std::string_view body(reinterpret_cast<const char*>(data + 2), size - 2);
  if (auto strict = base::read_json(body); strict.ok()) check(reply.body == *strict);
  return 0;
}
