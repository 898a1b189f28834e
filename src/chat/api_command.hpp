// The `api` command's pieces: the method rule, the request body's text, and ApiReply, the
// answer that `api` and `upload` give for every outcome of a request.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/result.hpp"
#include "chat/api_call.hpp"

namespace lumra::chat {

struct ApiReply {
  std::uint16_t status = 0;
  base::Json body;  // an error body the native side makes
};

// One of GET, PUT, POST, PATCH and DELETE, exactly.
bool allowed_api_method(std::string_view method);

// The request body for the page's value: none for absent or null, else its compact text with
// object members in key order.
std::optional<std::string> api_request_body(const std::optional<nlohmann::json>& body);

// {"status":N,"body":...} with the body's members in key order at every level.
std::string serialize_api_reply(const ApiReply& reply);

// The ApiReply's text for an outcome of `api_call`: "signed-out" gives 401 "unauthorized", any
// other failure 0 "offline", an answer its status with its body: the server's text itself when
// that is one JSON value (the strict reader's rules, a repeated key's later value counting),
// else null.
std::string api_reply_text(const base::Result<HttpReply>& outcome);

}  // namespace lumra::chat
