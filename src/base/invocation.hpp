// Invocation and Reply: one command call from the page, as the shell hands it to the dispatcher.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/app_handle.hpp"

namespace lumra::base {

using Bytes = std::vector<std::uint8_t>;

// Answers one call exactly once, from any thread; later answers are ignored. A Reply that is
// destroyed unanswered rejects the call, so the page never waits forever.
class Reply {
 public:
  virtual ~Reply() = default;
  virtual void resolve_json(std::string json_text) = 0;  // a JSON value's text
  virtual void resolve_bytes(Bytes bytes) = 0;
  virtual void reject(std::string text) = 0;
};

struct Invocation {
  std::string name;
  std::variant<nlohmann::json, Bytes> payload;  // the named arguments, or a raw body
  std::map<std::string, std::string> headers;   // lower-case names, e.g. "x-channel"
  std::shared_ptr<AppHandle> app;               // of the invoking window
  std::shared_ptr<Reply> reply;
};

}  // namespace lumra::base
